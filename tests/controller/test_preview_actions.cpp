// The preview's actions on the controller, with a dictation brought to the
// preview through the pipeline over the controller's doubles: cancel, the
// translation request and its result (tied to the request it answers),
// proofreading through the text service over a scripted foundation model
// (whole text or line by line, applied only to the text it started from),
// and the undo stack every step feeds.

#include "controller/app_view_model.h"
#include "controller/preview_session.h"
#include "core/l10n.h"
#include "controller/dictation_fakes.h"
#include "core/async.h"
#include "core/console.h"
#include "llm/scripted_language_model.h"
#include "llm/system_language_model.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

using namespace dictationtest;
using Operation = TextTransformation::Operation;

namespace {

UserDefaults& defaults() { return UserDefaults::standard(); }

const RunningApplication kEditor = FakeDesktop::app(QStringLiteral("editor"), 100);

// Long enough for the proofread gates (more than seven words, 20 characters).
const QString kSpoken = QStringLiteral("so the meeting starts at nine in the morning tomorrow");
const QString kProofread = QStringLiteral("So the meeting starts at nine in the morning tomorrow.");

class PreviewActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        recorder->folder = folder.path();
        desktop->frontmost = kEditor;
        defaults().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
        defaults().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        script->texts = {kSpoken};
        SystemLanguageModel::setDefaultModel(model);

        AppViewModel::Environment env = scriptedEnvironment(recorder, injector, desktop, script);
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(QStringLiteral("en")); };
        env.foundationModelAvailable = [] { return false; };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
    }
    void TearDown() override {
        vm.reset();
        SystemLanguageModel::setDefaultModel(nullptr);
    }

    // A dictation of `kSpoken` waiting in the preview.
    void preview() {
        QCoro::waitFor(vm->startRecording({}));
        ASSERT_EQ(vm->state(), AppState::recording);
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(vm->state(), AppState::previewing);
        ASSERT_EQ(vm->transcription(), kSpoken);
        ASSERT_TRUE(presenter.visible);
    }

    // A proofread from the preview, left running.
    std::shared_ptr<QCoro::Task<>> startProofread(const QString& text) {
        auto task = std::make_shared<QCoro::Task<>>(vm->preview().proofreadFromPreview(text));
        return task;
    }
    void proofread(const QString& text) { QCoro::waitFor(vm->preview().proofreadFromPreview(text)); }

    // The request the controller publishes, answered as the preview does.
    bool answer(const QString& translated) {
        if (!vm->preview().translationConfiguration()) return false;
        return vm->preview().applyTranslationResult(translated, vm->preview().translationConfiguration()->id);
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::shared_ptr<scripted::Model> model = std::make_shared<scripted::Model>();
    FakePresenter presenter;
    std::unique_ptr<AppViewModel> vm;
    ConsoleCapture console;
};

}  // namespace

TEST_F(PreviewActionsTest, EveryStepIsOneWholeTextUndoAndTheStackKeepsTheNewestTen) {
    preview();
    // Eleven translations in a row, each of the text the one before left.
    QStringList texts{kSpoken};
    for (int i = 1; i <= 11; ++i) {
        vm->preview().requestTranslation(texts.last(), QStringLiteral("fr"));
        texts << QStringLiteral("version %1\nof the whole text").arg(i);
        ASSERT_TRUE(answer(texts.last()));
    }
    ASSERT_EQ(vm->transformationStack().size(), 10);
    EXPECT_EQ(vm->transformationStack().first().textBefore, texts[1]);
    EXPECT_TRUE(vm->hasBeenTranslated());
    EXPECT_FALSE(vm->hasBeenProofread());
    // Each undo puts a whole earlier text back; the dictated text fell off the stack.
    for (int i = 10; i >= 1; --i) {
        ASSERT_TRUE(vm->preview().undoLastTransformation());
        EXPECT_EQ(vm->transcription(), texts[i]);
    }
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_FALSE(vm->preview().undoLastTransformation());
    EXPECT_EQ(vm->transcription(), texts[1]);
}

TEST_F(PreviewActionsTest, CancelDropsThePreviewWithItsStepsAndItsTranslationRequest) {
    preview();
    vm->preview().requestTranslation(kSpoken, QStringLiteral("fr"));
    ASSERT_TRUE(answer(QStringLiteral("Une traduction")));
    vm->preview().requestTranslation(QStringLiteral("Une traduction"), QStringLiteral("de"));
    const QUuid pending = vm->preview().translationConfiguration()->id;
    vm->setError(TalvoError(TalvoError::injectionFailed));

    vm->preview().cancelPreview();
    EXPECT_FALSE(presenter.visible);
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->transcription());
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_FALSE(vm->preview().translationConfiguration());
    EXPECT_FALSE(vm->preview().pendingTranslationOriginal());
    EXPECT_FALSE(vm->currentDictation());
    EXPECT_FALSE(vm->error());
    EXPECT_TRUE(injector->pasted.isEmpty());
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppViewModel: cancelPreview called")));
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppViewModel: preview cancelled, state = .idle")));

    // The translation asked for that preview comes late: it is dropped.
    EXPECT_FALSE(vm->preview().applyTranslationResult(QStringLiteral("Eine Übersetzung"), pending));
    EXPECT_FALSE(vm->transcription());
    EXPECT_TRUE(vm->transformationStack().isEmpty());

    // Outside the preview a cancel changes nothing.
    QCoro::waitFor(vm->startRecording({}));
    ASSERT_EQ(vm->state(), AppState::recording);
    vm->preview().cancelPreview();
    EXPECT_EQ(vm->state(), AppState::recording);
    EXPECT_TRUE(vm->currentDictation());
}

TEST_F(PreviewActionsTest, ATranslationResultAppliesOnlyToTheRequestPublishedLast) {
    preview();
    vm->preview().requestTranslation(QString(), QStringLiteral("fr"));
    EXPECT_FALSE(vm->preview().translationConfiguration()) << "an empty text asks nothing";
    EXPECT_FALSE(vm->preview().pendingTranslationOriginal());

    int published = 0;
    QObject::connect(vm.get(), &AppViewModel::translationConfigurationChanged, [&] { ++published; });
    vm->preview().requestTranslation(QStringLiteral("first text"), QStringLiteral("fr"));
    const TranslationService::TranslationConfiguration first = *vm->preview().translationConfiguration();
    vm->preview().requestTranslation(QStringLiteral("edited text"), QStringLiteral("de"));
    const TranslationService::TranslationConfiguration second = *vm->preview().translationConfiguration();
    EXPECT_EQ(published, 2);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(second.text, QStringLiteral("edited text"));
    EXPECT_EQ(second.targetLanguage, QStringLiteral("de"));
    EXPECT_EQ(vm->preview().pendingTranslationOriginal(), QStringLiteral("edited text"));

    // The first request's result arrives after the second was made.
    EXPECT_FALSE(vm->preview().applyTranslationResult(QStringLiteral("premier texte"), first.id));
    EXPECT_EQ(vm->transcription(), kSpoken);
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_EQ(vm->preview().translationConfiguration(), second);
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppViewModel: translation result dropped — it answers an earlier request")));

    EXPECT_TRUE(vm->preview().applyTranslationResult(QStringLiteral("bearbeiteter Text"), second.id));
    EXPECT_EQ(vm->transcription(), QStringLiteral("bearbeiteter Text"));
    EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::translate, QStringLiteral("edited text")}}));
    EXPECT_FALSE(vm->preview().translationConfiguration());
    EXPECT_FALSE(vm->preview().pendingTranslationOriginal());
    EXPECT_TRUE(console.contains(QStringLiteral("[DEBUG] AppViewModel: Translation complete")));
    // The same result once more: its request is over.
    EXPECT_FALSE(vm->preview().applyTranslationResult(QStringLiteral("bearbeiteter Text"), second.id));
    EXPECT_EQ(vm->transformationStack().size(), 1);
}

// The same dictation pasted at once and shown in the preview: the preview
// shows the text the paste gives, full stop and digits included, less only
// the blank that joins it to what follows; pasted unedited from there it
// gives the very same paste.
TEST_F(PreviewActionsTest, ThePreviewShowsTheTextADirectPasteGives) {
    struct Case {
        const char* name;
        QString spoken;
        QString pasted;
    };
    const Case cases[] = {
        {"a sentence gets its full stop", QStringLiteral("Hello world"), QStringLiteral("Hello world. ")},
        {"a question keeps its mark", QStringLiteral("Is it ready?"), QStringLiteral("Is it ready? ")},
        {"spoken numbers become digits", QStringLiteral("We need twenty five chairs"),
         QStringLiteral("We need 25 chairs. ")},
        {"a fragment continues the sentence", kSpoken, kSpoken + QLatin1Char(' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script->texts = {c.spoken};
        injector->pasted.clear();

        defaults().setBool(QStringLiteral("skipPreviewEnabled"), true);
        QCoro::waitFor(vm->startRecording({}));
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(injector->pasted.size(), 1);
        const QString direct = injector->pasted.last();
        EXPECT_EQ(direct, c.pasted);

        defaults().setBool(QStringLiteral("skipPreviewEnabled"), false);
        QCoro::waitFor(vm->startRecording({}));
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        ASSERT_EQ(vm->state(), AppState::previewing);
        const QString shown = vm->transcription().value_or(QString());
        EXPECT_EQ(shown + QLatin1Char(' '), direct);
        ASSERT_TRUE(QCoro::waitFor(vm->injectText(shown, true)));
        ASSERT_EQ(injector->pasted.size(), 2);
        EXPECT_EQ(injector->pasted.last(), direct);
        ASSERT_EQ(vm->state(), AppState::idle);
    }
}

TEST_F(PreviewActionsTest, APasteEndsThePreviewsTranslationRequest) {
    preview();
    vm->preview().requestTranslation(kSpoken, QStringLiteral("fr"));
    const QUuid request = vm->preview().translationConfiguration()->id;
    ASSERT_TRUE(QCoro::waitFor(vm->injectText(kSpoken, false)));
    EXPECT_EQ(injector->pasted.size(), 1);
    EXPECT_EQ(vm->state(), AppState::idle);
    EXPECT_FALSE(vm->preview().translationConfiguration());
    EXPECT_FALSE(vm->preview().pendingTranslationOriginal());
    EXPECT_FALSE(vm->preview().applyTranslationResult(QStringLiteral("La réunion"), request));
    EXPECT_FALSE(vm->transcription());
}

TEST_F(PreviewActionsTest, ProofreadingTheWholeText) {
    preview();
    struct Case {
        const char* name;
        QString given;
        scripted::Reply reply;
        QString result;
    };
    const std::vector<Case> table{
        {"the answer replaces the text", kSpoken, scripted::answer({kProofread}), kProofread},
        // The user edited the field before asking: the step starts from the edited text.
        {"an edited text", QStringLiteral("so the meeting starts at ten in the morning tomorrow"),
         scripted::answer({QStringLiteral("So the meeting starts at ten in the morning tomorrow.")}),
         QStringLiteral("So the meeting starts at ten in the morning tomorrow.")},
        // The guards refuse an answer that is another text: the input comes back, still one step.
        {"a refused answer", kSpoken, scripted::answer({QStringLiteral("Completely different words about the weather in Paris today")}),
         kSpoken},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        vm->setTransformationStack({});
        vm->setTranscription(kSpoken);
        model->replies = {c.reply};
        proofread(c.given);
        EXPECT_EQ(vm->transcription(), c.result);
        EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::proofread, c.given}}));
        EXPECT_TRUE(vm->hasBeenProofread());
        EXPECT_FALSE(vm->error());
    }
    EXPECT_EQ(model->requests.size(), 3);
    // An empty text asks nothing.
    proofread(QString());
    EXPECT_EQ(model->requests.size(), 3);
}

TEST_F(PreviewActionsTest, ProofreadingLineByLineIsOneStepInLineOrder) {
    preview();
    const QString first = QStringLiteral("  so we will meet at the station at nine  ");
    const QString second = QStringLiteral("and then we take the train to the city together");
    const QString text = QStringLiteral("Hi Anna, thanks\n") + first + QStringLiteral("\n   \n") + second;
    // The first long line answers last: each answer still goes back to its own line.
    auto release = std::make_shared<async::Event>();
    model->replies = {scripted::after(release, {QStringLiteral("So we will meet at the station at nine.")}),
                      scripted::answer({QStringLiteral("And then we take the train to the city together.")})};
    auto task = startProofread(text);
    ASSERT_TRUE(waitUntil([&] { return model->requests.size() == 2; }));
    spinEventLoop(50);
    EXPECT_EQ(vm->transcription(), kSpoken) << "nothing is applied before every line is back";
    release->set();
    ASSERT_TRUE(waitUntil([&] { return task->isReady(); }));
    // The short line and the blank line stay as they were; the long lines lose their blanks.
    EXPECT_EQ(vm->transcription(), QStringLiteral("Hi Anna, thanks\nSo we will meet at the station at nine.\n   \n"
                                                  "And then we take the train to the city together."));
    EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::proofread, text}}));
    // A single undo gives the whole text back.
    ASSERT_TRUE(vm->preview().undoLastTransformation());
    EXPECT_EQ(vm->transcription(), text);
}

TEST_F(PreviewActionsTest, AFailedProofreadIsPublishedAndChangesNothing) {
    preview();
    struct Case {
        const char* name;
        QString text;
        QList<scripted::Reply> replies;
    };
    const std::vector<Case> table{
        {"the whole text", kSpoken, {scripted::fail(LanguageModelGenerationError::Kind::other, QStringLiteral("the model broke"))}},
        {"the second of two lines", kSpoken + QLatin1Char('\n') + QStringLiteral("and then we take the train to the city together"),
         {scripted::answer({kProofread}), scripted::fail(LanguageModelGenerationError::Kind::other, QStringLiteral("the model broke"))}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        vm->setError(std::nullopt);
        vm->setTranscription(c.text);
        console.clear();
        model->replies = c.replies;
        proofread(c.text);
        EXPECT_EQ(vm->transcription(), c.text);
        EXPECT_TRUE(vm->transformationStack().isEmpty());
        EXPECT_EQ(vm->error(), TalvoError::transcriptionFailed(QStringLiteral("the model broke")));
        EXPECT_TRUE(console.contains(QStringLiteral("[ERROR] Proofread failed: the model broke")));
    }
}

TEST_F(PreviewActionsTest, WithoutTheFoundationModelProofreadingIsRefusedWithItsReason) {
    preview();
    model->answerAvailability = {SystemLanguageModel::Availability::Kind::deviceNotEligible, QString()};
    ASSERT_TRUE(TextProcessingService::unavailabilityMessage());
    proofread(kSpoken);
    EXPECT_TRUE(console.contains(QStringLiteral("[WARN] Proofread blocked — ") + *TextProcessingService::unavailabilityMessage()));
    EXPECT_TRUE(model->requests.isEmpty());
    EXPECT_EQ(vm->transcription(), kSpoken);
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_FALSE(vm->error());
}

TEST_F(PreviewActionsTest, AProofreadResultIsDroppedWhenTheTextChangedWhileItRan) {
    preview();
    // A translation result arrives while the proofread runs.
    auto release = std::make_shared<async::Event>();
    model->replies = {scripted::after(release, {kProofread})};
    vm->preview().requestTranslation(kSpoken, QStringLiteral("fr"));
    auto running = startProofread(kSpoken);
    ASSERT_TRUE(answer(QStringLiteral("La réunion commence demain à neuf heures du matin")));
    release->set();
    ASSERT_TRUE(waitUntil([&] { return running->isReady(); }));
    EXPECT_EQ(vm->transcription(), QStringLiteral("La réunion commence demain à neuf heures du matin"));
    EXPECT_EQ(vm->transformationStack(), (QList<TextTransformation>{{Operation::translate, kSpoken}}));
    EXPECT_TRUE(console.contains(QStringLiteral("[WARN] Proofread result dropped — the preview's text changed while it ran")));

    // The preview is cancelled while a proofread runs, then it fails: the
    // next dictation's preview shows neither its text nor its error.
    auto failLater = std::make_shared<async::Event>();
    model->replies = {[failLater](std::stop_token) -> QCoro::Task<QJsonObject> {
        QCoro::Task<bool> waiting = async::anyOf({failLater.get()}, std::chrono::milliseconds(-1));
        co_await waiting;
        throw LanguageModelGenerationError(LanguageModelGenerationError::Kind::other, QStringLiteral("late failure"));
    }};
    auto late = startProofread(kSpoken);
    vm->preview().cancelPreview();
    preview();
    failLater->set();
    ASSERT_TRUE(waitUntil([&] { return late->isReady(); }));
    EXPECT_EQ(vm->transcription(), kSpoken);
    EXPECT_TRUE(vm->transformationStack().isEmpty());
    EXPECT_FALSE(vm->error());
    EXPECT_EQ(vm->state(), AppState::previewing);
}

// Insert from the preview: the preview is dismissed with the window to go
// back to; the text is pasted only once that window is in front again,
// else it comes back in a new preview with the banner's error.
TEST_F(PreviewActionsTest, InsertPastesOnlyIntoTheTargetBackInFront) {
    const RunningApplication kTerminal = FakeDesktop::app(QStringLiteral("terminal"), 200);
    struct Case {
        const char* name;
        std::optional<RunningApplication> inFrontAfterwards;
        bool pasted;
    };
    const std::vector<Case> cases{
        {"the target came back", kEditor, true},
        {"another window took the front", kTerminal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->frontmost = kEditor;
        injector->pasted.clear();
        presenter.dismissals.clear();
        preview();
        const int previews = presenter.previews;
        // What the window manager shows once the preview is gone, told to nobody.
        desktop->frontmost = c.inFrontAfterwards;
        const bool pasted = QCoro::waitFor(vm->injectText(kSpoken, true));
        ASSERT_EQ(presenter.dismissals.size(), 1);
        EXPECT_EQ(presenter.dismissals.first(), kEditor);
        EXPECT_EQ(pasted, c.pasted);
        EXPECT_EQ(injector->pasted.size(), c.pasted ? 1 : 0);
        if (c.pasted) {
            EXPECT_EQ(vm->state(), AppState::idle);
            continue;
        }
        EXPECT_EQ(vm->state(), AppState::previewing);
        EXPECT_EQ(presenter.previews, previews + 1) << "the text comes back in a new preview";
        // With the reason, for the banner: the target did not come back.
        EXPECT_EQ(vm->error(),
                  TalvoError::injectionFailedBecause(L10n::string(QStringLiteral("paste.reason.target_not_in_front"))));
        EXPECT_FALSE(vm->lastInjectionFailedAccessibility());
        vm->preview().cancelPreview();
    }
}
