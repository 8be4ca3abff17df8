/*
 * Brings a hub repository into a local folder and opens the tokenizer found in such a folder. A
 * download checks the repository name, settles on a commit, returns early if the folder is already
 * complete there, and otherwise lists the files, filters them by pattern and fetches the rest. The
 * destination and the downloader are kept as members so that a cancel can reach a running
 * transfer, while a flag stops the steps in between. The loader picks a tokenizer format and the
 * chat markers from the folder, then wraps both in an adapter that forwards to the tokenizer and
 * needs the markers only for chat prompts.
 */
#include "llm/hf_hub_adapters.h"

#include "base/murmela_cache_manager.h"
#include "ml/gemma/json_bpe_tokenizer.h"
#include "ml/sentencepiece_text_tokenizer.h"
#include "models/model_hub_downloader.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// fnmatch-style: "*" any run of characters (slashes included), "?" one, "[...]" a set.
QRegularExpression patternExpression(const QString& pattern) {
    // The anchors make a pattern cover the whole path. "*.json" becomes "^.*\.json$", which
    // matches "config.json" and "sub/config.json" but not "config.json.bak".
    QString expression = QStringLiteral("^");
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('*')) {
            expression += QStringLiteral(".*");
        } else if (c == QLatin1Char('?')) {
            expression += QLatin1Char('.');
        } else if (c == QLatin1Char('[')) {
            const qsizetype end = pattern.indexOf(QLatin1Char(']'), i + 1);
            // A "[" that is never closed stands for itself, instead of producing an invalid
            // expression.
            if (end < 0) {
                expression += QStringLiteral("\\[");
                continue;
            }
            QString set = pattern.mid(i + 1, end - i - 1);
            // A leading "!" negates in fnmatch but "^" does in a regular expression, so "[!a-c]"
            // becomes "[^a-c]". Backslashes are doubled to keep them literal inside the set.
            if (set.startsWith(QLatin1Char('!'))) set[0] = QLatin1Char('^');
            expression += QLatin1Char('[') + set.replace(QStringLiteral("\\"), QStringLiteral("\\\\")) + QLatin1Char(']');
            // Leaves the index on the closing bracket; the loop's own step then moves past it.
            i = end;
        } else {
            expression += QRegularExpression::escape(QString(c));
        }
    }
    return QRegularExpression(expression + QLatin1Char('$'));
}

}  // namespace

// MARK: - HFHubDownloader

HFHubDownloader::HFHubDownloader() = default;
HFHubDownloader::~HFHubDownloader() = default;

QString HFHubDownloader::downloadBase() { return MurmelaCacheManager::shared().mlxDirectory(); }

// The slash in the repository name gives two folder levels, as in "models/owner/name" under the
// download base. Lookup and download both build the path here, so they agree on the place.
QString HFHubDownloader::repositoryFolder(const QString& repository) {
    return downloadBase() + QStringLiteral("/models/") + repository;
}

std::optional<QString> HFHubDownloader::keptRevision(const QString& repository) {
    return ModelHubDownloader::keptRevision(repositoryFolder(repository), repository);
}

// One matching pattern is enough. An empty list matches nothing, so a download without patterns
// ends in the empty-listing error.
bool HFHubDownloader::matchesPatterns(const QString& path, const QStringList& patterns) {
    for (const QString& pattern : patterns) {
        if (patternExpression(pattern).match(path).hasMatch()) return true;
    }
    return false;
}

// The flag is set even when no transfer exists yet, and download does not clear it, so a cancel
// that comes first still takes effect at the next check.
void HFHubDownloader::cancel() {
    cancelled_ = true;
    if (downloader_ && !destination_.isEmpty()) downloader_->cancel(destination_);
}

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// strings could be gone when it resumes.
QCoro::Task<QString> HFHubDownloader::download(QString repository, std::optional<QString> revision, QStringList patterns,
                                               bool /*useLatest*/, Progress progress) {
    // Exactly one slash is required: "owner/name" passes, "name" and "a/b/c" throw. This has to
    // precede the next step, which turns the name into a path.
    if (!ModelHubDownloader::isSafeRelativePath(repository) || repository.count(QLatin1Char('/')) != 1)
        throw ModelHubDownloadError(DownloadFailure::invalidDestination, repository);
    destination_ = repositoryFolder(repository);
    downloader_ = std::make_unique<ModelHubDownloader>();

    QString commit;
    if (revision && !revision->isEmpty() && !ModelHubDownloader::isCommit(*revision)) {
        commit = *revision;  // a revision named by the caller is fetched as it is
    } else {
        // Reached when no revision is given, which asks for "main", or when isCommit accepts the
        // given one.
        QCoro::Task<QString> pin =
            downloader_->pinRevision(repository, revision.value_or(QStringLiteral("main")), destination_);
        QString pinned = co_await pin;
        commit = pinned;
    }
    // A cancel during the wait is only noticed once the coroutine resumes, so the flag is read
    // again after it.
    if (cancelled_) throw ModelHubDownloadError(DownloadFailure::cancelled);
    // A folder finished at that commit needs no hub: it loads offline.
    if (ModelHubDownloader::isComplete(destination_, repository, commit)) {
        // Both byte counts are zero because no listing was made; the fraction alone says the work
        // is done.
        if (progress) progress(HubProgress{1.0, 0, 0});
        co_return destination_;
    }

    QCoro::Task<QList<ModelHubFile>> listing = downloader_->listFiles(repository, commit);
    const QList<ModelHubFile> listed = co_await listing;
    if (cancelled_) throw ModelHubDownloadError(DownloadFailure::cancelled);
    QList<ModelHubFile> chosen;
    qint64 total = 0;
    for (const ModelHubFile& file : listed) {
        // The downloader's own revision file name is left out even when a broad pattern such as
        // "*" would match it.
        if (file.path == ModelHubDownloader::revisionFileName || !matchesPatterns(file.path, patterns)) continue;
        chosen << file;
        total += file.size;
    }
    if (chosen.isEmpty())
        throw ModelHubDownloadError(DownloadFailure::emptyListing,
                                    QStringLiteral("no file of %1 at %2 matches %3").arg(repository, commit, patterns.join(QStringLiteral(", "))));
    ModelHubDownloader::Request request;
    request.repository = repository;
    request.revision = commit;
    request.destination = destination_;
    request.files = chosen;
    // Bytes are estimated from the fraction, not counted: 0.25 of 2000000 reports 500000. The
    // callback and total are captured by value because the lambda moves away with the request.
    request.progress = [progress, total](double fraction) {
        if (progress) progress(HubProgress{fraction, qint64(double(total) * fraction), total});
    };
    QCoro::Task<QString> fetch = downloader_->download(std::move(request));
    QString folder = co_await fetch;
    co_return folder;
}

// MARK: - Tokenizer

HFTokenizerAdapter::HFTokenizerAdapter(std::shared_ptr<const TextTokenizer> upstream, std::optional<ChatTurnMarkers> markers)
    : upstream_(std::move(upstream)), markers_(std::move(markers)) {}

std::vector<int> HFTokenizerAdapter::encode(const QString& text, bool addSpecialTokens) const {
    return upstream_->encode(text, addSpecialTokens);
}
QString HFTokenizerAdapter::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    return upstream_->decode(ids, skipSpecialTokens);
}
std::optional<int> HFTokenizerAdapter::convertTokenToId(const QString& token) const { return upstream_->tokenId(token); }
std::optional<QString> HFTokenizerAdapter::convertIdToToken(int id) const { return upstream_->token(id); }
std::optional<QString> HFTokenizerAdapter::bosToken() const { return upstream_->beginOfSequenceToken(); }
std::optional<QString> HFTokenizerAdapter::eosToken() const { return upstream_->endOfSequenceToken(); }
std::optional<QString> HFTokenizerAdapter::unknownToken() const { return upstream_->unknownToken(); }

std::vector<int> HFTokenizerAdapter::applyChatTemplate(const QList<ChatMessage>& messages) const {
    // Missing markers fail only here; encoding and decoding still work without them.
    if (!markers_)
        throw LanguageModelError(LanguageModelError::Kind::invalidModel,
                                 QStringLiteral("the model's family has no chat format this program knows"));
    return chatPromptTokens(*markers_, *upstream_, messages);
}

std::shared_ptr<HFTokenizerAdapter> HFTokenizerLoader::load(const QString& folder) {
    // The repository's SentencePiece model where it has one, else tokenizer.json.
    std::shared_ptr<const TextTokenizer> tokenizer;
    if (QFileInfo::exists(QDir(folder).filePath(QStringLiteral("tokenizer.model"))))
        tokenizer = SentencePieceTextTokenizer::load(folder);
    else
        tokenizer = JsonBpeTokenizer::load(folder);
    const LanguageModelConfig config = LanguageModelConfig::read(folder);
    // The inner model type is tried before the outer one. If neither is known, loading still
    // succeeds and the error waits until a chat prompt is built.
    std::optional<ChatTurnMarkers> markers = chatTurnMarkers(config.modelType);
    if (!markers) markers = chatTurnMarkers(config.outerModelType);
    return std::make_shared<HFTokenizerAdapter>(std::move(tokenizer), std::move(markers));
}
