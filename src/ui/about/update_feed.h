#pragma once

#include "core/version_number.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The update feed of the program's own update framework, and the rules an
// entry must pass before anything of it is fetched or run. No I/O here.
//
// The feed is one JSON object served over HTTPS:
//
//   {
//     "versions": [
//       {
//         "version": "1.4.0",                       required
//         "channel": "beta",                         optional; absent or "": the default channel
//         "releaseNotesURL": "https://…/1.4.0",      required, the release page
//         "downloadURL": "https://…/murmela-1.4.0-x86_64.tar.gz",  required
//         "size": 48213504,                          required, bytes of the download
//         "signature": "<base64>"                    required, the Ed25519 signature of
//       }                                              the download's bytes (64 bytes)
//     ]
//   }
//
// The download is a tar archive (gzip, xz or zstd) of one top folder, the
// install folder of a self-contained install with its release manifest
// (update_installation.h), at most kMaxDownloadBytes long.
namespace software_update {

// Versions: core/version_number.h (parseVersion, compareVersions).
using ::compareVersions;
using ::parseVersion;
using Version = ::VersionNumber;

// ---------------------------------------------------------------------------
// Addresses.

// Whether the updater may fetch `url`: HTTPS anywhere; plain HTTP only in a
// build with the tests (MURMELA_BUILD_TESTS, whose feeds are served on
// 127.0.0.1) and there only to the loopback interface (127.0.0.0/8, ::1,
// "localhost"). Anything else (plain HTTP in a release build or to another
// host, file:, ftp:, no host) is refused.
bool isAllowedUpdateURL(const QUrl& url);
// Whether this build fetches plain HTTP from the loopback interface.
bool allowsLoopbackHttp();

// The largest download an update may be; a feed entry announcing more is
// left out.
inline constexpr qint64 kMaxDownloadBytes = qint64(512) << 20;

// ---------------------------------------------------------------------------
// Entries.

struct UpdateItem {
    QString version;
    QString channel;  // empty: the default channel
    QUrl releaseNotesURL;
    QUrl downloadURL;
    qint64 size = 0;
    QByteArray signature;  // 64 bytes

    // The text shown and logged for the update: its version string.
    QString displayVersionString() const { return version; }
    bool operator==(const UpdateItem&) const = default;
};

struct ParsedFeed {
    QList<UpdateItem> items;  // the well-formed entries, in feed order
    // One line per entry left out and why ("entry 2 (1.3): no download
    // address"), in feed order.
    QStringList rejected;
};
// Reads a feed; none (with `error` set) when the body is not a feed at all.
std::optional<ParsedFeed> parseFeed(const QByteArray& body, QString* error);

struct Choice {
    std::optional<UpdateItem> item;  // the newest entry that may be offered
    QStringList ignored;             // why each other entry was passed over
};
// The newest entry newer than `currentVersion` whose channel is the default
// one or in `allowedChannels`. Entries that are not newer, of another
// channel, or whose version or addresses do not pass are passed over, each
// with a line in `ignored`.
Choice chooseUpdate(const QList<UpdateItem>& items, const QString& currentVersion,
                    const QSet<QString>& allowedChannels);

// ---------------------------------------------------------------------------
// Signatures.

// The base64 Ed25519 public key built into the program (the CMake cache
// variable MURMELA_UPDATE_PUBLIC_KEY); empty when the build names none, in
// which case no download ever verifies.
QString builtInPublicKey();
// Whether `signature` is a valid Ed25519 signature of `data` under the
// base64 public key `publicKeyBase64`. False for a key or signature of the
// wrong length, or one that is not base64.
bool verifySignature(const QByteArray& data, const QByteArray& signature, const QString& publicKeyBase64);
// Whether `publicKeyBase64` holds a key of the right length.
bool isUsablePublicKey(const QString& publicKeyBase64);

}  // namespace software_update
