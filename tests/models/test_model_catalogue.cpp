// The catalogue of downloadable models: every entry names a repository and
// the files a download takes, each a safe path below the model folder; the
// lookups find every Whisper variant and the single models; and the sizes
// the screens show.

#include "core/l10n.h"
#include "models/model_catalogue.h"
#include "models/model_hub_downloader.h"
#include "support/test_support.h"

#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace {


}  // namespace

TEST(ModelCatalogue, EveryEntryNamesItsRepositoryAndFiles) {
    QSet<QString> seen;
    for (const CatalogueModel& model : ModelCatalogue::models()) {
        const QString key = QString::number(int(model.family)) + QLatin1Char(':') + model.name;
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(model.name.isEmpty());
        EXPECT_FALSE(seen.contains(key)) << "listed twice";
        seen.insert(key);
        // "owner/name", as the hub's URLs and the cache folders take it.
        EXPECT_TRUE(ModelHubDownloader::isSafeRelativePath(model.repository)) << model.repository.toStdString();
        EXPECT_EQ(model.repository.count(QLatin1Char('/')), 1) << model.repository.toStdString();
        if (model.family == ModelFamily::languageModel) {
            // Fetched by pattern at the commit "main" names at the first download.
            EXPECT_TRUE(model.revision.isEmpty());
            EXPECT_FALSE(model.filePatterns.isEmpty());
            EXPECT_TRUE(model.requiredFiles.isEmpty() && model.modelFiles.isEmpty());
        } else {
            EXPECT_TRUE(model.revision == QLatin1String("main") || ModelHubDownloader::isCommit(model.revision))
                << model.revision.toStdString();
            EXPECT_FALSE(model.modelFiles.isEmpty());
            EXPECT_FALSE(model.requiredFiles.isEmpty());
            EXPECT_TRUE(model.filePatterns.isEmpty());
        }
        const QStringList files = model.requiredFiles + model.optionalFiles + model.modelFiles;
        EXPECT_EQ(QSet<QString>(files.begin(), files.end()).size(), files.size()) << "a file listed twice";
        for (const QString& file : files + model.filePatterns) {
            EXPECT_TRUE(ModelHubDownloader::isSafeRelativePath(file)) << file.toStdString();
            EXPECT_NE(file, ModelHubDownloader::completionMarkerName);
            EXPECT_NE(file, ModelHubDownloader::revisionFileName);
        }
        // The export of an entry is the entry's.
        const HubModelExport hub = model.hubExport();
        EXPECT_EQ(hub.repository, model.repository);
        EXPECT_EQ(hub.revision, model.revision);
        EXPECT_EQ(hub.requiredFiles + hub.optionalFiles + hub.modelFiles, files);
    }
}

TEST(ModelCatalogue, TheQwen3ModelIsItsSixPinnedFilesWithTheirSums) {
    const CatalogueModel& qwen3 = ModelCatalogue::qwen3Speech();
    EXPECT_EQ(qwen3.family, ModelFamily::qwen3Speech);
    EXPECT_TRUE(ModelHubDownloader::isCommit(qwen3.revision));
    ASSERT_EQ(qwen3.pinnedFiles.size(), 6);
    qint64 total = 0;
    QStringList paths;
    for (const ModelHubFile& file : qwen3.pinnedFiles) {
        total += file.size;
        paths << file.path;
        EXPECT_EQ(file.sha256.size(), 64) << file.path.toStdString();
        EXPECT_EQ(file.sha256, file.sha256.toLower()) << file.path.toStdString();
    }
    EXPECT_EQ(total, 987015347);
    QStringList listed = qwen3.requiredFiles + qwen3.modelFiles;
    listed.sort();
    paths.sort();
    EXPECT_EQ(paths, listed) << "the graphs as its models, the tokenizer's files as required";
    EXPECT_EQ(qwen3.sizeLabel(), u("~987 MB"));
}

TEST(ModelCatalogue, LookupsFindEachFamilysModels) {
    for (const ModelFamily family :
         {ModelFamily::parakeetSpeech, ModelFamily::parakeetVocabulary, ModelFamily::sentenceEmbedding}) {
        EXPECT_EQ(ModelCatalogue::models(family).size(), 1) << int(family);
    }
    EXPECT_EQ(ModelCatalogue::parakeetSpeech(), ModelCatalogue::models(ModelFamily::parakeetSpeech).first());
    EXPECT_EQ(ModelCatalogue::parakeetVocabulary(), ModelCatalogue::models(ModelFamily::parakeetVocabulary).first());
    EXPECT_EQ(ModelCatalogue::sentenceEmbedding(), ModelCatalogue::models(ModelFamily::sentenceEmbedding).first());
    // Parakeet's managers name the TDT model's two models and its two
    // other files, the CTC model's two alternatives, its vocabulary and
    // its optional settings.
    EXPECT_EQ(ModelCatalogue::parakeetSpeech().modelFiles.size(), 2);
    EXPECT_EQ(ModelCatalogue::parakeetSpeech().requiredFiles.size(), 2);
    EXPECT_EQ(ModelCatalogue::parakeetVocabulary().modelFiles.size(), 2);
    EXPECT_EQ(ModelCatalogue::parakeetVocabulary().requiredFiles.size(), 1);
    EXPECT_EQ(ModelCatalogue::parakeetVocabulary().optionalFiles.size(), 1);

    // Every Whisper variant, in variant order, with the support files and
    // the model pair of its precision.
    QStringList names;
    for (const WhisperModelVariant variant : allWhisperModelVariants()) {
        const CatalogueModel& model = ModelCatalogue::whisper(variant);
        SCOPED_TRACE(rawValue(variant).toStdString());
        EXPECT_EQ(model.family, ModelFamily::whisper);
        EXPECT_EQ(model.name, rawValue(variant));
        EXPECT_EQ(ModelCatalogue::find(ModelFamily::whisper, rawValue(variant)), model);
        EXPECT_EQ(model.requiredFiles, ModelCatalogue::whisperSupportFiles());
        EXPECT_EQ(model.modelFiles, (QStringList{ModelCatalogue::encoderFile(model.precision),
                                                 ModelCatalogue::mergedDecoderFile(model.precision)}));
        names << model.name;
    }
    QStringList listed;
    for (const CatalogueModel& model : ModelCatalogue::models(ModelFamily::whisper)) listed << model.name;
    EXPECT_EQ(listed, names);

    // Each translation pair once, named by its languages.
    QSet<QString> pairs;
    for (const CatalogueModel& model : ModelCatalogue::models(ModelFamily::translation)) {
        SCOPED_TRACE(model.name.toStdString());
        EXPECT_NE(model.sourceLanguage, model.targetLanguage);
        EXPECT_EQ(model.name, model.sourceLanguage + QLatin1Char('-') + model.targetLanguage);
        EXPECT_EQ(model.hubExport(), ModelCatalogue::marianExport(model.repository, model.revision, model.precision));
        pairs.insert(model.name);
    }
    EXPECT_EQ(pairs.size(), ModelCatalogue::models(ModelFamily::translation).size());

    EXPECT_EQ(ModelCatalogue::find(ModelFamily::whisper, u("gemma4_e2b")), std::nullopt);
    EXPECT_EQ(ModelCatalogue::find(ModelFamily::languageModel, u("Gemma4_e2b")), std::nullopt);
    EXPECT_EQ(ModelCatalogue::find(ModelFamily::translation, u("en-xx")), std::nullopt);
}

TEST(ModelCatalogue, SizesAreTheOnesShown) {
    struct Case {
        ModelFamily family;
        const char* name;
        const char* label;
        const char* gigabytes;  // where a screen shows the size in gigabytes
    };
    const std::vector<Case> cases = {
        // The files fetched: tiny and base in full precision, the others in 8 bits.
        {ModelFamily::whisper, "tiny", "~150 MB", nullptr},
        {ModelFamily::whisper, "base", "~290 MB", nullptr},
        {ModelFamily::whisper, "small", "~245 MB", nullptr},
        {ModelFamily::whisper, "medium", "~775 MB", nullptr},
        {ModelFamily::whisper, "distil-large-v3", "~760 MB", nullptr},
        {ModelFamily::whisper, "large-v3", "~1.6 GB", "1.6"},
        {ModelFamily::languageModel, "gemma4_e2b", "~3.4 GB", "3.4"},
        {ModelFamily::languageModel, "gemma4_e4b", "~5.0 GB", "5.0"},
        {ModelFamily::parakeetSpeech, "parakeet-tdt-0.6b-v3", "~700 MB", "0.7"},
        {ModelFamily::parakeetVocabulary, "parakeet-ctc-0.6b", "~97 MB", nullptr},
        // Asked for with their size too: a translation pair's 8-bit
        // weights, the embedding model's with its tokenizer.
        {ModelFamily::translation, "en-fr", "~75 MB", nullptr},
        {ModelFamily::translation, "en-zh-Hans", "~75 MB", nullptr},
        {ModelFamily::sentenceEmbedding, "paraphrase-multilingual-MiniLM-L12-v2", "~135 MB", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<CatalogueModel> model = ModelCatalogue::find(c.family, u(c.name));
        ASSERT_TRUE(model);
        EXPECT_EQ(model->sizeLabel(), u(c.label));
        if (c.gigabytes) EXPECT_EQ(model->gigabytes(), u(c.gigabytes));
    }
    for (const WhisperModelVariant variant : allWhisperModelVariants())
        EXPECT_EQ(sizeLabel(variant), ModelCatalogue::whisper(variant).sizeLabel());

    // The switch from megabytes to gigabytes.
    CatalogueModel model;
    for (const auto& [megabytes, label] : std::vector<std::pair<int, const char*>>{
             {0, ""}, {1, "~1 MB"}, {999, "~999 MB"}, {1000, "~1.0 GB"}, {1049, "~1.0 GB"}, {12500, "~12.5 GB"}}) {
        model.approximateMegabytes = megabytes;
        EXPECT_EQ(model.sizeLabel(), u(label)) << megabytes;
    }
}

// The sizes are written the interface language's way: its units and its
// decimal mark, never the other language's beside them.
TEST(ModelCatalogue, SizesAreWrittenInTheUnitsAndDecimalMarkOfTheInterfaceLanguage) {
    struct Case {
        const char* language;
        int megabytes;
        const char* label;
        const char* gigabytes;
    };
    const std::vector<Case> cases = {
        {"en", 245, "~245 MB", "0.2"},  {"en", 1600, "~1.6 GB", "1.6"},  {"en", 3400, "~3.4 GB", "3.4"},
        {"fr", 245, "~245 Mo", "0,2"},  {"fr", 1600, "~1,6 Go", "1,6"},  {"fr", 3400, "~3,4 Go", "3,4"},
        {"fr", 12500, "~12,5 Go", "12,5"},
    };
    CatalogueModel model;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.megabytes));
        L10n::setLanguage(QString::fromLatin1(c.language));
        model.approximateMegabytes = c.megabytes;
        EXPECT_EQ(model.sizeLabel(), u(c.label));
        EXPECT_EQ(model.gigabytes(), u(c.gigabytes));
    }
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(ModelCatalogue::whisper(WhisperModelVariant::small).sizeLabel(), u("~245 Mo"));
    EXPECT_EQ(L10n::megabytes(97), u("97 Mo"));
    EXPECT_EQ(L10n::gigabytes(1.55), u("1,6 Go"));
    L10n::setLanguage(QString());
}
