// The spell checker on Hunspell with the installed dictionaries (see
// hunspell_spell_checker_p.h).

#include "platform/linux/hunspell_spell_checker_p.h"

#include "platform/system_log.h"

#include <hunspell.hxx>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextBoundaryFinder>

#include <iconv.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace {

// The region of a bare language code's usual dictionary.
const QHash<QString, QString>& usualRegions() {
    // The table is built on the first call and returned by reference from then on. resolve()
    // relies on that: it compares an iterator from one call with constEnd() of another, which only
    // works on the same container.
    static const QHash<QString, QString> regions{
        {QStringLiteral("en"), QStringLiteral("US")}, {QStringLiteral("fr"), QStringLiteral("FR")},
        {QStringLiteral("de"), QStringLiteral("DE")}, {QStringLiteral("es"), QStringLiteral("ES")},
        {QStringLiteral("it"), QStringLiteral("IT")}, {QStringLiteral("pt"), QStringLiteral("PT")},
        {QStringLiteral("nl"), QStringLiteral("NL")}, {QStringLiteral("pl"), QStringLiteral("PL")},
        {QStringLiteral("ru"), QStringLiteral("RU")}, {QStringLiteral("sv"), QStringLiteral("SE")},
        {QStringLiteral("da"), QStringLiteral("DK")}, {QStringLiteral("nb"), QStringLiteral("NO")},
        {QStringLiteral("fi"), QStringLiteral("FI")}, {QStringLiteral("tr"), QStringLiteral("TR")},
        {QStringLiteral("cs"), QStringLiteral("CZ")}, {QStringLiteral("hu"), QStringLiteral("HU")},
        {QStringLiteral("el"), QStringLiteral("GR")}, {QStringLiteral("uk"), QStringLiteral("UA")},
        {QStringLiteral("ro"), QStringLiteral("RO")}, {QStringLiteral("sk"), QStringLiteral("SK")},
        {QStringLiteral("sl"), QStringLiteral("SI")}, {QStringLiteral("hr"), QStringLiteral("HR")},
        {QStringLiteral("bg"), QStringLiteral("BG")}, {QStringLiteral("et"), QStringLiteral("EE")},
        {QStringLiteral("lv"), QStringLiteral("LV")}, {QStringLiteral("lt"), QStringLiteral("LT")},
    };
    return regions;
}

// Hunspell's names of encodings that iconv spells otherwise.
QByteArray iconvName(const std::string& hunspellName) {
    // White space around the name would defeat the comparisons below and be passed on to
    // iconv_open(). A name not listed here goes to iconv unchanged.
    const QByteArray name = QByteArray::fromStdString(hunspellName).trimmed();
    if (name.compare("microsoft-cp1251", Qt::CaseInsensitive) == 0) return "CP1251";
    if (name.compare("TIS620-2533", Qt::CaseInsensitive) == 0) return "TIS-620";
    return name;
}

// Marks count as well, so a letter followed by a combining accent (e + U+0301) is not cut off from
// its accent when a word's ends are trimmed.
bool isWordCharacter(QChar c) { return c.isLetterOrNumber() || c.isMark(); }

// One loaded dictionary together with the converter from UTF-8 to its encoding. The converter
// carries state between calls and there is no lock here, so callers must take turns; the checker's
// mutex sees to that.
class Dictionary {
public:
    // A conversion that cannot be set up does not throw: it leaves a text in error_, and the owner
    // must look at error() before calling spell().
    Dictionary(const QString& affix, const QString& words)
        : hunspell_(QFile::encodeName(affix).constData(), QFile::encodeName(words).constData()) {
        const QByteArray encoding = iconvName(hunspell_.get_dict_encoding());
        // An empty encoding name is handled as UTF-8, in which case no converter is opened and
        // words go to Hunspell as they are.
        utf8_ = encoding.isEmpty() || encoding.compare("UTF-8", Qt::CaseInsensitive) == 0 ||
                encoding.compare("UTF8", Qt::CaseInsensitive) == 0;
        if (!utf8_) {
            // iconv_open() takes the target encoding first and the source second.
            converter_ = iconv_open(encoding.constData(), "UTF-8");
            if (converter_ == iconv_t(-1)) {
                error_ = QStringLiteral("its encoding %1 cannot be converted to").arg(QString::fromLatin1(encoding));
            }
        }
    }
    ~Dictionary() {
        // The value -1 stands both for "UTF-8, none opened" and for "opening failed"; neither has
        // anything to close.
        if (converter_ != iconv_t(-1)) iconv_close(converter_);
    }
    // A copy would close the same converter a second time.
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    // Empty when the dictionary can be used.
    const QString& error() const { return error_; }

    bool spell(const QString& word) {
        std::string encoded;
        if (!encode(word, encoded)) return false;
        return hunspell_.spell(encoded);
    }

private:
    // False when a character has no place in the dictionary's encoding.
    bool encode(const QString& word, std::string& out) {
        const QByteArray utf8 = word.toUtf8();
        if (utf8_) {
            out = utf8.toStdString();
            return true;
        }
        // Puts the converter back in its initial state, since an earlier word may have failed
        // halfway through.
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        // Four output bytes for one input byte, and eight more for a closing sequence. If that
        // were still too small, iconv would report an error and the word would count as not
        // encodable.
        std::string buffer(std::size_t(utf8.size()) * 4 + 8, '\0');
        char* in = const_cast<char*>(utf8.constData());
        std::size_t inLeft = std::size_t(utf8.size());
        char* to = buffer.data();
        std::size_t toLeft = buffer.size();
        // The second call, without input, writes the sequence that some encodings need to return
        // to their initial state. It has to follow the conversion and continue in the same buffer,
        // which works because iconv advances `to` and lowers `toLeft`.
        if (iconv(converter_, &in, &inLeft, &to, &toLeft) == std::size_t(-1) ||
            iconv(converter_, nullptr, nullptr, &to, &toLeft) == std::size_t(-1)) {
            return false;
        }
        // Cuts off the unused rest. "été" is 5 bytes of UTF-8, so the buffer has 28; in ISO8859-1
        // it takes 3, toLeft is 25 and 3 bytes remain.
        buffer.resize(buffer.size() - toLeft);
        out = std::move(buffer);
        return true;
    }

    Hunspell hunspell_;
    bool utf8_ = true;
    iconv_t converter_ = iconv_t(-1);
    QString error_;
};

class HunspellSpellChecker final : public SpellChecker {
public:
    explicit HunspellSpellChecker(QStringList folders) : folders_(std::move(folders)) {}

    // No value means that no usable dictionary was found for the language, which is different from
    // false, a misspelling.
    std::optional<bool> isCorrectlySpelled(const QString& word, const QString& language) override {
        // Held for the whole call: the lookup may change both caches, and spelling uses the
        // dictionary's converter.
        const std::lock_guard<std::mutex> lock(mutex_);
        Dictionary* dictionary = dictionaryFor(language);
        if (!dictionary) return std::nullopt;

        // Narrows [from, to) to the part between the first and last word characters: "(hello),"
        // has from = 1 and to = 6, which leaves "hello".
        qsizetype from = 0, to = word.size();
        while (from < to && !isWordCharacter(word[from])) ++from;
        while (to > from && !isWordCharacter(word[to - 1])) --to;
        if (from == to) return true;
        const QString trimmed = word.mid(from, to - from);
        // The whole is tried before its pieces, so an entry that itself contains a hyphen or an
        // apostrophe is accepted as the dictionary lists it.
        if (dictionary->spell(trimmed)) return true;

        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, trimmed);
        qsizetype start = 0;
        // The finder starts at 0, so the first boundary is already the end of a piece. "New-Yorkk"
        // gives 3, 4 and 9, hence "New", "-" and "Yorkk"; -1 follows the last one.
        for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
            const QString piece = trimmed.mid(start, end - start);
            start = end;
            if (std::none_of(piece.begin(), piece.end(), isWordCharacter)) continue;
            // A word without inner boundaries comes back as one piece equal to the whole, so it is
            // refused here a second time and the result is false.
            if (!dictionary->spell(piece)) return false;
        }
        return true;
    }

private:
    // The "<name>.aff" path of an installed dictionary, the first folder first.
    QString installed(const QString& name) const {
        for (const QString& folder : folders_) {
            const QDir dir(folder);
            const QString affix = dir.filePath(name + QStringLiteral(".aff"));
            // Both files must be readable. A folder with only one of them is passed over, and a
            // later folder can still supply the pair.
            if (QFileInfo(affix).isReadable() && QFileInfo(dir.filePath(name + QStringLiteral(".dic"))).isReadable()) {
                return affix;
            }
        }
        return {};
    }

    // Turns a language code into the path of an .aff file, or an empty string when nothing fits.
    // Case and separator are evened out first, so "PT-pt" becomes "pt_PT".
    QString resolve(const QString& code) const {
        QString normalised = code.trimmed();
        normalised.replace(QLatin1Char('-'), QLatin1Char('_'));
        const qsizetype underscore = normalised.indexOf(QLatin1Char('_'));
        const QString language = normalised.left(underscore < 0 ? normalised.size() : underscore).toLower();
        // The language part goes into file names and into a wildcard pattern below, so anything
        // but letters ends the search.
        if (language.isEmpty() ||
            std::any_of(language.begin(), language.end(), [](QChar c) { return !c.isLetter(); })) {
            return {};
        }
        // A code that names a region gets that dictionary or none; it does not fall back to
        // another region.
        if (underscore >= 0) return installed(language + QLatin1Char('_') + normalised.mid(underscore + 1).toUpper());
        if (const auto region = usualRegions().constFind(language); region != usualRegions().constEnd()) {
            if (QString path = installed(language + QLatin1Char('_') + *region); !path.isEmpty()) return path;
        }
        if (QString path = installed(language); !path.isEmpty()) return path;
        QStringList others;
        for (const QString& folder : folders_) {
            for (const QString& file :
                 QDir(folder).entryList({language + QStringLiteral("_*.aff")}, QDir::Files, QDir::Name)) {
                others << file.chopped(4);
            }
        }
        // Names from all folders are sorted together, so the name decides before the folder does.
        // installed() then skips those without a readable .dic file.
        others.sort();
        for (const QString& name : others) {
            if (QString path = installed(name); !path.isEmpty()) return path;
        }
        return {};
    }

    Dictionary* dictionaryFor(const QString& code) {
        // A stored null is a hit too: a dictionary that failed to load is neither loaded nor
        // logged again for this code.
        if (const auto known = byCode_.constFind(code); known != byCode_.constEnd()) return *known;
        const QString affix = resolve(code);
        if (affix.isEmpty()) return nullptr;  // looked for again next time: one may be installed meanwhile
        // Aliases ("fr_FR" -> "fr") share one loaded dictionary.
        const QString key = QFileInfo(affix).canonicalFilePath();
        auto loaded = dictionaries_.find(key);
        if (loaded == dictionaries_.end()) {
            QString words = affix;
            // Replaces the last four characters only, so ".aff" elsewhere in the path is left
            // alone. The .dic file is the one installed() found beside this path.
            words.replace(words.size() - 4, 4, QStringLiteral(".dic"));
            auto dictionary = std::make_unique<Dictionary>(affix, words);
            if (!dictionary->error().isEmpty()) {
                logger_.error(QStringLiteral("The dictionary %1 cannot be used: %2").arg(affix, dictionary->error()));
                dictionary.reset();
            }
            loaded = dictionaries_.emplace(key, std::move(dictionary)).first;
        }
        Dictionary* dictionary = loaded->second.get();
        // The plain pointer stays valid because no entry is ever removed from dictionaries_, and
        // std::map does not move its elements on insertion.
        byCode_.insert(code, dictionary);
        return dictionary;
    }

    QStringList folders_;
    std::mutex mutex_;
    std::map<QString, std::unique_ptr<Dictionary>> dictionaries_;  // by canonical affix path; null: unusable
    // Keyed by the code exactly as the caller wrote it, so "fr-FR" and "fr_FR" have an entry each;
    // the dictionaries belong to dictionaries_.
    QHash<QString, Dictionary*> byCode_;
    SystemLogger logger_{QStringLiteral("SpellChecker")};
};

}  // namespace

std::shared_ptr<SpellChecker> makeHunspellSpellChecker(QStringList dictionaryFolders) {
    return std::make_shared<HunspellSpellChecker>(std::move(dictionaryFolders));
}

std::shared_ptr<SpellChecker> SpellChecker::system() {
    // Made on the first call and then shared, so callers of system() also share the dictionaries
    // already loaded.
    static const std::shared_ptr<SpellChecker> checker =
        makeHunspellSpellChecker({QStringLiteral("/usr/share/hunspell")});
    return checker;
}
