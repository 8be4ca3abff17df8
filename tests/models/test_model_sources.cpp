// What each model manager downloads: the hub repository, the revision, the
// precision and the files, as the managers give them. A change here changes
// what users' machines fetch (and whether a model already in the cache still
// counts as complete), so every value is spelled out.

#include "engines/ctc_model_download_manager.h"
#include "engines/model_download_manager.h"
#include "engines/whisper_model_manager.h"
#include "llm/mlx_llm_engine.h"
#include "llm/semantic_similarity_service.h"
#include "llm/translation_models.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {


// Builds the expected side of the list checks. Lists compare equal only with the same entries in
// the same order, so each check built on this also fixes the order in which a manager names its
// files.
QStringList list(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* text : texts) out << u(text);
    return out;
}

}  // namespace

TEST(ModelSources, ParakeetModelsComeFromTheirExports) {
    EXPECT_EQ(ModelDownloadManager::kRepository, u("istupakov/parakeet-tdt-0.6b-v3-onnx"));
    EXPECT_EQ(ModelDownloadManager::kRevision, u("main"));
    EXPECT_EQ(ModelDownloadManager::kModelFolderName, u("parakeet-tdt-0.6b-v3"));
    // Compared as a whole list: a file added, dropped or moved fails here, not just a renamed one.
    EXPECT_EQ(ModelDownloadManager::requiredFiles(),
              list({"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt", "config.json"}));

    EXPECT_EQ(CtcModelDownloadManager::kRepository, u("istupakov/parakeet-ctc-0.6b-onnx"));
    EXPECT_EQ(CtcModelDownloadManager::kRevision, u("main"));
    EXPECT_EQ(CtcModelDownloadManager::kModelFolderName, u("parakeet-ctc-0.6b"));
    // The quantized and the full-precision graph each have their own constant here, so both names
    // are held, whichever of the two a download picks.
    EXPECT_EQ(CtcModelDownloadManager::kQuantizedModelFileName, u("model.int8.onnx"));
    EXPECT_EQ(CtcModelDownloadManager::kModelFileName, u("model.onnx"));
    EXPECT_EQ(CtcModelDownloadManager::kVocabularyFileName, u("vocab.txt"));
    EXPECT_EQ(CtcModelDownloadManager::kConfigurationFileName, u("config.json"));
}

TEST(ModelSources, WhisperVariantsComeFromTheirExports) {
    // The encoder and decoder names are written out instead of being put together from the suffix.
    // That way the joining done by encoderFile() and decoderFile() is itself under test:
    // "_quantized" goes before ".onnx", and in the decoder's name after "_merged".
    struct Case {
        WhisperModelVariant variant;
        const char* repository;
        // Empty for tiny and base, whose files then carry no precision in their names.
        const char* suffix;
        const char* encoder;
        const char* decoder;
    };
    // The rows are matched to the published exports by index, so their order counts: a new variant
    // has to go into the same place here as in the manager's list.
    const std::vector<Case> cases = {
        {WhisperModelVariant::tiny, "onnx-community/whisper-tiny", "", "onnx/encoder_model.onnx",
         "onnx/decoder_model_merged.onnx"},
        {WhisperModelVariant::base, "onnx-community/whisper-base", "", "onnx/encoder_model.onnx",
         "onnx/decoder_model_merged.onnx"},
        {WhisperModelVariant::small, "onnx-community/whisper-small", "_quantized", "onnx/encoder_model_quantized.onnx",
         "onnx/decoder_model_merged_quantized.onnx"},
        {WhisperModelVariant::medium, "Xenova/whisper-medium", "_quantized", "onnx/encoder_model_quantized.onnx",
         "onnx/decoder_model_merged_quantized.onnx"},
        {WhisperModelVariant::distilLargeV3, "distil-whisper/distil-large-v3", "_quantized",
         "onnx/encoder_model_quantized.onnx", "onnx/decoder_model_merged_quantized.onnx"},
        {WhisperModelVariant::largeV3, "Xenova/whisper-large-v3", "_quantized", "onnx/encoder_model_quantized.onnx",
         "onnx/decoder_model_merged_quantized.onnx"},
    };
    const QList<WhisperModelExport>& exports = WhisperModelManager::publishedExports();
    // Fatal on purpose: the loop indexes the exports with the row number, and at() must not be
    // given an index past the end.
    ASSERT_EQ(exports.size(), qsizetype(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.repository);
        const WhisperModelExport& model = exports.at(qsizetype(i));
        // Compares the whole struct, so a field that differs in any way is caught. The parentheses
        // around the braces are needed because the preprocessor would otherwise split the macro's
        // arguments at the commas.
        EXPECT_EQ(model, (WhisperModelExport{c.variant, u(c.repository), u("main"), u(c.suffix), QString()}));
        EXPECT_TRUE(model.isAvailable());
        EXPECT_EQ(model.encoderFile(), u(c.encoder));
        EXPECT_EQ(model.decoderFile(), u(c.decoder));
        // The lookup by raw value has to lead back to the entry listed for that variant. A raw
        // value that changed or was shared by two variants would show up here.
        EXPECT_EQ(WhisperModelManager::publishedExport(rawValue(c.variant)), model);
    }
    // Asked for without a variant, so this one list serves all the exports above and is checked
    // once, after the loop.
    EXPECT_EQ(WhisperModelManager::supportFiles(),
              list({"vocab.json", "added_tokens.json", "merges.txt", "config.json", "generation_config.json"}));
}

TEST(ModelSources, TranslationPairsComeFromTheMarianExports) {
    // The pair is a column of its own because it can't be derived from source and target: en to
    // zh-Hans and en to zh-Hant both use "en-zh", and zh-Hans to en uses "zh-en".
    struct Case {
        const char* source;
        const char* target;
        const char* pair;  // the repository's "Xenova/opus-mt-<pair>"
        // Set in three rows only. For the two Chinese scripts it is what separates two models that
        // share one repository; elsewhere it is empty.
        const char* token;
    };
    // The order must match supportedModels(), as rows are compared by index. Directions are listed
    // one by one because not every pair has its reverse: en to da, en to ro and it to fr stand
    // alone, and ja, ko, th, tr and pl are only translated into English.
    const std::vector<Case> cases = {
        {"en", "fr", "en-fr", ""},      {"fr", "en", "fr-en", ""},      {"en", "de", "en-de", ""},
        {"de", "en", "de-en", ""},      {"en", "es", "en-es", ""},      {"es", "en", "es-en", ""},
        {"en", "it", "en-it", ""},      {"it", "en", "it-en", ""},      {"en", "nl", "en-nl", ""},
        {"nl", "en", "nl-en", ""},      {"en", "ru", "en-ru", ""},      {"ru", "en", "ru-en", ""},
        {"en", "uk", "en-uk", ""},      {"uk", "en", "uk-en", ""},      {"en", "zh-Hans", "en-zh", ">>cmn_Hans<<"},
        {"en", "zh-Hant", "en-zh", ">>cmn_Hant<<"},                     {"zh-Hans", "en", "zh-en", ""},
        {"zh-Hant", "en", "zh-en", ""}, {"en", "ar", "en-ar", ">>ara<<"}, {"ar", "en", "ar-en", ""},
        {"en", "hi", "en-hi", ""},      {"hi", "en", "hi-en", ""},      {"en", "vi", "en-vi", ""},
        {"vi", "en", "vi-en", ""},      {"en", "cs", "en-cs", ""},      {"cs", "en", "cs-en", ""},
        {"en", "da", "en-da", ""},      {"en", "fi", "en-fi", ""},      {"fi", "en", "fi-en", ""},
        {"en", "sv", "en-sv", ""},      {"sv", "en", "sv-en", ""},      {"en", "id", "en-id", ""},
        {"id", "en", "id-en", ""},      {"en", "ro", "en-ro", ""},      {"ja", "en", "ja-en", ""},
        {"ko", "en", "ko-en", ""},      {"th", "en", "th-en", ""},      {"tr", "en", "tr-en", ""},
        {"pl", "en", "pl-en", ""},      {"fr", "de", "fr-de", ""},      {"de", "fr", "de-fr", ""},
        {"fr", "es", "fr-es", ""},      {"es", "fr", "es-fr", ""},      {"de", "es", "de-es", ""},
        {"es", "de", "es-de", ""},      {"es", "it", "es-it", ""},      {"it", "es", "it-es", ""},
        {"it", "fr", "it-fr", ""},      {"ru", "uk", "ru-uk", ""},      {"uk", "ru", "uk-ru", ""},
    };
    const QList<TranslationModel>& models = TranslationModels::supportedModels();
    // Stops the test before the loop if the counts differ, since models.at() below relies on equal
    // lengths.
    ASSERT_EQ(models.size(), qsizetype(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The trace names the direction, not the repository, because two rows can share a
        // repository. The std::string comes first since two plain char pointers can't be added.
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        const TranslationModel& model = models.at(qsizetype(i));
        // For en to zh-Hant this expects the repository "Xenova/opus-mt-en-zh", revision "main",
        // precision "_quantized" and token ">>cmn_Hant<<".
        EXPECT_EQ(model, (TranslationModel{u(c.source), u(c.target), u("Xenova/opus-mt-") + u(c.pair), u("main"),
                                           u("_quantized"), u(c.token)}));
        // hubExport() turns a table entry into what is fetched. The file lists are the same for
        // every row, so they are literals rather than columns of the table.
        const HubModelExport hub = model.hubExport();
        EXPECT_EQ(hub.repository, model.repository);
        EXPECT_EQ(hub.revision, u("main"));
        // Required and optional files are held apart: moving a name from one list to the other
        // fails the test even though the same files would be named overall.
        EXPECT_EQ(hub.requiredFiles, list({"config.json", "vocab.json", "source.spm", "target.spm"}));
        EXPECT_EQ(hub.optionalFiles, list({"generation_config.json", "tokenizer_config.json"}));
        EXPECT_EQ(hub.modelFiles, list({"onnx/encoder_model_quantized.onnx", "onnx/decoder_model_merged_quantized.onnx"}));
    }
    // A model of another table keeps its own repository, revision and precision.
    const TranslationModel full{u("en"), u("fr"), u("local/opus"), u("0123"), QString(), QString()};
    // The rows above all use "main" and "_quantized", so a hubExport() with those values built in
    // would pass the loop. This entry, with another revision and an empty precision, would expose
    // it: its file names must come out without a suffix.
    const HubModelExport hub = full.hubExport();
    EXPECT_EQ(hub.repository, u("local/opus"));
    EXPECT_EQ(hub.revision, u("0123"));
    EXPECT_EQ(hub.modelFiles, list({"onnx/encoder_model.onnx", "onnx/decoder_model_merged.onnx"}));
}

TEST(ModelSources, TheEmbeddingAndLanguageModelsComeFromTheirExports) {
    // The constant and the export are each compared with the literal, so neither can change while
    // the other stays behind.
    EXPECT_EQ(SemanticSimilarityService::kEmbeddingRepository, u("Xenova/paraphrase-multilingual-MiniLM-L12-v2"));
    const HubModelExport embedding = SemanticSimilarityService::embeddingExport();
    EXPECT_EQ(embedding.repository, u("Xenova/paraphrase-multilingual-MiniLM-L12-v2"));
    EXPECT_EQ(embedding.revision, u("main"));
    EXPECT_EQ(embedding.requiredFiles, list({"config.json", "tokenizer.json"}));
    EXPECT_EQ(embedding.optionalFiles, list({"tokenizer_config.json"}));
    // A single graph, unlike the encoder and decoder pairs of the other ONNX exports in these
    // tests.
    EXPECT_EQ(embedding.modelFiles, list({"onnx/model_quantized.onnx"}));

    struct Case {
        MLXModelChoice choice;
        const char* repository;
    };
    // Each element names its type because a range-for can't deduce one from nested bare braces.
    // The list itself lives until the loop ends, so the reference stays valid.
    for (const Case& c : {Case{MLXModelChoice::gemma4_e2b, "onnx-community/gemma-4-E2B-it-ONNX"},
                          Case{MLXModelChoice::gemma4_e4b, "onnx-community/gemma-4-E4B-it-ONNX"}}) {
        SCOPED_TRACE(c.repository);
        const MLXLLMEngine::ModelConfiguration configuration = MLXLLMEngine::modelConfiguration(c.choice);
        EXPECT_EQ(configuration.identifier, u(c.repository));
        // No revision: the commit "main" names at the first download is kept.
        EXPECT_EQ(configuration.revision, std::nullopt);
        // A set comparison: exactly this one token, so an additional one fails as well.
        EXPECT_EQ(configuration.extraEOSTokens, QSet<QString>{u("<turn|>")});
    }
    // These are patterns rather than plain names. The star after "onnx_data" takes in the weights
    // file and any continuation such as "onnx_data_1", while "q4" in the names keeps the graphs of
    // other precisions out of the download.
    EXPECT_EQ(MLXLLMEngine::downloadPatterns(),
              list({"*.json", "*.jinja", "tokenizer.model", "onnx/embed_tokens_q4.onnx", "onnx/embed_tokens_q4.onnx_data*",
                    "onnx/decoder_model_merged_q4.onnx", "onnx/decoder_model_merged_q4.onnx_data*"}));
    // The sizes are text, so the format counts too: "5" would not equal "5.0".
    EXPECT_EQ(downloadSizeGB(MLXModelChoice::gemma4_e2b), u("3.4"));
    EXPECT_EQ(downloadSizeGB(MLXModelChoice::gemma4_e4b), u("5.0"));
}
