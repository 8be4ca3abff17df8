/*
 * Narrows the bytes of a feed to at most one update worth offering, and checks Ed25519 signatures
 * over downloaded data. The work runs in two passes: parseFeed keeps the entries whose fields are
 * well formed, then chooseUpdate applies the rules on channel, version and address to those. Both
 * passes record a line of text for an entry they drop, so a caller can log why nothing was
 * offered. Neither pass can tell whether a signature is right, only that it has the right length;
 * that takes the downloaded bytes and verifySignature.
 */
#include "ui/about/update_feed.h"

#include "ui/kit/app_build_settings.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sodium.h>

// Set by src/ui/CMakeLists.txt: 1 in a build with the tests.
#ifndef MURMELA_UPDATE_LOOPBACK_HTTP
#define MURMELA_UPDATE_LOOPBACK_HTTP 0
#endif

namespace software_update {

bool allowsLoopbackHttp() { return MURMELA_UPDATE_LOOPBACK_HTTP != 0; }

bool isAllowedUpdateURL(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http") || !allowsLoopbackHttp()) return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost")) return true;
    // QHostAddress reads literal addresses and looks nothing up, so a host name other than
    // "localhost" is refused here even if it resolves to 127.0.0.1.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Fails as a whole only when the body or its "versions" list has the wrong shape; a bad entry
// costs just itself. An empty list is a valid feed without items.
std::optional<ParsedFeed> parseFeed(const QByteArray& body, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error) *error = QStringLiteral("the feed is not a JSON object");
        return std::nullopt;
    }
    const QJsonValue versions = document.object().value(QStringLiteral("versions"));
    if (!versions.isArray()) {
        if (error) *error = QStringLiteral("the feed has no \"versions\" list");
        return std::nullopt;
    }
    ParsedFeed feed;
    int index = 0;
    for (const QJsonValue& value : versions.toArray()) {
        // Counted from 1 and before any check, so the number in a label is the entry's place in
        // the feed.
        ++index;
        const QJsonObject entry = value.toObject();
        const QString version = entry.value(QStringLiteral("version")).toString();
        const QString label =
            QStringLiteral("entry %1 (%2)").arg(index).arg(version.isEmpty() ? QStringLiteral("?") : version);
        // Only records the reason; each use has to be followed by its own `continue`.
        auto reject = [&](const QString& why) { feed.rejected.append(label + QStringLiteral(": ") + why); };
        if (!value.isObject()) {
            reject(QStringLiteral("not an object"));
            continue;
        }
        if (version.isEmpty()) {
            reject(QStringLiteral("no version"));
            continue;
        }
        // Absent and null both end up as the empty string, the default channel. A number or an
        // object would do so too, so it is refused instead.
        const QJsonValue channel = entry.value(QStringLiteral("channel"));
        if (!channel.isUndefined() && !channel.isNull() && !channel.isString()) {
            reject(QStringLiteral("a channel that is not text"));
            continue;
        }
        UpdateItem item;
        item.version = version;
        item.channel = channel.toString();
        item.releaseNotesURL = QUrl(entry.value(QStringLiteral("releaseNotesURL")).toString());
        item.downloadURL = QUrl(entry.value(QStringLiteral("downloadURL")).toString());
        const QJsonValue size = entry.value(QStringLiteral("size"));
        const double sizeValue = size.toDouble(-1);
        // JSON numbers arrive as doubles: 48213504 survives the round trip through qint64, while
        // 1000.5 becomes 1000, differs and is refused.
        if (!size.isDouble() || sizeValue < 1 || sizeValue != double(qint64(sizeValue))) {
            reject(QStringLiteral("no size in bytes"));
            continue;
        }
        item.size = qint64(sizeValue);
        if (item.size > kMaxDownloadBytes) {
            reject(QStringLiteral("a download of %1 bytes, more than an update may be (%2)")
                       .arg(item.size)
                       .arg(kMaxDownloadBytes));
            continue;
        }
        // Text with a stray character decodes to an empty array, so the length check below catches
        // bad base64 as well as a short signature.
        const QByteArray signature = QByteArray::fromBase64(
            entry.value(QStringLiteral("signature")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (signature.size() != crypto_sign_BYTES) {
            reject(QStringLiteral("no Ed25519 signature"));
            continue;
        }
        item.signature = signature;
        // Only emptiness matters here; the scheme and host are judged later, in chooseUpdate.
        if (item.downloadURL.isEmpty()) {
            reject(QStringLiteral("no download address"));
            continue;
        }
        if (item.releaseNotesURL.isEmpty()) {
            reject(QStringLiteral("no release notes address"));
            continue;
        }
        feed.items.append(item);
    }
    return feed;
}

Choice chooseUpdate(const QList<UpdateItem>& items, const QString& currentVersion,
                    const QSet<QString>& allowedChannels) {
    Choice choice;
    for (const UpdateItem& item : items) {
        const QString label = QStringLiteral("Ignoring %1: ").arg(item.version);
        if (!item.channel.isEmpty() && !allowedChannels.contains(item.channel)) {
            choice.ignored.append(label + QStringLiteral("channel \"%1\" is not followed").arg(item.channel));
            continue;
        }
        const std::optional<int> order = compareVersions(item.version, currentVersion);
        if (!order) {
            choice.ignored.append(label + QStringLiteral("not a version number"));
            continue;
        }
        if (*order <= 0) {
            choice.ignored.append(label + QStringLiteral("not newer than %1").arg(currentVersion));
            continue;
        }
        if (!isAllowedUpdateURL(item.downloadURL) || !isAllowedUpdateURL(item.releaseNotesURL)) {
            choice.ignored.append(label + QStringLiteral("its addresses are not HTTPS"));
            continue;
        }
        if (choice.item) {
            // Of two entries with equal versions the earlier one in the feed stays, since an order
            // of 0 does not displace it.
            if (compareVersions(item.version, choice.item->version).value_or(0) <= 0) {
                choice.ignored.append(label + QStringLiteral("%1 is newer").arg(choice.item->version));
                continue;
            }
            choice.ignored.append(QStringLiteral("Ignoring %1: %2 is newer").arg(choice.item->version, item.version));
        }
        choice.item = item;
    }
    return choice;
}

QString builtInPublicKey() { return QStringLiteral(MURMELA_UPDATE_PUBLIC_KEY); }

bool isUsablePublicKey(const QString& publicKeyBase64) {
    const QByteArray key = QByteArray::fromBase64(publicKeyBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return key.size() == crypto_sign_PUBLICKEYBYTES;
}

bool verifySignature(const QByteArray& data, const QByteArray& signature, const QString& publicKeyBase64) {
    // sodium_init may be called repeatedly: it returns 1 when the library is already set up and a
    // negative value only on failure.
    if (sodium_init() < 0) return false;
    const QByteArray key = QByteArray::fromBase64(publicKeyBase64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The verify call takes bare pointers and reads a fixed 64 and 32 bytes from them, so the
    // lengths must be checked before it.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(data.constData()), quint64(data.size()),
                                       reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

}  // namespace software_update
