/*
 * Turns text into token ids and back by byte-level pair encoding, using the tables of a model
 * folder. load() fills the token table and its indexes by text and by bytes, then checks the
 * single bytes and the merges against them, which lets encode() look up its symbols without
 * handling a miss. encode() cuts text into pieces and merges each piece's bytes by rank; decode()
 * gathers the tokens' bytes and reads them as UTF-8. setSpecialRange() adds id ranges to the
 * per-token flags, and so changes what bytes() and decode() treat as special.
 */
#include "ml/whisper/whisper_tokenizer.h"

#include "ml/json_config.h"
#include "ml/whisper/whisper_speech_error.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <array>
#include <climits>
#include <limits>

namespace {

const QString kVocabulary = QStringLiteral("vocab.json");
const QString kMerges = QStringLiteral("merges.txt");
const QString kAddedTokens = QStringLiteral("added_tokens.json");

// The GPT-2 byte table: byte -> character, and back.
struct ByteTable {
    std::array<char32_t, 256> character{};
    QHash<char32_t, unsigned char> byte;

    ByteTable() {
        std::array<bool, 256> printable{};
        for (int b = '!'; b <= '~'; ++b) printable[std::size_t(b)] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) printable[std::size_t(b)] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) printable[std::size_t(b)] = true;
        // Bytes outside the printable ranges take the characters from 256 up, in byte order: byte
        // 0 becomes U+0100 and the space, byte 32, becomes U+0120. No two bytes share a character,
        // so the table can be inverted.
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            character[std::size_t(b)] = printable[std::size_t(b)] ? char32_t(b) : next++;
            byte.insert(character[std::size_t(b)], static_cast<unsigned char>(b));
        }
    }
};

const ByteTable& byteTable() {
    static const ByteTable table;
    return table;
}

// The bytes a written token stands for; none when a character is not in the
// byte table (a special token's text, say).
std::optional<std::string> bytesOf(const QString& written) {
    const ByteTable& table = byteTable();
    std::string out;
    for (const char32_t c : written.toUcs4()) {
        const auto found = table.byte.constFind(c);
        if (found == table.byte.constEnd()) return std::nullopt;
        out.push_back(char(found.value()));
    }
    return out;
}

// The length in front keeps different splits of the same bytes apart: "a" + "bc" gives "1:abc",
// "ab" + "c" gives "2:abc".
std::string pairKey(const std::string& a, const std::string& b) {
    std::string key = std::to_string(a.size());
    key.push_back(':');
    key += a;
    key += b;
    return key;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw WhisperSpeechError(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    return file.readAll();
}

QJsonObject readObject(const QString& path) { return json_config::readObject<WhisperSpeechError>(path); }

// A string, -1 or 3.5 throws. The upper limit also bounds the token table, which load() sizes to
// the highest id plus one.
int idOf(const QJsonValue& value, const QString& token, const QString& path) {
    const double id = value.toDouble(-1.0);
    if (!value.isDouble() || id < 0 || id != double(qint64(id)) || id > 1'000'000)
        throw WhisperSpeechError(QStringLiteral("%1: the token \"%2\" has no valid id").arg(path, token));
    return int(id);
}

// GPT-2's pieces: contractions, letters, digits and other symbols with one
// leading space each, then runs of white space (the last one left to the
// piece after it).
const QRegularExpression& piecePattern() {
    // The alternatives are tried in order: "don't stop" gives "don", "'t", " stop", and "a  b"
    // gives "a", " ", " b". Every character fits one of them, so no text is lost between pieces.
    // The Unicode option makes \s match white space beyond ASCII.
    static const QRegularExpression pattern(
        QStringLiteral(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

}  // namespace

WhisperBpeTokenizer WhisperBpeTokenizer::load(const QString& folder) {
    const QDir dir(folder);
    WhisperBpeTokenizer tokenizer;

    const auto add = [&](const QString& written, int id, bool special, const QString& path) {
        // Ids may come in any order and leave gaps, so the table grows on demand; decode() passes
        // over slots that were never filled.
        if (std::size_t(id) >= tokenizer.tokens_.size()) tokenizer.tokens_.resize(std::size_t(id) + 1);
        Token& token = tokenizer.tokens_[std::size_t(id)];
        if (token.known) {
            // The same id and text may come twice, as when the added tokens repeat an entry of the
            // vocabulary. The special flag can then only turn on.
            if (token.text == written) {
                token.special = token.special || special;
                return;
            }
            throw WhisperSpeechError(QStringLiteral("%1: the id %2 is given to both \"%3\" and \"%4\"")
                                         .arg(path)
                                         .arg(id)
                                         .arg(token.text, written));
        }
        token.known = true;
        token.text = written;
        token.special = special;
        // An entry added as special gets no bytes and stays out of byBytes_, the index encode()
        // takes its ids from.
        const std::optional<std::string> bytes = special ? std::nullopt : bytesOf(written);
        if (bytes) {
            token.bytes = *bytes;
            tokenizer.byBytes_.emplace(*bytes, id);
        } else {
            token.special = true;  // not byte-level text: written as it stands
        }
        tokenizer.byText_.insert(written, id);
    };

    const QString vocabularyPath = dir.filePath(kVocabulary);
    const QJsonObject vocabulary = readObject(vocabularyPath);
    if (vocabulary.isEmpty()) throw WhisperSpeechError(QStringLiteral("%1 holds no tokens").arg(vocabularyPath));
    for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it)
        add(it.key(), idOf(it.value(), it.key(), vocabularyPath), false, vocabularyPath);
    const ByteTable& table = byteTable();
    // Pair encoding starts from single bytes, and a byte that no merge takes up reaches the lookup
    // in encode() as it is, so each of the 256 needs a token.
    for (int b = 0; b < 256; ++b) {
        if (tokenizer.byBytes_.find(std::string(1, char(b))) == tokenizer.byBytes_.end())
            throw WhisperSpeechError(QStringLiteral("%1 has no token for the byte %2 (\"%3\")")
                                         .arg(vocabularyPath)
                                         .arg(b)
                                         .arg(QString::fromUcs4(&table.character[std::size_t(b)], 1)));
    }

    const QString addedPath = dir.filePath(kAddedTokens);
    if (QFileInfo::exists(addedPath)) {
        const QJsonObject added = readObject(addedPath);
        for (auto it = added.begin(); it != added.end(); ++it)
            add(it.key(), idOf(it.value(), it.key(), addedPath), true, addedPath);
    }

    const QString mergesPath = dir.filePath(kMerges);
    const QList<QByteArray> lines = readFile(mergesPath).split('\n');
    int rank = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        // Only the first line can be the header; further down, a line starting with "#" is read as
        // a merge. Skipped lines use up no rank.
        if (line.isEmpty() || (i == 0 && line.startsWith("#version"))) continue;
        // A space inside a token is written as U+0120, so a plain space can only be the separator.
        const QList<QByteArray> parts = line.split(' ');
        const std::optional<std::string> a = parts.size() == 2 ? bytesOf(QString::fromUtf8(parts[0])) : std::nullopt;
        const std::optional<std::string> b = parts.size() == 2 ? bytesOf(QString::fromUtf8(parts[1])) : std::nullopt;
        if (!a || !b || a->empty() || b->empty())
            throw WhisperSpeechError(QStringLiteral("%1, line %2: not two byte-level tokens").arg(mergesPath).arg(i + 1));
        if (tokenizer.byBytes_.find(*a + *b) == tokenizer.byBytes_.end())
            throw WhisperSpeechError(QStringLiteral("%1, line %2: the merge of \"%3\" is not in %4")
                                         .arg(mergesPath)
                                         .arg(i + 1)
                                         .arg(QString::fromUtf8(line), kVocabulary));
        // The rank is the merge's place in the file, the lowest being applied first. emplace does
        // not replace, so a repeated pair keeps its first rank and merely uses up a number.
        tokenizer.mergeRanks_.emplace(pairKey(*a, *b), rank++);
    }
    return tokenizer;
}

void WhisperBpeTokenizer::setSpecialRange(int firstSpecialId, int timestampBegin) {
    firstSpecialId_ = firstSpecialId;
    timestampBegin_ = timestampBegin;
}

// Any one of the three tests is enough. The range matters for markers listed in vocab.json:
// "<|en|>" is all printable ASCII, so bytesOf() accepts it and load() does not flag it by itself.
// A negative firstSpecialId_ turns the range off.
bool WhisperBpeTokenizer::isSpecial(int id) const {
    if (firstSpecialId_ >= 0 && id >= firstSpecialId_) return true;
    if (isTimestamp(id)) return true;
    return id >= 0 && std::size_t(id) < tokens_.size() && tokens_[std::size_t(id)].special;
}

// Special and out-of-range ids share one static empty string, so the returned reference is valid
// for them too.
const std::string& WhisperBpeTokenizer::bytes(int id) const {
    static const std::string none;
    if (id < 0 || std::size_t(id) >= tokens_.size() || isSpecial(id)) return none;
    return tokens_[std::size_t(id)].bytes;
}

// Matches the text as the files write it, so a word with a leading space is found under U+0120,
// not under a plain space.
std::optional<int> WhisperBpeTokenizer::tokenId(const QString& token) const {
    const auto found = byText_.constFind(token);
    if (found == byText_.constEnd()) return std::nullopt;
    return found.value();
}

// Repeats the best-ranked merge until no neighbouring pair has a rank. With the merges "l o" and
// "lo w" in that order, "low" goes from l, o, w to lo, w and then to low. An empty piece gives no
// symbols.
std::vector<std::string> WhisperBpeTokenizer::bytePairEncode(const std::string& piece) const {
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    for (const char c : piece) symbols.emplace_back(1, c);
    while (symbols.size() > 1) {
        // The pair of the lowest rank; all its places merged left to right.
        int best = INT_MAX;
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = mergeRanks_.find(pairKey(symbols[i], symbols[i + 1]));
            if (found != mergeRanks_.end() && found->second < best) {
                best = found->second;
                bestAt = i;
            }
        }
        if (best == INT_MAX) break;
        const std::string first = symbols[bestAt];
        const std::string second = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Stepping over both symbols keeps merges from overlapping: a, a, a becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
                merged.push_back(first + second);
                i += 2;
            } else {
                merged.push_back(symbols[i]);
                ++i;
            }
        }
        symbols = std::move(merged);
    }
    return symbols;
}

// Markers in the text are not recognised: "<|en|>" is cut into "<|", "en" and "|>" and encoded as
// ordinary text. Special ids have to be placed by the caller, through tokenId() for instance.
std::vector<int> WhisperBpeTokenizer::encode(const QString& text) const {
    std::vector<int> ids;
    QRegularExpressionMatchIterator pieces = piecePattern().globalMatch(text);
    while (pieces.hasNext()) {
        const QByteArray utf8 = pieces.next().captured(0).toUtf8();
        for (const std::string& symbol : bytePairEncode(std::string(utf8.constData(), std::size_t(utf8.size())))) {
            // Every merge result and every byte has a token (checked on loading).
            ids.push_back(byBytes_.at(symbol));
        }
    }
    return ids;
}

QString WhisperBpeTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    QString text;
    // One character's UTF-8 bytes may be spread over several tokens, such as C3 and A9 for "é", so
    // bytes are collected and converted together. Converting token by token would give replacement
    // characters.
    std::string pending;
    const auto flush = [&] {
        text += QString::fromUtf8(pending.data(), qsizetype(pending.size()));
        pending.clear();
    };
    for (const int id : ids) {
        // Tested before the table lookup, because timestamp ids may lie past the end of tokens_. A
        // skipped token does not flush, so the bytes on both sides of it still join.
        if (isTimestamp(id)) {
            if (skipSpecialTokens) continue;
            flush();
            // The text is computed from the id: 150 steps past timestampBegin_ gives "<|3.00|>".
            text += QStringLiteral("<|%1|>").arg(double(id - timestampBegin_) * 0.02, 0, 'f', 2);
            continue;
        }
        if (id < 0 || std::size_t(id) >= tokens_.size() || !tokens_[std::size_t(id)].known) continue;
        const Token& token = tokens_[std::size_t(id)];
        if (isSpecial(id)) {
            if (skipSpecialTokens) continue;
            flush();
            text += token.text;
            continue;
        }
        pending += token.bytes;
    }
    flush();
    return text;
}
