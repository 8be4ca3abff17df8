#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Version numbers, as the updates and the what's-new panel order them.
//
// A version is dot-separated numbers ("1.10", "1.2.0"), optionally after a
// "v", optionally followed by "-" and a pre-release tag of dot-separated
// identifiers ("1.2.0-beta.2", "2.0-rc1"), optionally followed by "+" and
// build metadata, which is ignored. Numbers compare numerically and missing
// trailing numbers count as zero ("1.2" == "1.2.0"). A pre-release is older
// than its release ("1.2.0-beta" < "1.2.0"); two pre-releases of one release
// compare identifier by identifier: numbers numerically, other identifiers
// by their ASCII text, a number before a word, and a shorter tag that is a
// prefix of a longer one first ("beta" < "beta.1" < "beta.2" < "beta.10" <
// "rc.1"). Anything else is not a version.
struct VersionNumber {
    QList<quint64> numbers;
    QStringList preRelease;  // empty: a release
};
std::optional<VersionNumber> parseVersion(const QString& text);
// <0, 0, >0 as `a` is older than, the same as, or newer than `b`; none when
// either is not a version.
std::optional<int> compareVersions(const QString& a, const QString& b);

