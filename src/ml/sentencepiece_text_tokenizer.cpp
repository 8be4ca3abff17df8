/*
 * Wraps a SentencePiece model so that special tokens can be read from text, kept out of it or
 * dropped from output. The constructor walks the vocabulary once to build two piece lists and a
 * set of ids, which the const methods then only read. Encoding scans the text for listed pieces,
 * hands the stretches between cuts to the model and joins the ids in text order. Decoding gathers
 * ordinary ids into runs that the model decodes together.
 */
#include "ml/sentencepiece_text_tokenizer.h"

#include "ml/gemma/language_model_error.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The scans take the first piece that matches, so a longer piece must come before its own
// prefixes: with "<a>" ahead of "<a>>", the longer one would never be found.
void longestFirst(QStringList& pieces) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

}  // namespace

std::shared_ptr<SentencePieceTextTokenizer> SentencePieceTextTokenizer::load(const QString& folder) {
    const QString path = QDir(folder).filePath(QStringLiteral("tokenizer.model"));
    if (!QFileInfo::exists(path))
        throw LanguageModelError(LanguageModelError::Kind::invalidModel, QStringLiteral("%1 is missing").arg(path));
    try {
        return std::make_shared<SentencePieceTextTokenizer>(SentencePieceTokenizer::load(path));
    } catch (const SentencePieceError& error) {
        throw LanguageModelError(LanguageModelError::Kind::invalidModel, error.description());
    }
}

SentencePieceTextTokenizer::SentencePieceTextTokenizer(std::shared_ptr<const SentencePieceTokenizer> model)
    : model_(std::move(model)) {
    // Pieces written like "<...>" that the model keeps whole are its symbols.
    static const QRegularExpression bracketed(QStringLiteral("^<.+>$"));
    // A bracketed normal piece counts as a symbol only if encoding its text gives back exactly its
    // own id; one that the model splits, or puts another piece in front of, stays ordinary.
    // `model_` is used at once, so it must not be null.
    for (int id = 0; id < model_->pieceCount(); ++id) {
        const SentencePieceTokenizer::PieceKind kind = model_->kind(id);
        const QString piece = model_->piece(id);
        if (kind == SentencePieceTokenizer::PieceKind::control) {
            controls_ << piece;
            special_.insert(id);
        } else if (kind == SentencePieceTokenizer::PieceKind::normal && bracketed.match(piece).hasMatch() &&
                   model_->encode(piece) == std::vector<int>{id}) {
            symbols_ << piece;
            special_.insert(id);
        }
    }
    longestFirst(controls_);
    longestFirst(symbols_);
}

std::vector<int> SentencePieceTextTokenizer::encodeAvoiding(const QString& text, const QStringList& pieces) const {
    // Each occurrence of one of `pieces` is cut after its first character,
    // so that the model cannot read it whole.
    std::vector<int> out;
    qsizetype start = 0;
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        for (const QString& piece : pieces) {
            // In "a<|turn>b" with the symbol "<|turn>", the match at i = 1 encodes "a<" and leaves
            // "|turn>b" for later. Since i still moves on by one, an overlapping occurrence is cut
            // too.
            if (QStringView(text).mid(i).startsWith(piece)) {
                const std::vector<int> part = model_->encode(text.mid(start, i + 1 - start));
                out.insert(out.end(), part.begin(), part.end());
                start = i + 1;
                break;
            }
        }
    }
    const std::vector<int> rest = model_->encode(text.mid(start));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::vector<int> SentencePieceTextTokenizer::encode(const QString& text, bool addSpecialTokens) const {
    std::vector<int> out;
    if (addSpecialTokens && model_->beginOfSentenceId()) out.push_back(*model_->beginOfSentenceId());
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const QString* found = nullptr;
        for (const QString& piece : controls_) {
            if (QStringView(text).mid(i).startsWith(piece)) {
                found = &piece;
                break;
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        // With the control piece "<bos>", "hi<bos>yo" encodes "hi" here, adds the id of "<bos>",
        // moves i and start to 7 and leaves "yo" for the final call.
        const std::vector<int> part = model_->encode(text.mid(start, i - start));
        out.insert(out.end(), part.begin(), part.end());
        out.push_back(*model_->id(*found));
        i += found->size();
        start = i;
    }
    const std::vector<int> rest = model_->encode(text.mid(start));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Only symbols need cutting: the model does not read a control piece from text by itself, which is
// why encode() searches for those.
std::vector<int> SentencePieceTextTokenizer::encodePlainText(const QString& text) const { return encodeAvoiding(text, symbols_); }

QString SentencePieceTextTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    QString out;
    std::vector<int> run;
    const auto flush = [&] {
        if (!run.empty()) out += model_->decode(run);
        run.clear();
    };
    for (const int id : ids) {
        // The model's decode throws for ids outside the vocabulary; here they are skipped.
        if (id < 0 || id >= model_->pieceCount()) continue;
        if (special_.contains(id)) {
            // A skipped token does not end the run, so 5, <bos>, 7 becomes one call with {5, 7}. A
            // kept one splits the run, and its text is written here because the model's own decode
            // drops control pieces.
            if (skipSpecialTokens) continue;
            flush();
            out += model_->piece(id);
            continue;
        }
        run.push_back(id);
    }
    flush();
    return out;
}

std::optional<int> SentencePieceTextTokenizer::tokenId(const QString& token) const { return model_->id(token); }

std::optional<QString> SentencePieceTextTokenizer::token(int id) const {
    if (id < 0 || id >= model_->pieceCount()) return std::nullopt;
    return model_->piece(id);
}

bool SentencePieceTextTokenizer::isSpecial(int id) const { return special_.contains(id); }
int SentencePieceTextTokenizer::vocabularySize() const { return model_->pieceCount(); }

std::optional<QString> SentencePieceTextTokenizer::pieceOf(std::optional<int> id) const {
    if (!id) return std::nullopt;
    return token(*id);
}

std::optional<QString> SentencePieceTextTokenizer::beginOfSequenceToken() const { return pieceOf(model_->beginOfSentenceId()); }
std::optional<QString> SentencePieceTextTokenizer::endOfSequenceToken() const { return pieceOf(model_->endOfSentenceId()); }
std::optional<QString> SentencePieceTextTokenizer::unknownToken() const { return pieceOf(model_->unknownId()); }
