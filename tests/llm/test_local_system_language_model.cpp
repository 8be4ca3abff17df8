// The system language model of this system, the local Gemma model, over the
// generated Gemma export served by a hub on 127.0.0.1: what it reports
// before and after the model is on disk, its sessions' structured answers
// through the real runtime, its warm-up, and the text service's proofread,
// rewrite and warm-up on it as the system model.

#include "llm/local_system_language_model.h"

#include "llm/flow_log.h"
#include "llm/scripted_language_model.h"
#include "llm/text_processing_service.h"

#include "core/console.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "platform/user_defaults.h"
#include "support/gemma_fixture.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

using TPS = TextProcessingService;
using Result = TPS::ProcessingResult;
using scripted::Outcome;
using scripted::run;

namespace {


bool anyStartsWith(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines)
        if (line.startsWith(prefix)) return true;
    return false;
}

const QString kCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

class LocalSystemModel : public ::testing::Test {
protected:
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        UserDefaults::standard().setBool(u("debugLoggingEnabled"), true);
        ASSERT_TRUE(hub.listening());
        const QDir root(gemma_fixture::modelFolder());
        for (const QString& file : gemma_fixture::modelFiles())
            hub.addFile(file, readFileBytes(root.filePath(file)), file.startsWith(QLatin1String("onnx/")));
        hub.setCommit(kCommit);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    }
    void TearDown() override { SystemLanguageModel::setDefaultModel(nullptr); }

    // The user's download of the model of the settings: on disk, not resident.
    void download() {
        const Outcome<bool> loaded = run(loadThenTrue(engine));
        ASSERT_TRUE(loaded.value) << "the model did not download";
        engine.unload();
        ASSERT_TRUE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    }
    static QCoro::Task<bool> loadThenTrue(MLXLLMEngine& engine) {
        QCoro::Task<> loading = engine.load();
        co_await loading;
        co_return true;
    }

    static QStringList paragraphs(const QJsonObject& content) {
        QStringList list;
        for (const QJsonValue& value : content.value(u("paragraphs")).toArray()) list << value.toString();
        return list;
    }

    hubtest::HubServer hub;
    MLXLLMEngine engine;
    ConsoleCapture console;
};

QCoro::Task<QJsonObject> respond(std::shared_ptr<LanguageModelSession> session, QString prompt,
                                 std::stop_token stop = {}) {
    GenerationOptions options;
    options.sampling = GenerationOptions::Sampling::greedy;
    QCoro::Task<QJsonObject> answering =
        session->respond(prompt, StructuredProofreadOutput::generationSchema(), true, options, stop);
    QJsonObject content = co_await answering;
    co_return content;
}

}  // namespace

// Not on disk, it says what is missing, with the size of the download, and
// answers nothing: it never downloads by itself.
TEST_F(LocalSystemModel, BeforeItsDownloadItNamesTheModelAndItsSizeAndFetchesNothing) {
    LocalSystemLanguageModel model(engine);
    const SystemLanguageModel::Availability availability = model.availability();
    EXPECT_EQ(availability.kind, SystemLanguageModel::Availability::Kind::modelNotReady);
    EXPECT_EQ(availability.description,
              L10n::string(u("textprocessing.unavailable.local_model %1$@ %2$@"), {u("Gemma 4 E2B"), u("3.4")}));
    EXPECT_TRUE(availability.description.contains(u("Gemma 4 E2B"))) << qPrintable(availability.description);
    EXPECT_TRUE(availability.description.contains(u("3.4 GB"))) << qPrintable(availability.description);

    // The larger model of the settings is the one named.
    UserDefaults::standard().setString(u("selectedMLXModel"), u("gemma4_e4b"));
    EXPECT_TRUE(model.availability().description.contains(u("Gemma 4 E4B")));
    EXPECT_TRUE(model.availability().description.contains(u("5.0 GB")));
    UserDefaults::standard().removeObject(u("selectedMLXModel"));

    const std::shared_ptr<LanguageModelSession> session = model.makeSession(u("Proofread."));
    ASSERT_TRUE(session);
    session->prewarm();
    const Outcome<QJsonObject> answer = run(respond(session, u("Say hello")));
    EXPECT_TRUE(answer.threw<LanguageModelGenerationError>());
    EXPECT_TRUE(hub.requests().isEmpty()) << "nothing was fetched";
    EXPECT_FALSE(engine.isDownloaded(MLXModelChoice::gemma4_e2b));
    EXPECT_NE(engine.loadState().kind, MLXLLMEngine::LoadState::Kind::loading);

    // Through the service: the text is kept, and the download is asked for.
    SystemLanguageModel::setDefaultModel(std::make_shared<LocalSystemLanguageModel>(engine));
    EXPECT_EQ(TPS::availability().kind, AppleIntelligenceAvailability::Kind::modelNotReady);
    EXPECT_EQ(TPS::unavailabilityMessage(), availability.description);
    TPS service;
    const QString dictation = QString::fromUtf8(gemma_fixture::kProofreadDictation);
    const Outcome<Result> proofread = run(service.proofread(dictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    EXPECT_TRUE(proofread.threw<TPS::TextProcessingError>());
    EXPECT_TRUE(service.systemModelNeedsDownload());
    const Outcome<bool> warmed = run(service.prewarm(u("recording_start"), true, std::nullopt, std::nullopt));
    EXPECT_EQ(warmed.value, false);
    EXPECT_TRUE(hub.requests().isEmpty());
}

// On disk, it is available for every locale; a session loads the model from
// disk and reads the model's answer as the schema's paragraphs: a JSON
// answer as its list, a plain one as its paragraphs.
TEST_F(LocalSystemModel, OnDiskItAnswersWithTheSchemasParagraphs) {
    ASSERT_NO_FATAL_FAILURE(download());
    const int fetched = hub.requests().size();
    LocalSystemLanguageModel model(engine);
    EXPECT_EQ(model.availability(), SystemLanguageModel::Availability{});
    for (const QLocale& locale : {QLocale(QLocale::French, QLocale::France), QLocale(QLocale::German), QLocale::c()})
        EXPECT_TRUE(model.supportsLocale(locale)) << qPrintable(locale.name());

    const std::shared_ptr<LanguageModelSession> session = model.makeSession(u("You proofread dictations."));
    ASSERT_TRUE(session);
    const Outcome<QJsonObject> json = run(respond(session, u("Give the json")));
    ASSERT_TRUE(json.value) << "no answer";
    EXPECT_EQ(paragraphs(*json.value), (QStringList{u("Premi\u00e8re id\u00e9e."), u("Second idea \U0001F44D")}));
    EXPECT_EQ(engine.loadState().kind, MLXLLMEngine::LoadState::Kind::loaded);

    const Outcome<QJsonObject> plain = run(respond(session, u("Say hello")));
    ASSERT_TRUE(plain.value);
    EXPECT_EQ(paragraphs(*plain.value), QStringList{u(gemma_fixture::kHelloAnswer)});
    EXPECT_EQ(hub.requests().size(), fetched) << "the model came from disk";

    // A stop asked for before the answer ends it without one.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(run(respond(session, u("Say hello"), stop.get_token())).threw<LanguageModelGenerationError>());
    // A model that runs on is stopped by the engine's own limits, not a fixed time.
    EXPECT_TRUE(model.limitsItsOwnGenerations());
}

// The instructions ask for the schema's form, with the schema when asked.
TEST(LocalSystemModelPrompt, AsksForTheSchemasJsonObject) {
    const GenerationSchema& schema = StructuredProofreadOutput::generationSchema();
    const QString hidden = LocalSystemLanguageModel::answerFormatInstructions(schema, false);
    EXPECT_TRUE(hidden.contains(u("{\"paragraphs\": [...]}"))) << qPrintable(hidden);
    EXPECT_TRUE(hidden.contains(u("at most 12 strings"))) << qPrintable(hidden);
    EXPECT_TRUE(hidden.contains(schema.paragraphsDescription()));
    EXPECT_FALSE(hidden.contains(u("JSON schema:")));
    const QString shown = LocalSystemLanguageModel::answerFormatInstructions(schema, true);
    EXPECT_TRUE(shown.startsWith(hidden));
    EXPECT_TRUE(shown.contains(u("JSON schema: {"))) << qPrintable(shown);
}

// As the system model, it serves the service's warm-up, proofread and
// rewrite: the warm-up makes the model resident, the proofread's planted
// answer passes the foundation-model path's gate and guards.
TEST_F(LocalSystemModel, TheServiceWarmsProofreadsAndRewritesOnIt) {
    ASSERT_NO_FATAL_FAILURE(download());
    SystemLanguageModel::setDefaultModel(std::make_shared<LocalSystemLanguageModel>(engine));
    ASSERT_TRUE(TPS::availability().isAvailable());
    TPS service;

    const Outcome<bool> warmed = run(service.prewarm(u("recording_start"), true, std::nullopt, u("en")));
    EXPECT_EQ(warmed.value, true);
    ASSERT_TRUE(waitUntil([&] { return engine.loadState().kind == MLXLLMEngine::LoadState::Kind::loaded; }, 30000))
        << "the warm-up did not load the model";
    EXPECT_TRUE(anyStartsWith(FlowLog::messages(), u("[WARMUP] prewarm() dispatched")));

    const QString dictation = QString::fromUtf8(gemma_fixture::kProofreadDictation);
    const QString planted = QString::fromUtf8(gemma_fixture::kProofreadAnswer);
    const Outcome<Result> proofread = run(service.proofread(dictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    ASSERT_TRUE(proofread.value) << "the proofread threw";
    EXPECT_EQ(proofread.value->processedText, planted);
    EXPECT_TRUE(anyStartsWith(FlowLog::messages(), u("[AUTOCORRECT] start — lang=")));
    EXPECT_FALSE(service.systemModelNeedsDownload());

    // Unloaded meanwhile (idle), the next proofread loads it again from disk.
    engine.unload();
    const Outcome<Result> again = run(service.proofread(dictation, u("en"), std::nullopt, 0, 0, false, std::nullopt));
    ASSERT_TRUE(again.value);
    EXPECT_EQ(again.value->processedText, planted);

    const RewriteTone tone{u("professional"), u("Professional"), u("briefcase"),
                           u("Write in a polished business register."), QString(), true};
    const Outcome<Result> rewritten =
        run(service.rewrite(dictation, tone, u("en"), std::nullopt, RewriteEngineChoice::appleIntelligence));
    ASSERT_TRUE(rewritten.value) << "the rewrite threw";
    EXPECT_EQ(rewritten.value->processedText, planted);
}

// The program's own system model is the shared local engine.
TEST_F(LocalSystemModel, TheDefaultModelIsTheSharedLocalEngine) {
    SystemLanguageModel::setDefaultModel(nullptr);
    EXPECT_NE(dynamic_cast<LocalSystemLanguageModel*>(SystemLanguageModel::defaultModel().get()), nullptr);
    EXPECT_EQ(TPS::availability().kind, AppleIntelligenceAvailability::Kind::modelNotReady);
    const Outcome<bool> loaded = run(loadThenTrue(MLXLLMEngine::shared()));
    ASSERT_TRUE(loaded.value);
    EXPECT_TRUE(TPS::availability().isAvailable());
    MLXLLMEngine::shared().unload();
    EXPECT_TRUE(TPS::availability().isAvailable()) << "on disk is enough";
}
