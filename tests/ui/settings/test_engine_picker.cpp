// The engine picker of the engine settings page: what each card and Whisper
// row shows in every state, what a tap selects or asks, the six
// confirmations, and the downloads and deletions behind them (real ones from
// a model hub on 127.0.0.1 into real folders), with the selection rules after
// a deletion. Offscreen.

#include "ui/settings/engine_picker_fixture.h"

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "models/model_catalogue.h"
#include "support/fake_environment.h"
#include "ui/download/model_download_view.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>

using namespace pickertest;
using Confirmation = EnginePickerView::Confirmation;

namespace {

// The names of the four status marks, in the order in use, model not on disk, ready to be chosen,
// cannot run. The tests compare them with the name a label carries, so a changed icon name must be
// changed here too.
const QString kChecked = QStringLiteral("checkmark.circle.fill");
const QString kNotOnDisk = QStringLiteral("arrow.down.circle");
const QString kAvailable = QStringLiteral("circle");
const QString kUnavailable = QStringLiteral("xmark.circle");

// Reads the symbol's name from a dynamic property of the label instead of comparing pixels. A
// label without the property gives an empty string, which matches none of the four names.
QString shownSymbol(const QLabel* label) { return label->property("symbol").toString(); }

}  // namespace

// Adds nothing to the fixture and gives the suite its name. Tests that need models on disk call
// makeStores(), then the download helpers, then makePicker() and showAndRefresh(), so that the
// first refresh finds the files. Tests that start from an empty disk mostly call make(), which
// leaves a picker ready to be clicked.
class EnginePicker : public EnginePickerFixture {};

// ---------------------------------------------------------------------------
// What the cards show

TEST_F(EnginePicker, CardsKeepTheirOrderWhateverIsSelected) {
    make();
    const QStringList expected{u("engineLine.apple_speech_analyzer"), u("engineLine.fluidaudio"), u("engineLine.qwen3"),
                               u("whisperSection")};
    // Goes through no choice at all, Whisper, Parakeet and the platform recogniser. The order is
    // read afresh after each change on the same picker, so a card that moved to the top when
    // selected would be noticed.
    for (std::optional<EngineType> selection : {std::optional<EngineType>(), std::optional(EngineType::whisperKit),
                                                std::optional(EngineType::fluidAudio),
                                                std::optional(EngineType::appleSpeechAnalyzer)}) {
        settings->setSelectedEngine(selection);
        QStringList order;
        for (QWidget* card : picker->cardOrder()) order << card->objectName();
        EXPECT_EQ(order, expected);
    }
    EXPECT_EQ(picker->cardWidgets(EngineType::fluidAudio).button->objectName(), u("engineCard.fluidaudio"));
    EXPECT_EQ(picker->cardWidgets(EngineType::qwen3).button->objectName(), u("engineCard.qwen3"));
    EXPECT_EQ(picker->cardWidgets(EngineType::appleSpeechAnalyzer).button->objectName(),
              u("engineCard.apple_speech_analyzer"));
    EXPECT_EQ(picker->cardWidgets(EngineType::appleSpeechAnalyzer).title->text(), displayName(EngineType::appleSpeechAnalyzer));
}

TEST_F(EnginePicker, BadgesSizesAndStarsFollowTheCatalogue) {
    make();
    // The recommended badge: Parakeet among the cards, Medium among the variants.
    EXPECT_TRUE(picker->cardWidgets(EngineType::fluidAudio).recommendedBadge);
    // Badge, size and trash are pointers that stay null on a card that has no such part. These
    // checks therefore ask whether the widget exists, not whether it is hidden.
    EXPECT_FALSE(picker->cardWidgets(EngineType::qwen3).recommendedBadge);
    EXPECT_FALSE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).recommendedBadge);
    // No model, no size and no model control for the platform recogniser.
    EXPECT_FALSE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).size);
    EXPECT_FALSE(picker->cardWidgets(EngineType::appleSpeechAnalyzer).trash);
    EXPECT_EQ(picker->cardWidgets(EngineType::fluidAudio).size->text(), ModelCatalogue::parakeetSpeech().sizeLabel());
    EXPECT_EQ(picker->cardWidgets(EngineType::qwen3).size->text(), u("~987 MB"));

    struct Row {
        WhisperModelVariant variant;
        int stars;
        bool recommended;
    };
    // The expected stars rise from 1 for Tiny to 5, which both large variants share; Medium with 4
    // stars is the one row with the badge.
    for (const Row& row : {Row{WhisperModelVariant::tiny, 1, false}, Row{WhisperModelVariant::base, 2, false},
                           Row{WhisperModelVariant::small, 3, false}, Row{WhisperModelVariant::medium, 4, true},
                           Row{WhisperModelVariant::distilLargeV3, 5, false}, Row{WhisperModelVariant::largeV3, 5, false}}) {
        const auto& w = picker->variantWidgets(row.variant);
        SCOPED_TRACE(rawValue(row.variant).toStdString());
        EXPECT_EQ(w.button->objectName(), u("whisperVariant.") + rawValue(row.variant));
        EXPECT_EQ(w.rating->property("rating").toInt(), row.stars);
        // The rating is rich text in which every filled star carries the warning colour, so the
        // number of times the colour's name occurs is the number of filled stars: once for Tiny,
        // four times for Medium. The property above holds the same number as plain data, and the
        // two must agree.
        EXPECT_EQ(w.rating->text().count(kit::warning(w.rating).name()), row.stars);
        EXPECT_EQ(bool(w.recommendedBadge), row.recommended);
        EXPECT_EQ(w.sizeText->text(), ModelCatalogue::whisper(row.variant).sizeLabel());
        // Two empty labels would pass the comparison above, so the text is also required to say
        // something.
        EXPECT_FALSE(w.sizeText->text().isEmpty());
    }
}

TEST_F(EnginePicker, TheDownloadedBadgeShowsOnlyOnModelsOnDiskThatAreNotInUse) {
    makeStores();
    downloadParakeet();
    downloadWhisper(WhisperModelVariant::base);
    makePicker();
    showAndRefresh();
    // Opens the Whisper list first. A widget inside a hidden parent does not count as visible, so
    // with the list closed the variant badges would read as hidden whatever their own state.
    picker->whisperHeader()->click();
    // isVisibleTo asks whether the badge would show if the picker itself were shown. It takes
    // every parent in between into account but does not depend on the state of the window.
    const auto badge = [&](EngineType e) { return picker->cardWidgets(e).downloadedBadge->isVisibleTo(picker.get()); };
    const auto variantBadge = [&](WhisperModelVariant v) {
        return picker->variantWidgets(v).downloadedBadge->isVisibleTo(picker.get());
    };

    // Parakeet and Base are on disk. With Parakeet in use its own badge goes and Base keeps one;
    // Small and Qwen3 have no files and so no badge in either half of the test.
    settings->setSelectedEngine(EngineType::fluidAudio);
    EXPECT_FALSE(badge(EngineType::fluidAudio));
    EXPECT_TRUE(variantBadge(WhisperModelVariant::base));
    EXPECT_FALSE(variantBadge(WhisperModelVariant::small));
    EXPECT_FALSE(badge(EngineType::qwen3));

    // Base is on disk, so this selects it without a question, and the two badges change places.
    picker->selectWhisperVariant(WhisperModelVariant::base);
    EXPECT_TRUE(badge(EngineType::fluidAudio));
    EXPECT_FALSE(variantBadge(WhisperModelVariant::base));
    EXPECT_EQ(shownSymbol(picker->variantWidgets(WhisperModelVariant::base).status), kChecked);
    EXPECT_EQ(shownSymbol(picker->variantWidgets(WhisperModelVariant::small).status), kNotOnDisk);
    EXPECT_EQ(shownSymbol(picker->cardWidgets(EngineType::fluidAudio).status), kAvailable);
    // Whisper in use: its header names the variant.
    EXPECT_EQ(picker->whisperSelectedName()->text(), u("Base"));
    EXPECT_TRUE(picker->whisperSelectedName()->isVisibleTo(picker.get()));
}

// Each card's symbol, whether it can be tapped and why not, for the systems
// and choices of the table.
TEST_F(EnginePicker, EachCardSaysWhetherItIsInUseAndWhyItCannotRun) {
    // What one card has to show. A case lists just the cards it is about, so an engine missing
    // from its list is not checked there.
    struct Expect {
        EngineType engine;
        QString symbol;
        bool enabled;
        QString note;  // the second line's text; empty: the engine's description
    };
    // One system and one stored choice, with the engine that must result. The function edits a
    // fresh set of runtimes, in which the recogniser and ONNX Runtime are present and Qwen3 is
    // not.
    struct Case {
        const char* name;
        std::function<void(Runtimes&)> system;
        std::optional<EngineType> selected;
        TranscriptionLanguage language;
        EngineType effective;
        QList<Expect> cards;
        bool whisperHeaderEnabled;
    };
    const QString noQwen3 = u("Needs the Qwen3 speech runtime, which this build does not include");
    const QString noOnnx = u("Needs ONNX Runtime, which could not be loaded. Reinstall Murmela to bring it back.");
    // The mark for the engine in use wins over the one for a missing model: in the French case
    // nothing is on disk, yet Parakeet carries the check mark because it is the effective engine.
    // The last case stores Whisper without ONNX Runtime; Parakeet and the Whisper header are both
    // locked and the mark goes to the recogniser.
    const QList<Case> cases{
        {"automaticChoiceIsTheRecogniser", [](Runtimes&) {}, std::nullopt, TranscriptionLanguage::english,
         EngineType::appleSpeechAnalyzer,
         {{EngineType::appleSpeechAnalyzer, kChecked, true, {}},
          {EngineType::fluidAudio, kNotOnDisk, true, {}},
          {EngineType::qwen3, kUnavailable, false, noQwen3}},
         true},
        {"aStoredEngineThatCannotRunLeavesTheMarkOnTheAutomaticChoice", [](Runtimes&) {}, EngineType::qwen3,
         TranscriptionLanguage::english, EngineType::appleSpeechAnalyzer,
         {{EngineType::appleSpeechAnalyzer, kChecked, true, {}}, {EngineType::qwen3, kUnavailable, false, noQwen3}},
         true},
        {"aLanguageTheRecogniserHasNoModelFor", [](Runtimes&) {}, std::nullopt, TranscriptionLanguage::french,
         EngineType::fluidAudio,
         {{EngineType::appleSpeechAnalyzer, kUnavailable, false,
           u("PocketSphinx has no speech model for Français. Choose another language, or install a PocketSphinx model "
             "for it.")},
          {EngineType::fluidAudio, kChecked, true, {}}},
         true},
        {"noRecogniserInstalled", [](Runtimes& r) { r.platformSpeech = false; }, std::nullopt,
         TranscriptionLanguage::english, EngineType::fluidAudio,
         {{EngineType::appleSpeechAnalyzer, kUnavailable, false,
           u("Needs PocketSphinx, which is not installed on this computer. Install the pocketsphinx package to use it.")}},
         true},
        {"noOnnxRuntime", [](Runtimes& r) { r.onnx = false; }, EngineType::whisperKit, TranscriptionLanguage::english,
         EngineType::appleSpeechAnalyzer,
         {{EngineType::fluidAudio, kUnavailable, false, noOnnx}, {EngineType::appleSpeechAnalyzer, kChecked, true, {}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that a runtime switched off in one case is present again
        // in the next.
        runtimes = std::make_shared<Runtimes>();
        c.system(*runtimes);
        // The stored choices are written before make() builds the stores, so each case starts as
        // the program would with those settings saved. An empty choice has to remove the key, or
        // the engine stored by the case before it would still be there.
        UserDefaults::standard().setString(u("selectedTranscriptionLanguage"), rawValue(c.language));
        if (c.selected) UserDefaults::standard().setString(u("selectedTranscriptionEngine"), rawValue(*c.selected));
        else UserDefaults::standard().removeObject(u("selectedTranscriptionEngine"));
        make();
        EXPECT_EQ(settings->effectiveEngine(), c.effective);
        for (const Expect& e : c.cards) {
            SCOPED_TRACE(rawValue(e.engine).toStdString());
            const auto& w = picker->cardWidgets(e.engine);
            // The picker's own answer and the label are compared separately: the first covers the
            // rule, the second that the card was really redrawn with it.
            EXPECT_EQ(picker->statusSymbol(e.engine), e.symbol);
            EXPECT_EQ(shownSymbol(w.status), e.symbol);
            EXPECT_EQ(w.button->isEnabled(), e.enabled);
            // The information button has to work on a card that is locked too, since that is where
            // a user looks for the reason.
            EXPECT_TRUE(w.info->isEnabled());
            EXPECT_EQ(w.description->text(), e.note.isEmpty() ? localizedDescription(e.engine) : e.note);
            EXPECT_TRUE(w.description->isVisibleTo(picker.get()));
        }
        EXPECT_EQ(picker->whisperHeader()->isEnabled(), c.whisperHeaderEnabled);
        // A Whisper in use opens its list; one that cannot run keeps it hidden.
        EXPECT_EQ(picker->whisperList()->isVisibleTo(picker.get()),
                  c.whisperHeaderEnabled && c.effective == EngineType::whisperKit);
        // Qwen3 without its runtime never has a model on disk, and cannot
        // download one: no download mark, no trash.
        EXPECT_FALSE(picker->cardWidgets(EngineType::qwen3).cloud->isVisibleTo(picker.get()));
        EXPECT_FALSE(picker->cardWidgets(EngineType::qwen3).trash->isVisibleTo(picker.get()));
    }
}

TEST_F(EnginePicker, BeforeTheFirstRefreshNothingCanBeChosenButTheInformationOpens) {
    makeStores();
    makePicker();  // not shown: its appear task has not run
    for (EngineType engine : {EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3}) {
        EXPECT_FALSE(picker->cardWidgets(engine).button->isEnabled());
        EXPECT_TRUE(picker->cardWidgets(engine).info->isEnabled());
    }
    EXPECT_FALSE(picker->whisperHeader()->isEnabled());
    // Calls the method directly, which gets past the disabled header. The list must stay closed
    // all the same, so the method itself has to refuse until the first refresh has run.
    picker->toggleWhisperList();
    EXPECT_FALSE(picker->isWhisperExpanded());
    picker->cardWidgets(EngineType::fluidAudio).info->click();
    EXPECT_EQ(picker->showingInfoPopover(), EngineType::fluidAudio);
    ASSERT_TRUE(picker->infoPopover());
    QStringList lines;
    for (QLabel* label : picker->infoPopover()->findChildren<QLabel*>(u("entry"))) lines << label->text();
    // The entries must come in the order of the two lists, benefits first and limitations after
    // them, with nothing left out or added.
    EXPECT_EQ(lines, benefits(EngineType::fluidAudio) + limitations(EngineType::fluidAudio));
    picker->infoPopover()->close();
    // Waits, because the picker may learn of the closed popover only once the event loop has run.
    EXPECT_TRUE(waitUntil([&] { return !picker->showingInfoPopover(); }));
}

TEST_F(EnginePicker, TheWhisperListOpensByItselfOnlyWhenWhisperIsInUse) {
    // Stored before the picker exists: the list opens by itself from the choice found at the first
    // refresh, not from a click.
    UserDefaults::standard().setString(u("selectedTranscriptionEngine"), u("whisperkit"));
    make();
    EXPECT_TRUE(picker->isWhisperExpanded());
    EXPECT_TRUE(picker->whisperList()->isVisibleTo(picker.get()));
    // Closing by hand has to work while Whisper is in use, so the automatic opening must not force
    // the list open again.
    picker->whisperHeader()->click();
    EXPECT_FALSE(picker->isWhisperExpanded());
    EXPECT_FALSE(picker->whisperList()->isVisibleTo(picker.get()));

    settings->setSelectedEngine(EngineType::fluidAudio);
    // A second picker over the same stores, now with Parakeet selected. It starts closed, which
    // shows that whether the list is open is decided anew for each picker.
    makePicker();
    showAndRefresh();
    EXPECT_FALSE(picker->isWhisperExpanded());
    picker->whisperHeader()->click();
    EXPECT_TRUE(picker->whisperList()->isVisibleTo(picker.get()));
}

// ---------------------------------------------------------------------------
// Downloads under way

TEST_F(EnginePicker, AParakeetDownloadShowsItsProgressAndItsCancelButton) {
    make();
    // The download exists only as an entry in the shared store; no file is fetched. The card has
    // to follow the store alone, which is also how it shows a download that something else
    // started.
    downloads->beginDownload(EngineType::fluidAudio);
    const auto& w = picker->cardWidgets(EngineType::fluidAudio);
    struct Step {
        double fraction;
        const char* percent;
    };
    // The percentage is cut off, not rounded: 0.426 gives 42% and 0.999 gives 99%, so 100% does
    // not appear before the fraction reaches 1.
    for (const Step& step : {Step{0.0, "0%"}, Step{0.426, "42%"}, Step{0.999, "99%"}, Step{1.0, "100%"}}) {
        SCOPED_TRACE(step.percent);
        downloads->setProgress(step.fraction, EngineType::fluidAudio);
        EXPECT_EQ(w.percent->text(), u(step.percent));
        // The bar counts in thousandths, cut to a whole number in the same way, so it moves in
        // finer steps than the text: 0.999 is 999 on the bar and 99% beside it.
        EXPECT_EQ(w.progressBar->value(), int(step.fraction * 1000));
        EXPECT_TRUE(w.progressRow->isVisibleTo(picker.get()));
        // The progress row takes the place of the description, so one of the two has to be hidden
        // whenever the other shows.
        EXPECT_FALSE(w.description->isVisibleTo(picker.get()));
        EXPECT_FALSE(w.button->isEnabled());
        EXPECT_EQ(shownSymbol(w.status), kNotOnDisk);
        EXPECT_TRUE(w.spinner->isVisibleTo(picker.get()));
        EXPECT_TRUE(w.cancel->isVisibleTo(picker.get()));
        EXPECT_TRUE(w.cancel->isEnabled());
        EXPECT_EQ(w.cancel->objectName(), u("engineCancel.fluidaudio"));
        EXPECT_EQ(w.cancel->toolTip(), u("Cancel download"));
        EXPECT_FALSE(w.cloud->isVisibleTo(picker.get()));
    }
}

TEST_F(EnginePicker, AQwen3DownloadShowsTheSpinnerAndKeepsItsDescription) {
    // Two separate conditions: the runtime is there, which makes the engine usable, but its model
    // is not, which leaves something to download. It is set before make(), so the stores and the
    // picker are built with it.
    runtimes->qwen3 = std::make_shared<ScriptedQwen3Runtime>();
    runtimes->qwen3->present = false;
    make();
    downloads->beginDownload(EngineType::qwen3);
    const auto& w = picker->cardWidgets(EngineType::qwen3);
    EXPECT_FALSE(w.button->isEnabled());
    EXPECT_TRUE(w.spinner->isVisibleTo(picker.get()));
    EXPECT_EQ(w.description->text(), localizedDescription(EngineType::qwen3));
    EXPECT_TRUE(w.description->isVisibleTo(picker.get()));
    // This card has no progress row at all, so the pointer is null. Code that updates cards has to
    // check it before use.
    EXPECT_FALSE(w.progressRow);
}

// A Whisper variant downloading from the hub: its row's progress, the row
// locked but its cancel button usable, the state still there for a picker
// built later (the settings window closed and opened again), and a cancel
// that ends it without a failure text and puts the choice before it back.
TEST_F(EnginePicker, AWhisperDownloadShowsOnEveryPickerAndCancelsWithoutAFailure) {
    // The hub stops part-way through this file, so the download stays unfinished for as long as
    // the test needs it.
    server.setBehaviour(u("onnx/encoder_model.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
    make();
    // The built-in engine dictated before the new choice.
    settings->setSelectedEngine(EngineType::appleSpeechAnalyzer);
    settings->setSelectedWhisperModel(WhisperModelVariant::base);
    const std::optional<EngineType> engineBefore = settings->selectedEngine();
    const WhisperModelVariant variantBefore = settings->selectedWhisperModel();
    picker->whisperHeader()->click();
    picker->variantWidgets(WhisperModelVariant::tiny).button->click();
    shownBox(Confirmation::whisperDownload);
    pressOnConfirmation(Qt::Key_Return);
    // Waits for the manager to list the model before looking further. By then both settings
    // already point to the new variant, although its files are still missing.
    ASSERT_TRUE(waitUntil([&] { return whisper->downloadingModels().contains(WhisperModelVariant::tiny); }));
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::tiny);

    // The window closes and opens again: the new picker shows the download.
    makePicker();
    showAndRefresh();
    const auto& w = picker->variantWidgets(WhisperModelVariant::tiny);
    // The callback through which the manager hears about progress. Calling it by hand gives exact
    // fractions, which a real transfer would not. The text is waited for, since a report may reach
    // the row only through the event loop.
    const auto report = whisper->progressHandler(WhisperModelVariant::tiny);
    struct Step {
        double fraction;
        const char* percent;
    };
    // (0% is the Parakeet case's: the bytes fetched so far already count here.)
    for (const Step& step : {Step{0.426, "42%"}, Step{0.999, "99%"}, Step{1.0, "100%"}}) {
        SCOPED_TRACE(step.percent);
        report(step.fraction);
        ASSERT_TRUE(waitUntil([&] { return w.percent->text() == u(step.percent); }));
        EXPECT_EQ(w.progressBar->value(), int(step.fraction * 1000));
    }
    EXPECT_TRUE(w.progressRow->isVisibleTo(picker.get()));
    EXPECT_FALSE(w.button->isEnabled());
    // Unlike the engine cards, whose information button stays usable, a Whisper row locks this
    // button too while its model downloads.
    EXPECT_FALSE(w.info->isEnabled());
    EXPECT_TRUE(w.spinner->isVisibleTo(picker.get()));
    EXPECT_TRUE(w.cancel->isEnabled());

    // A second tap on the downloading row, or a second confirmation, starts nothing.
    w.button->click();
    EXPECT_FALSE(picker->confirmation());
    // Goes past the locked button and confirms directly. The download already under way has to
    // make the call do nothing; the request count at the end of the test would show a second
    // start.
    picker->confirmWhisperDownload(WhisperModelVariant::tiny);
    // Gives work that was queued by mistake a chance to run before the cancel.
    spinEventLoop(0);

    w.cancel->click();
    // The manager drops the model first and the picker reports afterwards, so the console line
    // gets a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return whisper->downloadingModels().isEmpty(); }));
    EXPECT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Download of model tiny cancelled")); }));
    EXPECT_EQ(picker->failureText(WhisperModelVariant::tiny), QString());
    EXPECT_FALSE(w.error->isVisibleTo(picker.get()));
    EXPECT_FALSE(console.contains(u("[DEBUG] Model tiny downloaded successfully")));
    // ready collects the engines the caller is told about. A cancelled download must not add one,
    // or the caller would take an incomplete model for usable.
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_TRUE(w.cloud->isVisibleTo(picker.get()));
    // The choice before it is back: the engine that dictated before is used.
    EXPECT_EQ(settings->selectedEngine(), engineBefore);
    EXPECT_EQ(settings->selectedWhisperModel(), variantBefore);
    // One download only was started.
    EXPECT_EQ(server.countRequests(u("/api/models/test/whisper-tiny/revision/")), 1);
}

TEST_F(EnginePicker, AConfirmedWhisperDownloadSelectsAtOnceAndReportsTheEnd) {
    make();
    picker->whisperHeader()->click();
    picker->variantWidgets(WhisperModelVariant::small).button->click();
    // Up to here the tap has only asked: the variant waits in modelToDownload() and the settings
    // are unchanged.
    EXPECT_EQ(picker->modelToDownload(), WhisperModelVariant::small);
    EXPECT_TRUE(picker->showingDownloadAlert());
    EXPECT_NE(settings->selectedEngine(), EngineType::whisperKit);
    pressOnConfirmation(Qt::Key_Return);
    EXPECT_FALSE(picker->showingDownloadAlert());
    // Whisper is chosen as soon as the answer is given, with no wait in between, although the
    // files arrive later. Parakeet and Qwen3 differ here: they are selected once their download
    // has ended.
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::small);
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Model small downloaded successfully")); }, 20000));
    EXPECT_TRUE(whisper->downloadedModels().contains(WhisperModelVariant::small));
    // The caller hears of the engine once in all, so the early selection above must not send a
    // report of its own in addition to the one for the finished download.
    EXPECT_EQ(ready, QList<EngineType>{EngineType::whisperKit});
    EXPECT_EQ(shownSymbol(picker->variantWidgets(WhisperModelVariant::small).status), kChecked);
    EXPECT_TRUE(picker->variantWidgets(WhisperModelVariant::small).trash->isVisibleTo(picker.get()));
}

TEST_F(EnginePicker, AFailedWhisperDownloadSaysWhyOnItsRowAndKeepsTheSelection) {
    // The hub answers with a server error for this one file, so the download starts normally and
    // fails while it is running.
    server.setBehaviour(u("onnx/decoder_model_merged.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 500));
    make();
    picker->whisperHeader()->click();
    picker->selectWhisperVariant(WhisperModelVariant::small);
    // Answers through the picker instead of a key press; both lead to the same handling of the
    // question.
    picker->answerConfirmation(true);
    ASSERT_TRUE(waitUntil([&] { return !picker->failureText(WhisperModelVariant::small).isEmpty(); }, 20000));
    const QString failure = picker->failureText(WhisperModelVariant::small);
    ASSERT_TRUE(whisper->downloadError().has_value());
    // The row and the console use the manager's own error text behind different prefixes, so a
    // change to the error's wording reaches both.
    EXPECT_EQ(failure, u("Download failed: ") + *whisper->downloadError());
    const auto& w = picker->variantWidgets(WhisperModelVariant::small);
    EXPECT_EQ(w.error->objectName(), u("whisperError.small"));
    EXPECT_EQ(w.error->text(), failure);
    EXPECT_TRUE(w.error->isVisibleTo(picker.get()));
    EXPECT_TRUE(console.contains(u("[ERROR] Failed to download model small: ") + *whisper->downloadError()));
    // A failure leaves the new variant selected, while a cancel goes back to the earlier choice.
    // The row then still belongs to the model the user wanted, and a tap can try again.
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::small);
    EXPECT_TRUE(ready.isEmpty());

    // Tapping the row again asks again; a new download clears the text.
    w.button->click();
    EXPECT_EQ(picker->shownConfirmation(), Confirmation::whisperDownload);
    picker->answerConfirmation(true);
    // Read straight after the answer, with no wait: the old text has to go when the new attempt
    // starts. The hub still refuses the file, so waiting here could bring a new failure.
    EXPECT_EQ(picker->failureText(WhisperModelVariant::small), QString());
}

TEST_F(EnginePicker, AWhisperDownloadTheVolumeCannotHoldIsRefusedBeforeAnythingIsFetched) {
    make();
    whisperSpace.bytes = qint64(100) * 1000000;
    picker->selectWhisperVariant(WhisperModelVariant::largeV3);
    picker->answerConfirmation(true);
    // The expected text is built from the same error type and the same two amounts, needed and
    // free, so the test checks which numbers are reported without repeating their format.
    const QString description = ModelDownloadManager::DownloadError::insufficientDiskSpace(
                                    EngineModelService::requiredWhisperSpace(WhisperModelVariant::largeV3), *whisperSpace.bytes)
                                    .errorDescription();
    EXPECT_TRUE(description.startsWith(u("Not enough disk space: ")));
    // Read without a wait, so the check for space has to finish before the answer returns.
    EXPECT_EQ(picker->failureText(WhisperModelVariant::largeV3), u("Download failed: ") + description);
    EXPECT_TRUE(whisper->downloadingModels().isEmpty());
    EXPECT_EQ(server.countRequests(u("/api/models/test/whisper-large-v3")), 0);
    // Refused before it began, the download leaves the engine as it was. This is the difference
    // from a failure during the transfer, after which Whisper stays selected.
    EXPECT_NE(settings->selectedEngine(), EngineType::whisperKit);
    // The space asked for has to be more than the model's approximate size in the catalogue, so
    // that a volume with exactly that much free is still refused.
    EXPECT_GT(EngineModelService::requiredWhisperSpace(WhisperModelVariant::largeV3),
              qint64(ModelCatalogue::whisper(WhisperModelVariant::largeV3).approximateMegabytes) * 1000000);
}

// ---------------------------------------------------------------------------
// Parakeet downloads

TEST_F(EnginePicker, AParakeetDownloadShortOfSpaceFailsOnItsCardAndATapAsksAgain) {
    // One GiB free, less than the Parakeet download requires. It is set before make(), as is the
    // stored engine, so that a change of selection could be told from the starting state.
    parakeetSpace.bytes = kGiB;
    UserDefaults::standard().setString(u("selectedTranscriptionEngine"), u("apple_speech_analyzer"));
    make();
    picker->cardWidgets(EngineType::fluidAudio).button->click();
    EXPECT_TRUE(picker->showingParakeetDownloadAlert());
    // The tap on a model that is not on disk only asks; the recogniser stays in use until Parakeet
    // can really run.
    EXPECT_EQ(settings->selectedEngine(), EngineType::appleSpeechAnalyzer);
    pressOnConfirmation(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !picker->failureText(EngineType::fluidAudio).isEmpty(); }));
    const QString description =
        ModelDownloadManager::DownloadError::insufficientDiskSpace(ModelDownloadManager::kRequiredDiskSpace, kGiB)
            .errorDescription();
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), u("Download failed: ") + description);
    EXPECT_TRUE(console.contains(u("[ERROR] Failed to download Parakeet model: ") + description));
    // A failed start has to leave all three records of the store clean. An engine left in the
    // downloading set would keep its card locked, and leftover progress would show as a transfer
    // still running.
    EXPECT_FALSE(downloads->downloadingEngines().contains(EngineType::fluidAudio));
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::fluidAudio));
    EXPECT_EQ(settings->selectedEngine(), EngineType::appleSpeechAnalyzer);
    EXPECT_TRUE(server.requests().isEmpty());
    const auto& w = picker->cardWidgets(EngineType::fluidAudio);
    EXPECT_TRUE(w.error->isVisibleTo(picker.get()));
    EXPECT_EQ(w.error->objectName(), u("engineError.fluidaudio"));
    // The button must be free again after the failure, since tapping the card is how the user
    // tries once more.
    EXPECT_TRUE(w.button->isEnabled());

    // With room, the retry downloads; two quick confirmations start one download.
    parakeetSpace.bytes = qint64(100) * kGiB;
    w.button->click();
    EXPECT_EQ(picker->shownConfirmation(), Confirmation::parakeetDownload);
    picker->answerConfirmation(true);
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), QString());
    // The second confirmation arrives while the first download is registered but not finished. The
    // store's set of running downloads has to turn it away.
    picker->confirmParakeetDownload();
    EXPECT_EQ(downloads->downloadingEngines(), QSet<EngineType>{EngineType::fluidAudio});
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Parakeet model downloaded successfully")); }, 20000));
    EXPECT_EQ(downloads->downloadedEngines(), QSet<EngineType>{EngineType::fluidAudio});
    EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::fluidAudio));
    // The engine changes only now, after the files are complete, and the caller is told in the
    // same step.
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);
    EXPECT_EQ(ready, QList<EngineType>{EngineType::fluidAudio});
    // One complete download makes four file requests. A second one started by the extra
    // confirmation would have added to that number.
    EXPECT_EQ(server.countRequests(u("/") + ModelDownloadManager::kRepository + u("/resolve/")), 4);
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(parakeetFolder()));
    // A report that arrives late brings no progress back.
    downloads->setProgress(0.5, EngineType::fluidAudio);
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::fluidAudio));
    EXPECT_EQ(shownSymbol(w.status), kChecked);
}

// A failure the Parakeet manager already words as a failed download ("Download
// failed: ...") is not prefixed a second time on its card.
TEST_F(EnginePicker, AFailedParakeetTransferNamesTheFailureOnceOnItsCard) {
    // Fails one file on the server's side, so the message comes from the transfer itself and not
    // from the check for space.
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
    make();
    picker->cardWidgets(EngineType::fluidAudio).button->click();
    pressOnConfirmation(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !picker->failureText(EngineType::fluidAudio).isEmpty(); }, 20000));
    const QString text = picker->failureText(EngineType::fluidAudio);
    const QString prefix = u("Download failed: ");
    EXPECT_TRUE(text.startsWith(prefix)) << qPrintable(text);
    // The Parakeet manager's text may already begin with the words the picker puts in front, so
    // the picker has to look before adding them. One occurrence is right, two mean that both added
    // it.
    EXPECT_EQ(text.count(prefix), 1) << qPrintable(text);
    EXPECT_GT(text.size(), prefix.size()) << "the failure itself is named";
}

// The settings window closes while the model downloads: the download goes
// on, lands in the stores and selects its engine; a picker built later
// shows the result.
TEST_F(EnginePicker, AParakeetDownloadOutlivesThePickerThatStartedIt) {
    // The hub sends its files as a stream, and the picker goes away right after the start with no
    // turn of the event loop in between, so the transfer cannot have finished by then.
    server.setStreaming(8192, 5);
    make();
    picker->selectEngine(EngineType::fluidAudio, true);
    picker->answerConfirmation(true);
    ASSERT_TRUE(downloads->downloadingEngines().contains(EngineType::fluidAudio));
    // From here on nothing may rely on the picker. What runs when the download ends has to use the
    // stores, the settings and the caller's callback, all of which outlive it.
    picker.reset();
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Parakeet model downloaded successfully")); }, 20000));
    EXPECT_EQ(downloads->downloadedEngines(), QSet<EngineType>{EngineType::fluidAudio});
    EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);
    EXPECT_EQ(ready, QList<EngineType>{EngineType::fluidAudio});
    // The new picker has no memory of the download; its check mark and trash button come from the
    // stores and the files alone.
    makePicker();
    showAndRefresh();
    EXPECT_EQ(shownSymbol(picker->cardWidgets(EngineType::fluidAudio).status), kChecked);
    EXPECT_TRUE(picker->cardWidgets(EngineType::fluidAudio).trash->isVisibleTo(picker.get()));
}

TEST_F(EnginePicker, ACancelledParakeetDownloadLeavesNoFailureAndNoSelection) {
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
    make();
    const std::optional<EngineType> before = settings->selectedEngine();
    picker->selectEngine(EngineType::fluidAudio, true);
    picker->answerConfirmation(true);
    ASSERT_TRUE(downloads->downloadingEngines().contains(EngineType::fluidAudio));
    // Being registered as downloading does not mean that a request was sent. Waiting for the hub
    // to see one makes sure the cancel meets a running transfer.
    ASSERT_TRUE(waitUntil([&] { return server.countRequests(u("/") + ModelDownloadManager::kRepository + u("/resolve/")) > 0; }));
    picker->cardWidgets(EngineType::fluidAudio).cancel->click();
    ASSERT_TRUE(waitUntil([&] { return !downloads->downloadingEngines().contains(EngineType::fluidAudio); }));
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), QString());
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::fluidAudio));
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
    // There is nothing to put back here, since Parakeet would have been selected only at the end
    // of the download. Cancelling therefore leaves the setting untouched.
    EXPECT_EQ(settings->selectedEngine(), before);
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_TRUE(console.contains(u("[DEBUG] Parakeet model download cancelled")));
    EXPECT_FALSE(console.contains(u("[DEBUG] Parakeet model downloaded successfully")));
}

// The download window's Parakeet download (the controller's) shows on the
// engine page's card as one started there: its progress, no second question
// when the card is clicked, and the card's cancel stops it, plainly.
TEST_F(EnginePicker, ADownloadStartedInTheDownloadWindowShowsOnTheCardAndStopsFromIt) {
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 1000));
    make();
    settings->setSelectedEngine(EngineType::fluidAudio);
    AppViewModel::Environment env = quietEnvironment(false);
    // The controller is given the fixture's own stores. This sharing is what lets the card see a
    // download the controller started, and lets the card's cancel button reach it.
    env.engineDownloads = downloads.get();
    env.whisperModels = whisper.get();
    AppViewModel controller(nullptr, env);
    // The state is set by hand, so the window opens with its download button as if the model had
    // been found missing.
    controller.setState(AppState::needsModelDownload);
    ModelDownloadView window(&controller, [] {});
    window.primaryButton()->click();
    ASSERT_EQ(controller.state().kind(), AppState::Kind::downloadingModel);
    ASSERT_TRUE(waitUntil([&] { return picker->isDownloading(EngineType::fluidAudio); }));
    const auto& card = picker->cardWidgets(EngineType::fluidAudio);
    EXPECT_TRUE(card.progressRow->isVisibleTo(picker.get()));
    EXPECT_TRUE(card.cancel->isVisibleTo(picker.get()));
    ASSERT_TRUE(waitUntil([&] { return server.countRequests(u("/") + ModelDownloadManager::kRepository + u("/resolve/")) > 0; }));
    // Chosen again on the page: nothing is asked, nothing fails.
    picker->selectEngine(EngineType::fluidAudio, true);
    // The confirmation object may still exist after it was closed, so it counts as a question only
    // if it is also visible.
    EXPECT_FALSE(picker->confirmation() && picker->confirmation()->isVisible()) << "asked again";
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), QString());

    card.cancel->click();
    ASSERT_TRUE(waitUntil([&] { return !downloads->downloadingEngines().contains(EngineType::fluidAudio); }));
    // The store and the controller learn of the cancel one after the other, so each gets its own
    // wait. The controller has to return to the state before the download and remember that it was
    // cancelled, without recording an error.
    ASSERT_TRUE(waitUntil([&] { return controller.state() == AppState::needsModelDownload && controller.downloads().downloadCancelled(); }));
    EXPECT_EQ(controller.downloads().downloadError(), std::nullopt);
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), QString());
    EXPECT_EQ(window.mode(), ModelDownloadView::Mode::required);
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
}

// ---------------------------------------------------------------------------
// The six confirmations

TEST_F(EnginePicker, EachConfirmationNamesItsModelAndAnswersToReturnAndEscape) {
    runtimes->qwen3 = std::make_shared<ScriptedQwen3Runtime>();
    runtimes->qwen3->present = false;
    makeStores();
    downloadParakeet();
    downloadWhisper(WhisperModelVariant::medium);
    makePicker();
    showAndRefresh();
    // Only the mark in the store is set, with no Qwen3 files behind it. That is enough to bring up
    // the trash button this test needs.
    downloads->setDownloaded(EngineType::qwen3, true);
    const QString parakeetSize = ModelCatalogue::parakeetSpeech().sizeLabel();
    // present brings the question up the way a user would, flag is the picker's matching property,
    // and destructive marks the deletions, whose default answer differs.
    struct Case {
        Confirmation which;
        std::function<void()> present;
        std::function<bool()> flag;
        const char* title;
        QString message;
        const char* confirm;
        bool destructive = false;
    };
    const QString downloadTail =
        u(" will be downloaded from the model hub and stored in ~/.cache/murmela. The download runs in the background, "
          "also after Settings is closed.");
    const QString deleteTail = u(" will be removed from this computer. You can download it again later.");
    // The order matters. Each deletion of an engine's model comes before its download, because the
    // download case first takes the downloaded mark away and the trash button goes with it.
    const QList<Case> cases{
        {Confirmation::whisperDownload, [&] { picker->selectWhisperVariant(WhisperModelVariant::small); },
         [&] { return picker->showingDownloadAlert(); }, "Download model?",
         u("Small (") + ModelCatalogue::whisper(WhisperModelVariant::small).sizeLabel() + u(")") + downloadTail, "Download"},
        {Confirmation::whisperDelete, [&] { picker->variantWidgets(WhisperModelVariant::medium).trash->click(); },
         [&] { return picker->showingDeleteAlert(); }, "Delete model?",
         u("Medium (") + ModelCatalogue::whisper(WhisperModelVariant::medium).sizeLabel() + u(")") + deleteTail, "Delete", true},
        {Confirmation::parakeetDelete, [&] { picker->cardWidgets(EngineType::fluidAudio).trash->click(); },
         [&] { return picker->showingParakeetDeleteAlert(); }, "Delete model?",
         u("Parakeet (") + parakeetSize + u(")") + deleteTail, "Delete", true},
        {Confirmation::parakeetDownload,
         [&] {
             // Clears the mark and leaves the files alone, so a tap asks to download again. That
             // the folder still exists at the end therefore shows that no deletion ran.
             downloads->setDownloaded(EngineType::fluidAudio, false);
             picker->cardWidgets(EngineType::fluidAudio).button->click();
         },
         [&] { return picker->showingParakeetDownloadAlert(); }, "Download model?",
         u("Parakeet (") + parakeetSize + u(")") + downloadTail, "Download"},
        {Confirmation::qwen3Delete, [&] { picker->cardWidgets(EngineType::qwen3).trash->click(); },
         [&] { return picker->showingQwen3DeleteAlert(); }, "Delete model?", u("Qwen3 (~987 MB)") + deleteTail, "Delete", true},
        {Confirmation::qwen3Download,
         [&] {
             downloads->setDownloaded(EngineType::qwen3, false);
             picker->cardWidgets(EngineType::qwen3).button->click();
         },
         [&] { return picker->showingQwen3DownloadAlert(); }, "Download model?", u("Qwen3 (~987 MB)") + downloadTail,
         "Download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.which));
        // Cleared for each case, so that the check for an empty console at its end concerns this
        // question alone.
        console.clear();
        const std::optional<EngineType> selected = settings->selectedEngine();
        c.present();
        ASSERT_TRUE(c.flag());
        QMessageBox* box = shownBox(c.which);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->objectName(), u("engineModelConfirmation"));
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), u(c.title));
        EXPECT_EQ(box->windowTitle(), u(c.title));
        EXPECT_EQ(box->informativeText(), c.message);
        QStringList labels;
        for (QAbstractButton* button : box->buttons()) labels << button->text();
        // Exactly two answers, so that none can slip in besides Cancel and the confirming one.
        EXPECT_EQ(labels.size(), 2);
        EXPECT_TRUE(labels.contains(u("Cancel")));
        EXPECT_TRUE(labels.contains(u(c.confirm)));
        // Return never deletes: a deletion defaults to Cancel, a download to Download.
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), c.destructive ? u("Cancel") : u(c.confirm));
        ASSERT_TRUE(box->escapeButton());
        EXPECT_EQ(box->escapeButton()->text(), u("Cancel"));
        // Escape cancels, and Return before a deletion: nothing starts, nothing
        // is selected or removed.
        pressOnConfirmation(c.destructive ? Qt::Key_Return : Qt::Key_Escape);
        EXPECT_FALSE(c.flag());
        EXPECT_FALSE(picker->shownConfirmation());
        EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
        EXPECT_TRUE(whisper->downloadingModels().isEmpty());
        EXPECT_EQ(settings->selectedEngine(), selected);
        EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join(u("\n")).toStdString();
    }
    // The files themselves are checked last, after every question has been turned down, since the
    // marks in the store were changed by hand along the way.
    EXPECT_TRUE(QFileInfo::exists(parakeetFolder()));
    EXPECT_TRUE(whisper->downloadedModels().contains(WhisperModelVariant::medium));
    EXPECT_EQ(runtimes->qwen3->record().fetches, 0);
    // Without a variant the Whisper confirmations have no message.
    EnginePickerView fresh(*settings, *whisper, *downloads);
    EXPECT_FALSE(fresh.confirmationText(Confirmation::whisperDownload).message);
    EXPECT_FALSE(fresh.confirmationText(Confirmation::whisperDelete).message);
    fresh.confirmWhisperDeletion();
    EXPECT_TRUE(whisper->downloadedModels().contains(WhisperModelVariant::medium));
}

// ---------------------------------------------------------------------------
// Deletions and the selection after them

TEST_F(EnginePicker, DeletingAWhisperVariantMovesTheSelectionOnlyOffTheVariantInUse) {
    // The variant deleted is Medium in every case; engine and model say what was in use before,
    // and the expected pair what must be in use afterwards.
    struct Case {
        const char* name;
        QList<WhisperModelVariant> onDisk;
        EngineType engine;
        WhisperModelVariant model;
        EngineType expectedEngine;
        WhisperModelVariant expectedModel;
    };
    using V = WhisperModelVariant;
    // The selection moves only if Whisper is the engine and Medium its variant. In the first case
    // Small takes over ahead of Large. In the second the engine changes while the stored variant
    // stays Medium. In the last Medium is still the stored variant, but Parakeet is the engine, so
    // nothing moves.
    const QList<Case> cases{
        {"theNextDownloadedVariantTakesOver", {V::small, V::medium, V::largeV3}, EngineType::whisperKit, V::medium,
         EngineType::whisperKit, V::small},
        // Parakeet is not on disk: the built-in engine, which needs no model,
        // takes over (not Parakeet, which could not dictate).
        {"noOtherVariantFallsBackToTheBuiltInEngine", {V::medium}, EngineType::whisperKit, V::medium,
         EngineType::appleSpeechAnalyzer, V::medium},
        {"anotherVariantInUseStays", {V::small, V::medium}, EngineType::whisperKit, V::small, EngineType::whisperKit,
         V::small},
        {"anotherEngineInUseStays", {V::small, V::medium}, EngineType::fluidAudio, V::medium, EngineType::fluidAudio,
         V::medium},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        // The reset clears the stored settings, so the address of the test hub has to be written
        // again before the stores are built and the models fetched.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        makeStores();
        for (V variant : c.onDisk) downloadWhisper(variant);
        makePicker();
        showAndRefresh();
        settings->setSelectedEngine(c.engine);
        settings->setSelectedWhisperModel(c.model);
        // Clicks only when the list is closed, because the header toggles and a click on an open
        // list would hide the trash button.
        if (!picker->isWhisperExpanded()) picker->whisperHeader()->click();
        // Read before the deletion, since afterwards the path is needed to prove that the folder
        // is gone.
        const QString folder = *whisper->modelURL(V::medium);
        ASSERT_TRUE(QFileInfo(folder).isDir());
        console.clear();
        picker->variantWidgets(V::medium).trash->click();
        EXPECT_EQ(picker->modelToDelete(), V::medium);
        // Presses the confirming button itself; Return would choose Cancel here.
        clickConfirm();
        ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Model medium deleted successfully")); }));
        EXPECT_FALSE(QFileInfo::exists(folder));
        EXPECT_FALSE(whisper->downloadedModels().contains(V::medium));
        EXPECT_EQ(settings->selectedEngine(), c.expectedEngine);
        EXPECT_EQ(settings->selectedWhisperModel(), c.expectedModel);
        // The download mark is back on the row, so the model can be fetched again without a new
        // picker.
        EXPECT_TRUE(picker->variantWidgets(V::medium).cloud->isVisibleTo(picker.get()));
    }
}

TEST_F(EnginePicker, DeletingParakeetInUseMovesToWhisperThenTheRecogniserElseStays) {
    struct Case {
        const char* name;
        bool recogniser;
        std::optional<WhisperModelVariant> whisperOnDisk;
        EngineType selected;
        std::optional<EngineType> expectedEngine;
        WhisperModelVariant expectedModel;
    };
    // The choices are tried in order. With Base on disk Whisper takes over and the variant becomes
    // Base; without one the recogniser does, and the variant keeps its value after a reset, Distil
    // Large v3. With neither available the setting stays on Parakeet although its files are gone,
    // as there is nothing better to move to.
    const QList<Case> cases{
        {"theFirstDownloadedWhisperVariant", true, WhisperModelVariant::base, EngineType::fluidAudio,
         EngineType::whisperKit, WhisperModelVariant::base},
        {"elseTheRecogniser", true, std::nullopt, EngineType::fluidAudio, EngineType::appleSpeechAnalyzer,
         WhisperModelVariant::distilLargeV3},
        {"elseNothingChanges", false, std::nullopt, EngineType::fluidAudio, EngineType::fluidAudio,
         WhisperModelVariant::distilLargeV3},
        {"anotherEngineInUseStays", true, WhisperModelVariant::base, EngineType::appleSpeechAnalyzer,
         EngineType::appleSpeechAnalyzer, WhisperModelVariant::distilLargeV3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment::resetSettingsAndModelCache();
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        // The recogniser can take over only for a language it has a model for, so the language is
        // fixed to English and not left to the default.
        UserDefaults::standard().setString(u("selectedTranscriptionLanguage"), u("en"));
        runtimes = std::make_shared<Runtimes>();
        runtimes->platformSpeech = c.recogniser;
        makeStores();
        downloadParakeet();
        if (c.whisperOnDisk) downloadWhisper(*c.whisperOnDisk);
        makePicker();
        showAndRefresh();
        // Set after the models are in place and the picker is refreshed, so that the deletion is
        // the only thing that can move the selection afterwards.
        settings->setSelectedEngine(c.selected);
        console.clear();
        picker->cardWidgets(EngineType::fluidAudio).trash->click();
        clickConfirm();
        ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Parakeet model deleted successfully")); }));
        EXPECT_FALSE(QFileInfo::exists(parakeetFolder()));
        EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
        EXPECT_EQ(settings->selectedEngine(), c.expectedEngine);
        EXPECT_EQ(settings->selectedWhisperModel(), c.expectedModel);
    }
}

TEST_F(EnginePicker, Qwen3DownloadsThroughItsRuntimeAndItsDeletionFallsBackToParakeet) {
    runtimes->qwen3 = std::make_shared<ScriptedQwen3Runtime>();
    runtimes->qwen3->present = false;
    // Tells the scripted runtime where its model belongs, so that the deletion further down works
    // on a folder inside the test's own area.
    runtimes->qwen3->modelFolder = qwen3Folder();
    make();
    EXPECT_TRUE(picker->cardWidgets(EngineType::qwen3).button->isEnabled());
    picker->cardWidgets(EngineType::qwen3).button->click();
    pressOnConfirmation(Qt::Key_Return);
    // The entry at 0 has to be there as soon as the answer is given, before the runtime has done
    // anything; the card locks itself from it.
    EXPECT_EQ(downloads->progress(EngineType::qwen3), 0.0);
    ASSERT_TRUE(waitUntil([&] { return downloads->downloadedEngines().contains(EngineType::qwen3); }));
    EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::qwen3));
    EXPECT_EQ(settings->selectedEngine(), EngineType::qwen3);
    EXPECT_EQ(ready, QList<EngineType>{EngineType::qwen3});
    EXPECT_EQ(runtimes->qwen3->record().fetches, 1);
    // The picker prints nothing of its own (the settings log their change).
    const auto pickerLines = [&] { return console.lines().filter(u("Qwen3 model")); };
    EXPECT_TRUE(pickerLines().isEmpty());

    // Its folder, as the runtime left it.
    ASSERT_TRUE(QDir().mkpath(qwen3Folder()));
    ASSERT_TRUE(writeFileBytes(qwen3Folder() + u("/model.bin"), "weights"));
    picker->cardWidgets(EngineType::qwen3).trash->click();
    clickConfirm();
    ASSERT_TRUE(waitUntil([&] { return !downloads->downloadedEngines().contains(EngineType::qwen3); }));
    EXPECT_FALSE(QFileInfo::exists(qwen3Folder()));
    // The fallback is Parakeet, although this test never downloaded it. Whisper's rule is
    // different: it passes over a Parakeet that is not on disk.
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);

    // A folder already gone still counts as deleted.
    settings->setSelectedEngine(EngineType::qwen3);
    downloads->setDownloaded(EngineType::qwen3, true);
    // Confirms without a question, for a model that is marked as downloaded but has no folder. The
    // mark still has to go, or the card would offer a deletion that can never be completed.
    picker->confirmQwen3Deletion();
    ASSERT_TRUE(waitUntil([&] { return !downloads->downloadedEngines().contains(EngineType::qwen3); }));
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);
    EXPECT_TRUE(pickerLines().isEmpty());
}

TEST_F(EnginePicker, WithoutAQwen3RuntimeAConfirmedDownloadEndsAtOnce) {
    make();
    // Called directly, because without the runtime the card is locked and a user could not get
    // this far. The attempt must still end, so that no engine stays registered as downloading.
    picker->confirmQwen3Download();
    ASSERT_TRUE(waitUntil([&] { return downloads->downloadingEngines().isEmpty(); }));
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::qwen3));
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::qwen3));
    EXPECT_NE(settings->selectedEngine(), EngineType::qwen3);
    // Nothing is printed and nothing is reported to the caller; the attempt leaves no trace but
    // the unchanged settings.
    EXPECT_TRUE(console.lines().isEmpty());
    EXPECT_TRUE(ready.isEmpty());
}

// A deletion that cannot happen says why on its card and changes nothing:
// a folder the file system refuses to empty, and any model while a
// dictation is under way.
TEST_F(EnginePicker, AFailedOrRefusedDeletionSaysWhyAndChangesNothing) {
    makeStores();
    downloadParakeet();
    downloadWhisper(WhisperModelVariant::base);
    makePicker();
    showAndRefresh();
    settings->setSelectedEngine(EngineType::fluidAudio);
    {
        // The lock lasts as long as this object, so the wait for the failure stands inside the
        // braces. If the object went first, the deletion could find the folder unlocked and
        // succeed.
        UnremovableFolder locked(parakeetFolder());
        // Where the lock has no effect the deletion would go through and the test would prove
        // nothing, so it is skipped instead of failed.
        if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a folder";
        picker->cardWidgets(EngineType::fluidAudio).trash->click();
        clickConfirm();
        ASSERT_TRUE(waitUntil([&] { return !picker->failureText(EngineType::fluidAudio).isEmpty(); }));
    }
    const QString failure = picker->failureText(EngineType::fluidAudio);
    EXPECT_TRUE(failure.startsWith(u("Could not delete the model: "))) << failure.toStdString();
    // 28 is the length of "Could not delete the model: ", with the space at its end. What follows
    // is the bare reason, which the console must give behind its own prefix.
    EXPECT_TRUE(console.contains(u("[ERROR] Failed to delete Parakeet model: ") + failure.mid(28)));
    EXPECT_FALSE(console.contains(u("[DEBUG] Parakeet model deleted successfully")));
    EXPECT_TRUE(picker->cardWidgets(EngineType::fluidAudio).error->isVisibleTo(picker.get()));
    // The files are all still there, so the model stays marked and selected. A deletion that had
    // removed some of them would end differently.
    EXPECT_TRUE(downloads->downloadedEngines().contains(EngineType::fluidAudio));
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);

    // While dictating: refused, the folders stay whole.
    busy = true;
    // The two lambdas have different types, so each is wrapped in std::function to fit into one
    // list. They cover both overloads, one for an engine and one for a Whisper variant.
    for (const auto& ask : {std::function<void()>([&] { picker->askToDelete(EngineType::fluidAudio); }),
                            std::function<void()>([&] { picker->askToDelete(WhisperModelVariant::base); })}) {
        ask();
        picker->answerConfirmation(true);
    }
    // The refusal has to be on the card when the answer returns, with no wait: the busy state is
    // checked before any deletion starts.
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), EnginePickerView::busyDeletionText());
    EXPECT_EQ(picker->failureText(WhisperModelVariant::base), EnginePickerView::busyDeletionText());
    EXPECT_EQ(EnginePickerView::busyDeletionText(),
              u("Murmela is dictating with this model; delete it when the dictation has ended"));
    // A deletion started by mistake would do its work later, so the event loop gets a turn before
    // the folders are looked at.
    spinEventLoop(0);
    EXPECT_TRUE(ModelDownloadManager::isModelComplete(parakeetFolder()));
    EXPECT_TRUE(QFileInfo(*whisper->modelURL(WhisperModelVariant::base)).isDir());
    EXPECT_TRUE(whisper->downloadedModels().contains(WhisperModelVariant::base));
    EXPECT_TRUE(downloads->downloadedEngines().contains(EngineType::fluidAudio));

    // Once the dictation has ended the deletion goes through, and clears the text.
    busy = false;
    picker->askToDelete(EngineType::fluidAudio);
    picker->answerConfirmation(true);
    // The earlier refusal disappears when the new attempt begins, not when it ends, so an old
    // reason never stands beside a running deletion.
    EXPECT_EQ(picker->failureText(EngineType::fluidAudio), QString());
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[DEBUG] Parakeet model deleted successfully")); }));
    EXPECT_FALSE(QFileInfo::exists(parakeetFolder()));
    // Base is on disk, so Whisper takes over with that variant, by the same rule as after an
    // undisturbed deletion.
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::base);
}

// A deletion that stops part-way (a folder inside the model's that the file
// system refuses to empty) took the model's files with it: the model is no
// longer marked downloaded, and the choice moves to an engine that can run.
TEST_F(EnginePicker, ADeletionThatStopsPartWayNoLongerMarksTheModelDownloaded) {
    makeStores();
    downloadParakeet();
    makePicker();
    showAndRefresh();
    settings->setSelectedEngine(EngineType::fluidAudio);
    // A folder of its own inside the model's, with a file in it. When it is locked the model's
    // files around it can still be removed, but the model's folder cannot, so the deletion gets
    // half its work done.
    const QString inner = parakeetFolder() + u("/kept");
    ASSERT_TRUE(QDir().mkpath(inner));
    ASSERT_TRUE(writeFileBytes(inner + u("/note"), "kept"));
    {
        UnremovableFolder locked(inner);
        if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a folder";
        picker->cardWidgets(EngineType::fluidAudio).trash->click();
        clickConfirm();
        ASSERT_TRUE(waitUntil([&] { return !picker->failureText(EngineType::fluidAudio).isEmpty(); }));
        // The failure text may appear before the rest of the picker's follow-up has run; this turn
        // of the event loop lets it finish.
        spinEventLoop(0);
        EXPECT_FALSE(ModelDownloadManager::isModelComplete(parakeetFolder())) << "the files stayed whole";
    }
    EXPECT_TRUE(picker->failureText(EngineType::fluidAudio).startsWith(u("Could not delete the model: ")));
    // The mark has to follow what is left on disk, not whether the deletion reported success.
    // Compare the fully locked folder, where the deletion also fails but the model is complete and
    // keeps its mark.
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::fluidAudio)) << "marked downloaded with files gone";
    EXPECT_EQ(settings->selectedEngine(), EngineType::appleSpeechAnalyzer);
}

// ---------------------------------------------------------------------------
// Taps that select

TEST_F(EnginePicker, TappingAnEngineOnDiskSelectsItAndTellsTheCaller) {
    UserDefaults::standard().setString(u("selectedTranscriptionLanguage"), u("en"));
    makeStores();
    downloadParakeet();
    downloadWhisper(WhisperModelVariant::tiny);
    makePicker();
    showAndRefresh();
    picker->cardWidgets(EngineType::fluidAudio).button->click();
    EXPECT_EQ(settings->selectedEngine(), EngineType::fluidAudio);
    // With the model on disk no question is needed, so no confirmation may have been created.
    EXPECT_FALSE(picker->confirmation());
    // The same tap again writes nothing new but tells the caller again.
    picker->cardWidgets(EngineType::fluidAudio).button->click();
    picker->cardWidgets(EngineType::appleSpeechAnalyzer).button->click();
    EXPECT_EQ(settings->selectedEngine(), EngineType::appleSpeechAnalyzer);
    // Return on a focused card taps it.
    picker->whisperHeader()->click();
    // The key goes straight to the row's button, so the row need not be reached with Tab first.
    // The list was opened on the line above because the row is inside it.
    QTest::keyClick(picker->variantWidgets(WhisperModelVariant::tiny).button, Qt::Key_Return);
    EXPECT_EQ(settings->selectedEngine(), EngineType::whisperKit);
    EXPECT_EQ(settings->selectedWhisperModel(), WhisperModelVariant::tiny);
    // Four taps, four reports, in their order. Parakeet is there twice because tapping the engine
    // in use also tells the caller, who may be waiting for an answer even when no setting changes.
    EXPECT_EQ(ready, (QList<EngineType>{EngineType::fluidAudio, EngineType::fluidAudio, EngineType::appleSpeechAnalyzer,
                                        EngineType::whisperKit}));
}

// Each engine row Tab reaches is drawn otherwise with the focus than without.
TEST_F(EnginePicker, EachDownloadArrowIsAButtonThatAsksForItsModelAndShowsAFocusMark) {
    runtimes->qwen3 = std::make_shared<ScriptedQwen3Runtime>();
    runtimes->qwen3->present = false;  // its runtime, not its model
    runtimes->qwen3->modelFolder = qwen3Folder();
    make();
    // Opens the Whisper list, without which the arrow on the Small row would be hidden and could
    // not take the focus.
    picker->toggleWhisperList();
    // A widget reports the focus only while its window is active, so both the request and the wait
    // have to come before the first setFocus().
    QApplication::setActiveWindow(picker.get());
    ASSERT_TRUE(waitUntil([&] { return picker->isActiveWindow(); }));
    // The widgets are held by reference, so each case looks at the picker's current widgets. The
    // Whisper row fits the same type as the engine cards, which lets one loop serve both.
    struct Case {
        const char* title;
        const EnginePickerView::CardWidgets& widgets;
        std::function<bool()> asked;
    };
    const QList<Case> cases{
        {"Parakeet", picker->cardWidgets(EngineType::fluidAudio), [&] { return picker->showingParakeetDownloadAlert(); }},
        {"Qwen3", picker->cardWidgets(EngineType::qwen3), [&] { return picker->showingQwen3DownloadAlert(); }},
        {"Small", picker->variantWidgets(WhisperModelVariant::small), [&] { return picker->showingDownloadAlert(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QAbstractButton* arrow = c.widgets.cloud;
        ASSERT_NE(arrow, nullptr);
        ASSERT_TRUE(arrow->isVisibleTo(picker.get()));
        EXPECT_TRUE(arrow->isEnabled());
        EXPECT_TRUE(arrow->focusPolicy() & Qt::TabFocus);
        // A screen reader hears only this name, so it has to say which model the arrow belongs to,
        // for example "Small: Download this model".
        EXPECT_EQ(arrow->accessibleName(), u(c.title) + u(": Download this model"));
        // The keyboard's place shows on it.
        arrow->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(arrow->hasFocus());
        // Draws the arrow once with the focus and once without. Any difference between the
        // pictures counts, so the test does not depend on how the mark looks.
        const QImage withFocus = arrow->grab().toImage();
        arrow->clearFocus();
        EXPECT_NE(withFocus, arrow->grab().toImage());
        // A click asks as the row does; Escape leaves the model where it was.
        arrow->click();
        EXPECT_TRUE(c.asked());
        ASSERT_TRUE(picker->shownConfirmation());
        // The question is closed before the next case, so each arrow is tried without an earlier
        // question still on screen.
        pressOnConfirmation(Qt::Key_Escape);
        EXPECT_FALSE(c.asked());
    }
    EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
    EXPECT_TRUE(whisper->downloadingModels().isEmpty());
}

TEST_F(EnginePicker, EachEngineRowShowsAFocusMarkWhenTabReachesIt) {
    make();
    QApplication::setActiveWindow(picker.get());
    ASSERT_TRUE(waitUntil([&] { return picker->isActiveWindow(); }));
    // Collects the names instead of stopping at the first, so that one run lists every row without
    // a mark.
    QStringList unmarked;
    int rows = 0;
    for (EngineType engine : {EngineType::appleSpeechAnalyzer, EngineType::fluidAudio, EngineType::qwen3}) {
        QPushButton* row = picker->cardWidgets(engine).button;
        // A locked row cannot take the focus, so it is left out. Here that is Qwen3, whose runtime
        // is missing.
        if (!row || !row->isVisibleTo(picker.get()) || !row->isEnabled()) continue;  // Tab passes it by
        ++rows;
        row->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(row->hasFocus()) << qPrintable(row->objectName()) << " enabled " << row->isEnabled() << " policy "
                                     << int(row->focusPolicy());
        const QImage withFocus = row->grab().toImage();
        row->clearFocus();
        if (withFocus == row->grab().toImage()) unmarked << row->objectName();
    }
    // If every row had been skipped the list of unmarked ones would be empty too and the test
    // would pass without having looked at anything.
    EXPECT_GT(rows, 0);
    EXPECT_TRUE(unmarked.isEmpty()) << qPrintable(unmarked.join(QLatin1Char(' ')));
}
