#pragma once

#include "core/murmela_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A failure of a SentencePiece tokenizer: a model file that is missing,
// unreadable or not a SentencePiece model, or an id outside the model's
// vocabulary. The description is plain English and names the file.
class SentencePieceError : public MurmelaError {
public:
    explicit SentencePieceError(QString description)
        : MurmelaError(description), description_(std::move(description)) {}
    const QString& description() const { return description_; }
    QString errorDescription() const override { return description_; }
    void raise() const override { throw *this; }
    SentencePieceError* clone() const override { return new SentencePieceError(*this); }

private:
    QString description_;
};

// A SentencePiece model (a ".model" or ".spm" file, as `spm_train` writes
// them and as translation and language models ship them): text to pieces
// and ids, and back.
//
// Encoding applies the model's own normalisation (its rules, the word-start
// marker "▁" in front of words, the byte pieces of characters the model has
// no piece for when it was trained with byte fallback); no begin or end of
// sentence is added: callers add the ids their model wants. Decoding joins
// the pieces, turns the marker back into spaces and drops control pieces
// ("<s>", "</s>") and the unknown piece's text is kept as the model spells
// it (" ⁇ ").
//
// A loaded tokenizer never changes. Every member is const and may be called
// from any thread at the same time.
class SentencePieceTokenizer {
public:
    // What a piece of the vocabulary is.
    enum class PieceKind {
        normal,   // a piece learned from text, or one the model was given as a symbol of its own
        unknown,  // the one piece standing for what the model cannot spell
        control,  // begin and end of sentence, padding and other control symbols: never in text
        byte,     // "<0x41>": one byte of a character that has no piece
        unused,
    };

    virtual ~SentencePieceTokenizer() = default;

    // Loads the model file at `path`. Throws SentencePieceError when the file
    // is missing or unreadable or is not a SentencePiece model.
    static std::shared_ptr<const SentencePieceTokenizer> load(const QString& path);

    // The absolute path of the file loaded.
    virtual QString modelPath() const = 0;
    // The number of pieces; ids run from 0 to pieceCount() - 1.
    virtual int pieceCount() const = 0;

    virtual std::vector<int> encode(const QString& text) const = 0;
    virtual QStringList encodeToPieces(const QString& text) const = 0;
    // Throws SentencePieceError for an id outside the vocabulary.
    virtual QString decode(const std::vector<int>& ids) const = 0;
    // A piece the vocabulary lacks is written as its text, its word-start
    // markers as spaces.
    virtual QString decodePieces(const QStringList& pieces) const = 0;

    // The piece of an id. Throws SentencePieceError for an id outside the vocabulary.
    virtual QString piece(int id) const = 0;
    // The id of a piece; none when the vocabulary does not hold it.
    virtual std::optional<int> id(const QString& piece) const = 0;
    // Throws SentencePieceError for an id outside the vocabulary.
    virtual PieceKind kind(int id) const = 0;

    // The reserved ids the model defines (none for those it was trained without).
    virtual std::optional<int> unknownId() const = 0;
    virtual std::optional<int> beginOfSentenceId() const = 0;
    virtual std::optional<int> endOfSentenceId() const = 0;
    virtual std::optional<int> paddingId() const = 0;
};
