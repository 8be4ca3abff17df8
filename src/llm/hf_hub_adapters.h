#pragma once

#include "ml/gemma/language_model.h"
#include "ml/text_tokenizer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class ModelHubDownloader;

// The local model engine's two adapters to the model hub and the tokenizers,
// and the tokenizer interface the engine works with. Private to the engine,
// which makes fresh ones for every load.

// How far a download is: the fraction done and the bytes behind it.
struct HubProgress {
    double fractionCompleted = 0.0;
    qint64 completedUnitCount = 0;
    qint64 totalUnitCount = 0;
};

// Fetches a repository of the model hub into the engine's share of the
// model cache (~/.cache/murmela/mlx, repositories under "models" at their
// id as a relative path) through the program's verified downloader
// (staging, resume, per-file checks, no token sent, progress).
//
// The revision is always a commit: a request without one takes the commit
// "main" names, looked up once through the hub when the repository is first
// fetched and kept in the file ".murmela-revision" beside the download (in
// the staging folder while it runs, then in the finished folder with the
// completion marker), so that a resume or a later fetch takes the same
// commit (ModelHubDownloader::pinRevision). The use-latest flag changes nothing.
//
// Main thread only; the object must outlive its download.
class HFHubDownloader {
public:
    using Progress = std::function<void(const HubProgress&)>;

    HFHubDownloader();
    ~HFHubDownloader();

    // The download base: ~/.cache/murmela/mlx.
    static QString downloadBase();
    // Where a repository lands: <download base>/models/<repository>.
    static QString repositoryFolder(const QString& repository);
    // The commit kept for a repository's folder (finished or staged), or none.
    static std::optional<QString> keptRevision(const QString& repository);
    // Whether a file name (relative to the repository root) matches one of
    // the patterns ("*" any characters, "?" one, "[...]" a set).
    static bool matchesPatterns(const QString& path, const QStringList& patterns);

    // Downloads the repository's files that match `patterns` at the
    // revision (see above) and returns the local folder. Throws
    // ModelHubDownloadError (cancelled after cancel()).
    QCoro::Task<QString> download(QString repository, std::optional<QString> revision, QStringList patterns,
                                  bool useLatest, Progress progress);
    // Stops the running download (or revision lookup).
    void cancel();

private:
    std::unique_ptr<ModelHubDownloader> downloader_;
    QString destination_;
    bool cancelled_ = false;
};

// The engine's tokenizer interface over a tokenizer of the platform's
// tokenizer package: each operation is the upstream's, unchanged; applying
// the chat template builds the prompt from the model family's turn markers.
// Immutable; any thread.
class HFTokenizerAdapter {
public:
    HFTokenizerAdapter(std::shared_ptr<const TextTokenizer> upstream, std::optional<ChatTurnMarkers> markers);

    std::vector<int> encode(const QString& text, bool addSpecialTokens) const;
    QString decode(const std::vector<int>& ids, bool skipSpecialTokens) const;
    std::optional<int> convertTokenToId(const QString& token) const;
    std::optional<QString> convertIdToToken(int id) const;
    std::optional<QString> bosToken() const;
    std::optional<QString> eosToken() const;
    std::optional<QString> unknownToken() const;
    // The prompt of the messages. Throws LanguageModelError when the model
    // family has no turn markers or the tokenizer lacks one.
    std::vector<int> applyChatTemplate(const QList<ChatMessage>& messages) const;

    const TextTokenizer& upstream() const { return *upstream_; }

private:
    std::shared_ptr<const TextTokenizer> upstream_;
    std::optional<ChatTurnMarkers> markers_;
};

// Loads the tokenizer of a local model folder: its SentencePiece model
// "tokenizer.model" where it has one, else "tokenizer.json" (with
// "tokenizer_config.json"); with the turn markers of the family config.json
// names. Blocks; any thread. Throws LanguageModelError.
class HFTokenizerLoader {
public:
    static std::shared_ptr<HFTokenizerAdapter> load(const QString& folder);
};
