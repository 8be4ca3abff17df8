/*
 * Parses version texts into numbers and pre-release identifiers and orders two of them.
 * compareVersions() parses both sides first, then lets the numbers decide, then the presence of a
 * tag, and last the tags identifier by identifier.
 */
#include "core/version_number.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

bool isNumber(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// Once leading zeros are gone, the number with more digits is the larger, and equal lengths order
// correctly as text. "007" against "10" becomes "7" against "10": one digit against two, so -1.
int compareIdentifiers(const QString& a, const QString& b) {
    const bool numericA = isNumber(a);
    const bool numericB = isNumber(b);
    if (numericA && numericB) {
        // Compared as text of equal length: no overflow on long numbers.
        QString x = a, y = b;
        while (x.size() > 1 && x.startsWith(QLatin1Char('0'))) x.remove(0, 1);
        while (y.size() > 1 && y.startsWith(QLatin1Char('0'))) y.remove(0, 1);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x.compare(y);
    }
    if (numericA != numericB) return numericA ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<VersionNumber> parseVersion(const QString& input) {
    QString text = input.trimmed();
    if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V'))) text.remove(0, 1);
    // Build metadata goes before the dash is looked for, since it may hold a dash itself:
    // "1.2.0+a-b" is cut to "1.2.0" and has no tag.
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus >= 0) text.truncate(plus);
    QString tag;
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0) {
        tag = text.mid(dash + 1);
        text.truncate(dash);
        if (tag.isEmpty()) return std::nullopt;
    }
    VersionNumber version;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        // Eighteen digits at most keep the value below 10^18, which fits quint64. An empty part,
        // as in "1..2", fails isNumber().
        if (!isNumber(part) || part.size() > 18) return std::nullopt;
        version.numbers.append(part.toULongLong());
    }
    static const QRegularExpression identifier(QStringLiteral("^[0-9A-Za-z]+$"));
    if (!tag.isEmpty()) {
        for (const QString& part : tag.split(QLatin1Char('.'))) {
            if (!identifier.match(part).hasMatch()) return std::nullopt;
            version.preRelease.append(part);
        }
    }
    return version;
}

std::optional<int> compareVersions(const QString& a, const QString& b) {
    const std::optional<VersionNumber> x = parseVersion(a);
    const std::optional<VersionNumber> y = parseVersion(b);
    if (!x || !y) return std::nullopt;
    const qsizetype n = std::max(x->numbers.size(), y->numbers.size());
    for (qsizetype i = 0; i < n; ++i) {
        // Past the end of the shorter list value() gives 0, so "1.2" against "1.2.1" compares 0
        // with 1 at the third place and gives -1.
        const quint64 p = x->numbers.value(i, 0);
        const quint64 q = y->numbers.value(i, 0);
        if (p != q) return p < q ? -1 : 1;
    }
    const bool releaseX = x->preRelease.isEmpty();
    const bool releaseY = y->preRelease.isEmpty();
    if (releaseX || releaseY) return releaseX == releaseY ? 0 : releaseX ? 1 : -1;
    const qsizetype m = std::min(x->preRelease.size(), y->preRelease.size());
    for (qsizetype i = 0; i < m; ++i) {
        const int c = compareIdentifiers(x->preRelease[i], y->preRelease[i]);
        if (c != 0) return c;
    }
    // Each identifier both tags have is equal here, so the length decides.
    if (x->preRelease.size() == y->preRelease.size()) return 0;
    return x->preRelease.size() < y->preRelease.size() ? -1 : 1;
}
