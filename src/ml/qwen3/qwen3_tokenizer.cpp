// The decoding tokenizer of the Qwen3 speech export (see qwen3_speech.h).

#include "ml/qwen3/qwen3_speech.h"

#include "ml/json_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <array>

namespace {

// The GPT-2 byte table, character -> byte.
const QHash<char32_t, unsigned char>& byteOfCharacter() {
    static const QHash<char32_t, unsigned char> table = [] {
        QHash<char32_t, unsigned char> out;
        std::array<bool, 256> printable{};
        // Bytes in these three ranges stand for themselves, 188 in all; the other 68 get
        // characters from 256 up.
        for (int b = '!'; b <= '~'; ++b) printable[std::size_t(b)] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) printable[std::size_t(b)] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) printable[std::size_t(b)] = true;
        char32_t next = 256;
        // The ascending order matters, since next moves on only at unprintable bytes: 0 to 31 take
        // 256 to 287, so the space becomes 288, U+0120.
        for (int b = 0; b < 256; ++b) out.insert(printable[std::size_t(b)] ? char32_t(b) : next++, (unsigned char)b);
        return out;
    }();
    return table;
}

// Reverses the written form of one token. A single character outside the table rejects the whole
// token, which load reports as an error.
std::optional<std::string> bytesOf(const QString& written) {
    const QHash<char32_t, unsigned char>& table = byteOfCharacter();
    std::string out;
    // Goes by code points, so a surrogate pair is looked up as one character.
    for (const char32_t c : written.toUcs4()) {
        const auto found = table.constFind(c);
        if (found == table.constEnd()) return std::nullopt;
        out.push_back(char(found.value()));
    }
    return out;
}

// JSON numbers arrive as doubles, which hold whole numbers of this size exactly, so the casts to
// std::int64_t lose nothing.
constexpr double kLargestId = 10'000'000;

}  // namespace

Qwen3Tokenizer Qwen3Tokenizer::load(const QString& folder) {
    const QDir dir(folder);
    const QString vocabularyPath = dir.filePath(QStringLiteral("vocab.json"));
    const QString mergesPath = dir.filePath(QStringLiteral("merges.txt"));
    const QString configPath = dir.filePath(QStringLiteral("tokenizer_config.json"));

    // Filled locally and returned only after the last check, so a throw never leaves the caller a
    // half-filled tokenizer.
    Qwen3Tokenizer tokenizer;
    const QJsonObject vocabulary = json_config::readObject<Qwen3SpeechError>(vocabularyPath);
    if (vocabulary.isEmpty()) throw Qwen3SpeechError(QStringLiteral("%1 holds no tokens").arg(vocabularyPath));
    for (auto it = vocabulary.begin(); it != vocabulary.end(); ++it) {
        if (!json_config::isWholeNumber(it.value(), 0, kLargestId))
            throw Qwen3SpeechError(QStringLiteral("%1: the token \"%2\" has no valid id").arg(vocabularyPath, it.key()));
        const std::int64_t id = std::int64_t(it.value().toDouble());
        // Checked before inserting, because a QHash insert would silently replace the earlier
        // token.
        if (tokenizer.written_.contains(id))
            throw Qwen3SpeechError(QStringLiteral("%1: the id %2 is used twice").arg(vocabularyPath).arg(id));
        const std::optional<std::string> bytes = bytesOf(it.key());
        if (!bytes)
            throw Qwen3SpeechError(
                QStringLiteral("%1: the token \"%2\" is not written in the byte table").arg(vocabularyPath, it.key()));
        // Both maps get the same keys: decode reads bytes_, while token and the prompt check below
        // read written_.
        tokenizer.written_.insert(id, it.key());
        tokenizer.bytes_.insert(id, *bytes);
        tokenizer.size_ = std::max(tokenizer.size_, id + 1);
    }

    QFile merges(mergesPath);
    // Only presence counts here: the file must open and not be empty, and its content is not read.
    if (!merges.open(QIODevice::ReadOnly) || merges.size() == 0)
        throw Qwen3SpeechError(QStringLiteral("%1 does not exist or cannot be read").arg(mergesPath));

    const QJsonObject config = json_config::readObject<Qwen3SpeechError>(configPath);
    // toObject gives an empty object for a missing key or another type, so one test covers both.
    const QJsonObject added = config.value(QStringLiteral("added_tokens_decoder")).toObject();
    if (added.isEmpty())
        throw Qwen3SpeechError(QStringLiteral("%1 has no \"added_tokens_decoder\"").arg(configPath));
    for (auto it = added.begin(); it != added.end(); ++it) {
        bool ok = false;
        const std::int64_t id = it.key().toLongLong(&ok);
        // Any missing or mistyped step of this chain ends in an empty string, which the next test
        // refuses.
        const QString content = it.value().toObject().value(QStringLiteral("content")).toString();
        if (!ok || id < 0 || id > std::int64_t(kLargestId) || content.isEmpty())
            throw Qwen3SpeechError(QStringLiteral("%1: the added token \"%2\" is not an id with a \"content\"").arg(configPath, it.key()));
        // An id that vocab.json also uses is accepted; decode and token both look in added_ first,
        // so the added token wins.
        tokenizer.added_.insert(id, content);
        tokenizer.size_ = std::max(tokenizer.size_, id + 1);
    }

    // The prompt is written with fixed ids: a tokenizer that names them
    // otherwise belongs to another model.
    for (const auto& [id, text] : qwen3_prompt::plainTokens()) {
        // An absent id yields an empty string, which differs from each expected text and so is
        // refused too.
        if (tokenizer.written_.value(id) != text)
            throw Qwen3SpeechError(QStringLiteral("%1: the id %2 is \"%3\", not \"%4\" as the prompt needs")
                                       .arg(vocabularyPath)
                                       .arg(id)
                                       .arg(tokenizer.written_.value(id), text));
    }
    for (const auto& [id, text] : qwen3_prompt::addedTokens()) {
        if (tokenizer.added_.value(id) != text)
            throw Qwen3SpeechError(QStringLiteral("%1: the added token %2 is \"%3\", not \"%4\" as the prompt needs")
                                       .arg(configPath)
                                       .arg(id)
                                       .arg(tokenizer.added_.value(id), text));
    }
    return tokenizer;
}

QString Qwen3Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
    std::string bytes;
    // Bytes are gathered over all ids before conversion, because one character may be spread over
    // several tokens: C3 from one and A9 from the next make "é" only when joined.
    for (const std::int64_t id : ids) {
        if (added_.contains(id)) continue;
        // An id in neither map adds nothing and raises no error.
        const auto found = bytes_.constFind(id);
        if (found != bytes_.constEnd()) bytes += found.value();
    }
    // Composition comes last, on the whole text, so "e" followed by U+0301 becomes the single
    // character U+00E9 even across tokens.
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).normalized(QString::NormalizationForm_C);
}

QString Qwen3Tokenizer::token(std::int64_t id) const {
    if (const auto found = added_.constFind(id); found != added_.constEnd()) return found.value();
    // QHash::value returns a default QString for an unknown id, which is the empty result callers
    // get.
    return written_.value(id);
}
