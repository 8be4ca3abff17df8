// SentencePiece tokenizers (see sentencepiece_tokenizer.h) over Debian's
// libsentencepiece. The processor's const members are safe to call from
// several threads; ids are checked here before the library sees them, since
// it does not check every one itself.

#include "ml/sentencepiece_tokenizer.h"

#include <sentencepiece_processor.h>

#include <QFile>
#include <QFileInfo>

#include <string>
#include <string_view>

namespace {

// The word-start marker "▁", which stands for the space in front of a word.
const QChar kWordStart(0x2581);

// The size is passed along, so a zero byte inside the text does not end it. Bytes that are not
// valid UTF-8 become U+FFFD.
QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Translates between Qt's UTF-16 strings and the library's UTF-8, and turns failed statuses into
// SentencePieceError through check(). It is the sole owner of the processor.
class LibraryTokenizer final : public SentencePieceTokenizer {
public:
    LibraryTokenizer(QString path, std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
        : path_(std::move(path)), processor_(std::move(processor)) {}

    QString modelPath() const override { return path_; }
    int pieceCount() const override { return processor_->GetPieceSize(); }

    std::vector<int> encode(const QString& text) const override {
        // Must stay a named variable: the string_view passed to the library only points into these
        // bytes.
        const QByteArray utf8 = text.toUtf8();
        std::vector<int> ids;
        check(processor_->Encode(std::string_view(utf8.constData(), std::size_t(utf8.size())), &ids), "encode");
        return ids;
    }

    QStringList encodeToPieces(const QString& text) const override {
        const QByteArray utf8 = text.toUtf8();
        std::vector<std::string> pieces;
        // The type of the output vector picks the library's overload: strings give the pieces,
        // ints in encode() give the ids.
        check(processor_->Encode(std::string_view(utf8.constData(), std::size_t(utf8.size())), &pieces), "encode");
        QStringList out;
        out.reserve(qsizetype(pieces.size()));
        for (const std::string& piece : pieces) out << fromStd(piece);
        return out;
    }

    QString decode(const std::vector<int>& ids) const override {
        // One id outside the vocabulary fails the whole call before anything is decoded.
        for (const int id : ids) checkId(id);
        std::string text;
        check(processor_->Decode(ids, &text), "decode");
        return fromStd(text);
    }

    // Known pieces gather in `run` and are decoded together; an unknown piece first flushes the
    // run, then is added by hand. With "▁foo" unknown, "▁Hello", "▁foo", "!" gives "Hello", then "
    // foo", then "!", so "Hello foo!".
    QString decodePieces(const QStringList& pieces) const override {
        // The library writes a piece it does not know as it stands, markers
        // and all; such a piece is written here as its text, and the runs of
        // known pieces around it keep the space their first marker stands for.
        QString out;
        std::vector<std::string> run;
        bool runStartsWord = false;
        const auto flush = [&] {
            if (run.empty()) return;
            std::string text;
            check(processor_->Decode(run, &text), "decode");
            // Decoding a run on its own loses the space of its first marker, so it is put back,
            // except at the start of the output or when the run decodes to nothing.
            if (!out.isEmpty() && runStartsWord && !text.empty()) out += QLatin1Char(' ');
            out += fromStd(text);
            run.clear();
        };
        for (const QString& piece : pieces) {
            if (id(piece)) {
                // Only the first piece of a run decides this; markers further in are turned into
                // spaces by the library.
                if (run.empty()) runStartsWord = piece.startsWith(kWordStart);
                run.push_back(piece.toStdString());
                continue;
            }
            flush();
            QString text = piece;
            text.replace(kWordStart, QLatin1Char(' '));
            // At the very start the marker gives no space, to match what the library does with a
            // first known piece.
            if (out.isEmpty() && text.startsWith(QLatin1Char(' '))) text.remove(0, 1);
            out += text;
        }
        flush();
        return out;
    }

    QString piece(int id) const override {
        checkId(id);
        return fromStd(processor_->IdToPiece(id));
    }

    std::optional<int> id(const QString& piece) const override {
        const std::string raw = piece.toStdString();
        const int found = processor_->PieceToId(raw);
        // Unknown pieces map to the unknown id; only the unknown piece itself is that id.
        if (found < 0 || found >= pieceCount()) return std::nullopt;
        // If id 0 is the unknown piece "<unk>", looking up "xyz" also finds 0, but the spelling
        // differs and the result is none; looking up "<unk>" itself returns 0. decodePieces()
        // relies on this to tell known pieces from unknown ones.
        if (processor_->IsUnknown(found) && processor_->IdToPiece(found) != raw) return std::nullopt;
        return found;
    }

    // Symbols that the model was given by its trainer have no test of their own here and come out
    // as normal, so a caller that must tell them apart needs another check, such as encoding the
    // piece.
    PieceKind kind(int id) const override {
        checkId(id);
        if (processor_->IsUnknown(id)) return PieceKind::unknown;
        if (processor_->IsControl(id)) return PieceKind::control;
        if (processor_->IsByte(id)) return PieceKind::byte;
        if (processor_->IsUnused(id)) return PieceKind::unused;
        return PieceKind::normal;
    }

    std::optional<int> unknownId() const override { return reserved(processor_->unk_id()); }
    std::optional<int> beginOfSentenceId() const override { return reserved(processor_->bos_id()); }
    std::optional<int> endOfSentenceId() const override { return reserved(processor_->eos_id()); }
    std::optional<int> paddingId() const override { return reserved(processor_->pad_id()); }

private:
    // The library reports a reserved token that the model lacks as -1, which becomes none here.
    std::optional<int> reserved(int id) const {
        if (id < 0 || id >= pieceCount()) return std::nullopt;
        return id;
    }

    // Valid ids run from 0 to pieceCount() - 1, so with 100 pieces 99 passes and 100 throws.
    void checkId(int id) const {
        if (id < 0 || id >= pieceCount())
            throw SentencePieceError(QStringLiteral("the id %1 is not in the vocabulary of the SentencePiece model %2 "
                                                    "(ids 0 to %3)")
                                         .arg(id)
                                         .arg(path_)
                                         .arg(pieceCount() - 1));
    }

    // `what` is a verb that completes "could not ..." in the message.
    void check(const sentencepiece::util::Status& status, const char* what) const {
        if (!status.ok())
            throw SentencePieceError(QStringLiteral("the SentencePiece model %1 could not %2: %3")
                                         .arg(path_, QLatin1String(what), QString::fromUtf8(status.error_message())));
    }

    QString path_;
    // Constness does not reach through the pointer: a const member could still call something that
    // changes the processor, and the compiler would not object. Sharing between threads depends on
    // calling only its const members.
    std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace

std::shared_ptr<const SentencePieceTokenizer> SentencePieceTokenizer::load(const QString& path) {
    const QFileInfo info(path);
    // isFile() is also false for a directory, which therefore gets this same message.
    if (path.isEmpty() || !info.isFile())
        throw SentencePieceError(QStringLiteral("the SentencePiece model \"%1\" does not exist").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SentencePieceError(
            QStringLiteral("the SentencePiece model %1 cannot be read: %2").arg(path, file.errorString()));
    // Read here, so that the file's errors are the system's and not the library's.
    const QByteArray serialized = file.readAll();
    // readAll() has no failure result of its own, so the error state is checked before the size;
    // otherwise a failed read could be reported as an empty file.
    if (file.error() != QFileDevice::NoError)
        throw SentencePieceError(
            QStringLiteral("the SentencePiece model %1 cannot be read: %2").arg(path, file.errorString()));
    if (serialized.isEmpty())
        throw SentencePieceError(QStringLiteral("the SentencePiece model %1 is empty").arg(path));

    auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const sentencepiece::util::Status status =
        processor->LoadFromSerializedProto(std::string_view(serialized.constData(), std::size_t(serialized.size())));
    if (!status.ok())
        throw SentencePieceError(QStringLiteral("%1 is not a SentencePiece model: %2")
                                     .arg(path, QString::fromUtf8(status.error_message())));
    // From here on pieceCount() is at least 1, so the range named in checkId()'s message is never
    // empty.
    if (processor->GetPieceSize() <= 0)
        throw SentencePieceError(QStringLiteral("the SentencePiece model %1 has no pieces").arg(path));
    // The absolute path is fixed now, so modelPath() and the error messages still name the right
    // file if the working directory changes later.
    return std::make_shared<LibraryTokenizer>(info.absoluteFilePath(), std::move(processor));
}
