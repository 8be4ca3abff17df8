// Fixture discovery and selection of the benchmark.

#include "tools/bench_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>

namespace {

// Names compare as sequences of Unicode scalars after canonical composition,
// so that a name written with a combining accent is the same name, and the
// order is the same whatever the UTF-16 encoding of characters beyond the
// basic plane.
QString canonical(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// toUcs4 joins surrogate pairs into one code point, whereas QString's own order compares UTF-16
// units: U+1F600 starts with the unit D83D and would sort before U+FF5E, but here it sorts after
// it. The comparison does not normalise, so keys must go through canonical() before they enter a
// map.
struct ScalarLess {
    bool operator()(const QString& a, const QString& b) const {
        const QList<uint> left = a.toUcs4();
        const QList<uint> right = b.toUcs4();
        return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
    }
};

using Group = QList<BenchHarness::DiscoveredFixture>;
using Category = std::map<QString, Group, ScalarLess>;
using Selection = std::map<QString, Category, ScalarLess>;

// exists() follows links and is false for a dangling one, so isSymLink() lets such a link count as
// present. A broken metadata link then fails in readWhole, instead of being passed over with the
// warning for a missing file.
bool presentAt(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BenchFailure(QStringLiteral("The fixture file %1 cannot be read: %2").arg(path, file.errorString()));
    // readAll returns whatever it got before a failure, so the error state has to be checked
    // afterwards, or a truncated file would go on to the parser.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw BenchFailure(QStringLiteral("The fixture file %1 cannot be read: %2").arg(path, file.errorString()));
    return bytes;
}

// The share of each of a category's `groups` groups: the ceiling of cap / groups.
qint64 shareOf(const std::optional<qint64>& cap, qint64 groups) {
    // The maximum stands for no limit, since the caller takes the smaller of the share and the
    // group's size. The test for zero groups also keeps the division below from dividing by zero.
    if (!cap || *cap == std::numeric_limits<qint64>::max() || groups == 0) return std::numeric_limits<qint64>::max();
    // A cap of 5 over 3 groups gives 1 plus 1 for the remainder, so 2 fixtures from each group.
    // Working from quotient and remainder avoids the overflow that cap + groups - 1 could cause.
    return *cap / groups + (*cap % groups != 0 ? 1 : 0);
}

}  // namespace

// The first non-empty field between underscores: "news_03_a" gives "news", and so does "_news_03".
// An id that is empty or all underscores has no field and is its own key.
QString BenchHarness::fixtureGroupKey(const QString& id) {
    const QStringList fields = id.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    return fields.isEmpty() ? id : fields.first();
}

// 64-bit FNV-1a over the UTF-8 bytes, wrapping modulo 2^64. It has no per-process seed, so the
// order built on it is the same from run to run.
std::uint64_t BenchHarness::stableHash(const QString& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte : text.toUtf8()) {
        // Where char is signed, a byte such as 0xC3 would otherwise widen with all upper bits set
        // and change the hash.
        hash ^= std::uint64_t(static_cast<unsigned char>(byte));
        hash *= 1099511628211ull;
    }
    return hash;
}

// The result follows the configured languages, then the categories and group keys in scalar order,
// then the id hash. A language given twice is scanned twice, so the caller removes repeats first.
QList<BenchHarness::DiscoveredFixture> BenchHarness::discoverFixtures(const BenchConfig& config) {
    const QString root = QDir(config.fixturesDir).absolutePath();
    // Unset means no filter; a list that is set but empty lets no category through.
    std::optional<QStringList> categories;
    if (config.categories) {
        categories.emplace();
        for (const QString& category : *config.categories) categories->append(canonical(category));
    }

    QList<DiscoveredFixture> result;
    for (const QString& language : config.languages) {
        const QString folder = QDir::cleanPath(root + QLatin1Char('/') + language);
        const QFileInfo folderInfo(folder);
        if (!folderInfo.exists()) {
            log(QStringLiteral("WARN: no fixtures for lang=%1 at %2").arg(language, folder));
            continue;
        }
        if (!folderInfo.isDir())
            throw BenchFailure(QStringLiteral("The fixtures of lang=%1 at %2 cannot be listed: it is not a folder")
                                   .arg(language, folder));
        const QDir directory(folder);
        // entryInfoList gives an empty list for a folder it cannot read, which would look like a
        // language without fixtures. The execute permission is what allows reaching the files
        // inside.
        if (!folderInfo.isReadable() || !folderInfo.isExecutable())
            throw BenchFailure(QStringLiteral("The fixtures of lang=%1 at %2 cannot be listed: permission denied")
                                   .arg(language, folder));

        Selection selection;
        const QFileInfoList entries = directory.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo& entry : entries) {
            if (!entry.isDir()) continue;
            const QString fixtureFolder = entry.absoluteFilePath();
            const QString metadataPath = fixtureFolder + QStringLiteral("/metadata.json");
            const QString audioPath = fixtureFolder + QStringLiteral("/audio.wav");
            if (!presentAt(metadataPath) || !presentAt(audioPath)) {
                log(QStringLiteral("WARN: fixture %1 missing metadata.json or audio.wav").arg(entry.fileName()));
                continue;
            }
            FixtureMeta meta;
            try {
                meta = FixtureMeta::fromJson(readWhole(metadataPath));
            } catch (const BenchFailure& failure) {
                // Failures from readWhole already name the path and pass unchanged; those of the
                // parser get the path added. The two are told apart by the opening words, so these
                // must stay in step with the messages in readWhole.
                if (failure.rendering().startsWith(QLatin1String("The fixture file"))) throw;
                throw BenchFailure(
                    QStringLiteral("The fixture file %1 cannot be read: %2").arg(metadataPath, failure.rendering()));
            }
            const QString category = canonical(meta.category);
            // The filter needs the parsed metadata, so a malformed file stops the run even when
            // its category was not asked for.
            if (categories && !categories->contains(category)) continue;
            selection[category][canonical(fixtureGroupKey(meta.id))].append({meta, audioPath});
        }

        qint64 count = 0;
        bool languageFull = false;
        for (auto& [category, groups] : selection) {
            if (languageFull) break;
            const qint64 share = shareOf(config.maxFixturesPerCategory, qint64(groups.size()));
            for (auto& [key, group] : groups) {
                if (languageFull) break;
                // Picks are spread by hash rather than by name, and do not depend on the unsorted
                // directory listing, except between ids with equal hashes, which keep the
                // listing's order.
                std::stable_sort(group.begin(), group.end(),
                                 [](const DiscoveredFixture& a, const DiscoveredFixture& b) {
                                     return stableHash(a.fixture.id) < stableHash(b.fixture.id);
                                 });
                const qint64 taken = std::min<qint64>(group.size(), share);
                for (qint64 i = 0; i < taken; ++i) {
                    result.append(group.at(i));
                    ++count;
                    // The count spans all categories of one language. With a limit of 3 and two
                    // categories offering 2 each, the first gives 2 and the second 1; the flag
                    // then ends the two outer loops as well.
                    if (config.maxFixturesPerLang && count >= *config.maxFixturesPerLang) {
                        languageFull = true;
                        break;
                    }
                }
            }
        }
    }
    return result;
}
