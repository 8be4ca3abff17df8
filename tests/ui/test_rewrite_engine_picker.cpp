// The rewrite-engine picker of the engine settings: choosing a Gemma model,
// confirming its download, following the engine's load and deleting models,
// over an engine that records what it is asked.

#include "ui/settings/rewrite_engine_picker_view.h"

#include "core/async.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "settings/engine_settings_manager.h"
#include "support/test_support.h"

#include <QTest>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using LoadState = RewriteModelEngine::LoadState;

// The local engine, as the picker sees it: a load marks its model current at
// once, reports loading, waits until the test lets it go (when it holds a
// gate), then fails or makes the model resident and downloaded.
class FakeEngine : public RewriteModelEngine {
public:
    // What loadState() answers. Tests either write it directly before the picker exists, which
    // emits nothing, or go through report(), which also tells the listeners.
    LoadState state;
    // Set at the very start of a load and left alone by a failure or a cancellation; only deleting
    // that same model clears it. Several tests below lean on a model staying current without ever
    // having loaded.
    std::optional<MLXModelChoice> current;
    // A model with no entry counts as not downloaded, so an empty map is a fresh machine.
    QMap<MLXModelChoice, bool> onDisk;
    // One entry per call, added before the load can wait or fail, so a test can check what was
    // asked for while the load is still held.
    QList<std::optional<MLXModelChoice>> loads;
    QList<MLXModelChoice> deletions;
    // Read only after the gate has opened. It stays set, so each later load fails with the same
    // message until a test clears it.
    std::optional<QString> failure;
    // Null lets a load run to its end inside the call. A test that wants to look at the row
    // halfway must set this before the load starts.
    std::shared_ptr<async::Event> gate;
    // Counts the calls of isDownloaded(), which is const, hence mutable. It lets a test tell an
    // answer from the picker's snapshot from a question to the engine.
    mutable int downloadQuestions = 0;

    LoadState loadState() const override { return state; }
    std::optional<MLXModelChoice> currentModel() const override { return current; }
    bool isDownloaded(MLXModelChoice model) const override {
        ++downloadQuestions;
        return onDisk.value(model, false);
    }
    // QCoro tasks start running when called, so everything up to the gate has happened by the time
    // the caller gets the task back: the call is recorded, the model is current and the state is
    // loading at 0. Without a gate the whole load, failure included, is over by then.
    QCoro::Task<void> load(std::optional<MLXModelChoice> model) override {
        loads << model;
        current = model;
        emit currentModelChanged();
        report(LoadState::loading(0));
        if (gate) {
            // A copy of its own keeps the event alive while the coroutine is suspended, since
            // anyOf gets only a raw pointer and a test could replace the gate meanwhile.
            std::shared_ptr<async::Event> waitFor = gate;
            QCoro::Task<bool> waiting = async::anyOf({waitFor.get()}, std::chrono::milliseconds(-1));
            co_await waiting;
        }
        if (failure) {
            // The state turns to failed before the exception leaves, so whoever listens to the
            // signal sees the reason before the awaiting caller catches the error.
            report(LoadState::failed(*failure));
            throw std::runtime_error(failure->toStdString());
        }
        // A load that succeeds needs a model, as the optional is dereferenced here. The disk entry
        // comes before the loaded report, so a listener that asks isDownloaded() on that signal
        // already gets true.
        onDisk[*model] = true;
        report(LoadState::loaded());
    }
    QList<MLXModelChoice> cancellations;
    // Ends only the reported state, and only if a load is under way. The model stays current and a
    // load held at the gate stays suspended; once let go, it would carry on and report itself
    // loaded.
    void cancelDownload(MLXModelChoice model) override {
        cancellations << model;
        if (state.kind == LoadState::Kind::loading) report(LoadState::idle());
    }
    // The disk entry and the current model are both cleared before the first signal, so a listener
    // to either one sees the finished deletion. Deleting a model that is not current emits
    // nothing, so the picker has to notice that case without the engine's signals.
    void deleteModel(MLXModelChoice model) override {
        deletions << model;
        onDisk[model] = false;
        if (current == model) {
            current.reset();
            report(LoadState::idle());
            emit currentModelChanged();
        }
    }
    // The raw value is part of the text so that the popover test can tell which model's entries it
    // was given.
    QStringList highlights(MLXModelChoice model) const override {
        return {rawValue(model) + u(" is fast"), u("Runs entirely on this computer")};
    }
    QStringList caveats(MLXModelChoice model) const override { return {u("One-time download of ") + rawValue(model)}; }

    // Stores before it emits, because the signal carries no value and listeners read loadState()
    // again. Tests call it to play progress, or a stop from elsewhere, without running a load.
    void report(LoadState next) {
        state = std::move(next);
        emit loadStateChanged();
    }
};

// Each test gets a fresh engine, but the settings are one shared object that outlives it. The
// picker refers to the engine, so it must go first; the tests ensure this by holding it in a local
// variable.
class RewriteEnginePicker : public ::testing::Test {
protected:
    // Undoes what an earlier test chose. The rewrite engine starts as one other than mlxGemma4, so
    // a test that finds mlxGemma4 afterwards knows that the picker stored it.
    void SetUp() override {
        settings().setSelectedRewriteEngine(RewriteEngineChoice::appleIntelligence);
        settings().setSelectedMLXModel(MLXModelChoice::gemma4_e2b);
    }
    static EngineSettingsManager& settings() { return EngineSettingsManager::shared(); }

    // Fill the engine's fields before calling this: writing them emits no signal, so a picker
    // already open would not hear of it. The picker is shown because some checks ask for real
    // visibility, such as that of the download question.
    std::unique_ptr<RewriteEnginePickerView> makePicker() {
        auto picker = std::make_unique<RewriteEnginePickerView>(engine, settings());
        picker->show();
        return picker;
    }

    FakeEngine engine;
};

}  // namespace

TEST(RewriteRows, NameTheirModelsInOrder) {
    EXPECT_EQ(allRewriteRows(), (QList<RewriteRow>{RewriteRow::gemma, RewriteRow::gemmaLarge}));
    struct Case {
        RewriteRow row;
        const char* raw;
        MLXModelChoice model;
        const char* name;
        const char* size;
        const char* log;
    };
    // Model and row are checked in both directions, so a row added with only one half of the
    // mapping fails here.
    for (const Case& c : {Case{RewriteRow::gemma, "gemma", MLXModelChoice::gemma4_e2b, "Gemma", "~3.4 GB", "Gemma 4 E2B"},
                          Case{RewriteRow::gemmaLarge, "gemmaLarge", MLXModelChoice::gemma4_e4b, "Gemma (larger)",
                               "~5.0 GB", "Gemma 4 E4B"}}) {
        EXPECT_EQ(rawValue(c.row), u(c.raw));
        EXPECT_EQ(modelOf(c.row), c.model);
        EXPECT_EQ(rowOf(c.model), c.row);
        EXPECT_EQ(nameOf(c.row), u(c.name));
        EXPECT_EQ(sizeOf(c.row), u(c.size));
        EXPECT_EQ(logNameOf(c.row), u(c.log));
    }
    EXPECT_EQ(descriptionOf(RewriteRow::gemma), u("Good speed, good quality"));
    // The percentage is cut, not rounded: 0.426 is 42.6 percent and must read 42%, so a row never
    // claims progress it has not reached.
    EXPECT_EQ(RewriteEnginePickerView::percentText(0.426), u("42%"));
    EXPECT_EQ(RewriteEnginePickerView::percentText(1.0), u("100%"));
    EXPECT_EQ(RewriteEnginePickerView::percentText(0.0), u("0%"));
    EXPECT_EQ(RewriteEnginePickerView::downloadAlertTitle(MLXModelChoice::gemma4_e4b), u("Download Gemma (larger)?"));
    // With no model the titles fall back to a general question, while the message has no such form
    // and comes back empty. Callers must test the message before dereferencing it.
    EXPECT_EQ(RewriteEnginePickerView::downloadAlertTitle(std::nullopt), u("Download model?"));
    EXPECT_EQ(RewriteEnginePickerView::deleteAlertTitle(std::nullopt), u("Delete model?"));
    EXPECT_FALSE(RewriteEnginePickerView::downloadAlertMessage(std::nullopt));
    EXPECT_EQ(*RewriteEnginePickerView::downloadAlertMessage(MLXModelChoice::gemma4_e2b),
              u("Gemma (~3.4 GB) will be downloaded and cached at ~/.cache/murmela. The download runs in the "
                "background; you can cancel it on its row here or in the tray menu."));
    EXPECT_EQ(*RewriteEnginePickerView::deleteAlertMessage(MLXModelChoice::gemma4_e4b),
              u("This will free ~5.0 GB. The model can be re-downloaded later."));

    // In French: the names, the questions and the sizes, with no English
    // word and French units.
    L10n::setLanguage(u("fr"));
    // The same calls now answer in French, so these texts must be looked up at each call and not
    // kept from the first use.
    EXPECT_EQ(nameOf(RewriteRow::gemmaLarge), u("Gemma (plus grand)"));
    EXPECT_EQ(sizeOf(RewriteRow::gemma), u("~3,4 Go"));
    EXPECT_EQ(RewriteEnginePickerView::downloadAlertTitle(MLXModelChoice::gemma4_e4b), u("Télécharger Gemma (plus grand) ?"));
    EXPECT_EQ(RewriteEnginePickerView::downloadAlertTitle(std::nullopt), u("Télécharger le modèle ?"));
    EXPECT_EQ(RewriteEnginePickerView::deleteAlertTitle(MLXModelChoice::gemma4_e2b), u("Supprimer Gemma ?"));
    EXPECT_EQ(RewriteEnginePickerView::deleteAlertTitle(std::nullopt), u("Supprimer le modèle ?"));
    EXPECT_EQ(*RewriteEnginePickerView::deleteAlertMessage(MLXModelChoice::gemma4_e4b),
              u("Cela libérera ~5,0 Go. Le modèle pourra être téléchargé de nouveau plus tard."));
    // The language belongs to the whole process and later tests compare English texts, so it must
    // not stay French. The checks above are EXPECTs, which do not leave the test when they fail,
    // so this line is still reached.
    L10n::setLanguage(QString());
}

TEST_F(RewriteEnginePicker, ChoosingAModelNotOnDiskAsksForItsDownloadAndKeepsTheChoice) {
    auto picker = makePicker();
    picker->rowWidgets(RewriteRow::gemma).select->click();
    EXPECT_EQ(settings().selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
    EXPECT_EQ(settings().selectedMLXModel(), MLXModelChoice::gemma4_e2b);
    // An ASSERT, since the lines below dereference the question and would crash without it.
    ASSERT_TRUE(picker->showingDownloadAlert());
    EXPECT_EQ(picker->modelToDownload(), MLXModelChoice::gemma4_e2b);
    ASSERT_TRUE(picker->downloadAlert());
    EXPECT_EQ(picker->downloadAlert()->text(), u("Download Gemma?"));
    EXPECT_TRUE(picker->downloadAlert()->isVisible());

    // The buttons are found by object name, not by caption, so the test does not depend on the
    // language.
    picker->downloadAlert()->findChild<QPushButton*>(u("cancel"))->click();
    EXPECT_FALSE(picker->showingDownloadAlert());
    EXPECT_TRUE(engine.loads.isEmpty());
    EXPECT_EQ(settings().selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
    EXPECT_EQ(settings().selectedMLXModel(), MLXModelChoice::gemma4_e2b);
    // A selected row still shows the arrow while its model is not on disk: the missing download
    // outranks the selection.
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemma).symbol->property("symbol").toString(), u("arrow.down.circle"));
    EXPECT_FALSE(picker->rowWidgets(RewriteRow::gemma).cloud->isHidden());
}

TEST_F(RewriteEnginePicker, TheDownloadArrowOfAModelNotOnDiskIsAButtonThatAsksForItsDownload) {
    auto picker = makePicker();
    for (RewriteRow row : allRewriteRows()) {
        SCOPED_TRACE(rawValue(row).toStdString());
        QPushButton* arrow = picker->rowWidgets(row).cloud;
        ASSERT_NE(arrow, nullptr);
        EXPECT_FALSE(arrow->isHidden());
        EXPECT_TRUE(arrow->focusPolicy() & Qt::TabFocus);
        // Only the ending is fixed; what comes before the colon is left open, as it may differ
        // from row to row.
        EXPECT_TRUE(arrow->accessibleName().endsWith(u(": Download this model"))) << arrow->accessibleName().toStdString();
        arrow->click();
        ASSERT_TRUE(picker->showingDownloadAlert());
        EXPECT_EQ(picker->modelToDownload(), modelOf(row));
        // The question is answered within the loop, so that the next row's check cannot pass on a
        // question left over from this one.
        picker->downloadAlert()->findChild<QPushButton*>(u("cancel"))->click();
        EXPECT_FALSE(picker->showingDownloadAlert());
    }
    EXPECT_TRUE(engine.loads.isEmpty());
}

TEST_F(RewriteEnginePicker, AConfirmedDownloadShowsItsProgressUntilTheModelIsLoaded) {
    // Without the gate the load would finish inside the click on confirm, and the row's
    // downloading state could not be observed.
    engine.gate = std::make_shared<async::Event>();
    auto picker = makePicker();
    ConsoleCapture console;
    picker->select(RewriteRow::gemmaLarge);
    picker->downloadAlert()->findChild<QPushButton*>(u("confirm"))->click();
    EXPECT_TRUE(console.contains(u("[REWRITE_PICKER] startDownload: Gemma 4 E4B")));
    EXPECT_EQ(engine.loads, (QList<std::optional<MLXModelChoice>>{MLXModelChoice::gemma4_e4b}));

    // References into the picker's own row widgets, read again after each change; they are good
    // only as long as the picker lives.
    const auto& large = picker->rowWidgets(RewriteRow::gemmaLarge);
    const auto& small = picker->rowWidgets(RewriteRow::gemma);
    EXPECT_TRUE(picker->isDownloading(RewriteRow::gemmaLarge));
    EXPECT_FALSE(large.select->isEnabled());
    EXPECT_FALSE(large.spinner->isHidden());
    EXPECT_FALSE(large.progressRow->isHidden());
    EXPECT_TRUE(large.description->isHidden());
    EXPECT_TRUE(large.trash->isHidden());
    EXPECT_TRUE(large.cloud->isHidden());
    // The other row stays usable.
    EXPECT_TRUE(small.select->isEnabled());
    EXPECT_TRUE(small.progressRow->isHidden());
    EXPECT_FALSE(small.description->isHidden());

    engine.report(LoadState::loading(0.426));
    EXPECT_EQ(large.percent->text(), u("42%"));
    EXPECT_DOUBLE_EQ(picker->downloadProgress(), 0.426);

    engine.gate->set();
    // Opening the gate only lets the load go on; the picker's own waiting code ends later, so the
    // test runs the event loop until no model is downloading.
    ASSERT_TRUE(waitUntil([&] { return !picker->downloadingModel(); }));
    // Progress rests at 1.0 after a success, while the failure test below expects it back at 0.0.
    EXPECT_DOUBLE_EQ(picker->downloadProgress(), 1.0);
    EXPECT_TRUE(picker->downloadedSnapshot().value(MLXModelChoice::gemma4_e4b));
    EXPECT_TRUE(large.select->isEnabled());
    EXPECT_EQ(large.symbol->property("symbol").toString(), u("checkmark.circle.fill"));
    EXPECT_FALSE(large.trash->isHidden());
    EXPECT_TRUE(large.spinner->isHidden());
    EXPECT_FALSE(large.description->isHidden());
    EXPECT_EQ(large.description->text(), u("Higher quality, larger download"));
}

// A load of a model not on disk that something else started (a profile, a
// dictation's correction) shows on its row, with the row's cancel button,
// which stops it: the row offers the download again, plainly.
TEST_F(RewriteEnginePicker, ADownloadStartedElsewhereShowsOnItsRowAndItsCancelStopsIt) {
    engine.gate = std::make_shared<async::Event>();
    // The load has already reported loading and made its model current when this returns, before
    // there is a picker to hear the signals. The picker must therefore read the engine's state
    // when it opens.
    QCoro::Task<void> elsewhere = engine.load(MLXModelChoice::gemma4_e4b);
    auto picker = makePicker();
    const auto& large = picker->rowWidgets(RewriteRow::gemmaLarge);
    EXPECT_TRUE(picker->isDownloading(RewriteRow::gemmaLarge)) << "the page opened on a download under way";
    EXPECT_TRUE(large.cancel->isVisibleTo(picker.get()));
    EXPECT_TRUE(picker->rowWidgets(RewriteRow::gemma).cancel->isHidden());
    // A trap for the cut to whole percents: in doubles 0.29 * 100 is 28.999999999999996, so plain
    // truncation of the product would show 28%.
    engine.report(LoadState::loading(0.29));
    EXPECT_EQ(large.percent->text(), u("29%"));

    ConsoleCapture console;
    large.cancel->click();
    EXPECT_EQ(engine.cancellations, (QList<MLXModelChoice>{MLXModelChoice::gemma4_e4b}));
    EXPECT_TRUE(console.contains(u("[REWRITE_PICKER] cancelDownload: Gemma 4 E4B")));
    EXPECT_FALSE(picker->isDownloading(RewriteRow::gemmaLarge));
    EXPECT_TRUE(large.cancel->isHidden());
    EXPECT_FALSE(large.cloud->isHidden());
    EXPECT_EQ(large.symbol->property("symbol").toString(), u("arrow.down.circle"));
    EXPECT_EQ(large.description->text(), u("Higher quality, larger download"));
    EXPECT_TRUE(large.select->isEnabled());
    // Chosen again: asked for again.
    picker->select(RewriteRow::gemmaLarge);
    // The engine still names this model as current after the cancellation, yet the question comes:
    // being current does not count as being on disk.
    EXPECT_TRUE(picker->showingDownloadAlert());
    picker->answerDownloadAlert(false);

    // Stopped where it ran (the tray): the row lets go of it too.
    engine.report(LoadState::loading(0.1));
    // No new load is needed for this report to land on the large row, since gemma4_e4b is still
    // the engine's current model.
    EXPECT_TRUE(picker->isDownloading(RewriteRow::gemmaLarge));
    engine.report(LoadState::idle());
    EXPECT_FALSE(picker->isDownloading(RewriteRow::gemmaLarge));
    EXPECT_TRUE(large.cancel->isHidden());
    // Lets the load started at the top go, so that it is not left waiting at the gate.
    engine.gate->set();
}

TEST_F(RewriteEnginePicker, AFailedDownloadSaysWhyAndOffersTheDownloadAgain) {
    // With no gate the load throws without ever waiting, so this also covers an error that is
    // there as soon as the picker awaits it.
    engine.failure = u("the hub refused the request");
    auto picker = makePicker();
    ConsoleCapture console;
    picker->select(RewriteRow::gemma);
    picker->answerDownloadAlert(true);
    ASSERT_TRUE(waitUntil([&] { return console.contains(u("[REWRITE_PICKER] download error: the hub refused the request")); }));
    const auto& row = picker->rowWidgets(RewriteRow::gemma);
    EXPECT_FALSE(picker->downloadingModel());
    EXPECT_DOUBLE_EQ(picker->downloadProgress(), 0.0);
    EXPECT_EQ(row.description->text(), u("Download failed: the hub refused the request"));
    // The error belongs to the row that failed; the other keeps its ordinary description.
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemmaLarge).description->text(), u("Higher quality, larger download"));
    EXPECT_EQ(row.symbol->property("symbol").toString(), u("arrow.down.circle"));
    EXPECT_FALSE(row.cloud->isHidden());
    // A further tap asks for the download again.
    picker->select(RewriteRow::gemma);
    EXPECT_TRUE(picker->showingDownloadAlert());
}

TEST_F(RewriteEnginePicker, ChoosingWhileTheEngineLoadsChangesOnlyTheSelection) {
    // Loading with no current model, so the load belongs to neither row. The picker must hold back
    // its question and its own load on the engine's state alone.
    engine.state = LoadState::loading(0.3);
    auto picker = makePicker();
    picker->select(RewriteRow::gemmaLarge);
    EXPECT_EQ(settings().selectedMLXModel(), MLXModelChoice::gemma4_e4b);
    EXPECT_EQ(settings().selectedRewriteEngine(), RewriteEngineChoice::mlxGemma4);
    EXPECT_FALSE(picker->showingDownloadAlert());
    EXPECT_FALSE(picker->downloadAlert());
    EXPECT_TRUE(engine.loads.isEmpty());
}

TEST_F(RewriteEnginePicker, ChoosingADownloadedModelLoadsItUnlessItIsCurrent) {
    engine.onDisk = {{MLXModelChoice::gemma4_e2b, true}, {MLXModelChoice::gemma4_e4b, true}};
    engine.current = MLXModelChoice::gemma4_e2b;
    engine.state = LoadState::loaded();
    settings().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    auto picker = makePicker();
    // Both models are on disk, so the symbols tell only the selection apart: a filled check for
    // the selected row, an empty circle for the other. The downloaded badge appears only where the
    // check does not already say it.
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemma).symbol->property("symbol").toString(), u("checkmark.circle.fill"));
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemmaLarge).symbol->property("symbol").toString(), u("circle"));
    EXPECT_FALSE(picker->rowWidgets(RewriteRow::gemmaLarge).downloadedBadge->isHidden());
    EXPECT_TRUE(picker->rowWidgets(RewriteRow::gemma).downloadedBadge->isHidden());

    // The selected, current row: nothing changes, nothing loads.
    ConsoleCapture console;
    picker->select(RewriteRow::gemma);
    EXPECT_TRUE(engine.loads.isEmpty());
    // Not even a log line: the tap on a row both selected and current must return before doing
    // anything.
    EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join(u("\n")).toStdString();

    // Another downloaded row starts loading it.
    picker->select(RewriteRow::gemmaLarge);
    // Both halves are needed. The state was already loaded before the tap, and the new model
    // becomes current before its load ends, so either one alone could be true too early.
    ASSERT_TRUE(waitUntil([&] { return engine.state == LoadState::loaded() && engine.current == MLXModelChoice::gemma4_e4b; }));
    EXPECT_EQ(engine.loads, (QList<std::optional<MLXModelChoice>>{MLXModelChoice::gemma4_e4b}));
    EXPECT_FALSE(picker->showingDownloadAlert());
    EXPECT_TRUE(picker->isSelected(RewriteRow::gemmaLarge));
    EXPECT_FALSE(picker->isSelected(RewriteRow::gemma));
}

TEST_F(RewriteEnginePicker, AFailedLoadKeepsTheModelCurrentSoAFurtherTapStartsNothing) {
    // On disk, so the tap loads at once without a question. This is what sets it apart from the
    // failed download above, where a further tap asks again.
    engine.onDisk = {{MLXModelChoice::gemma4_e2b, true}};
    engine.failure = u("the weights are damaged");
    auto picker = makePicker();
    picker->select(RewriteRow::gemma);
    ASSERT_TRUE(waitUntil([&] { return engine.state.kind == LoadState::Kind::failed; }));
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemma).description->text(), u("Download failed: the weights are damaged"));
    picker->select(RewriteRow::gemma);
    // The failed load left its model current, and a downloaded model that is current is not loaded
    // again, so the count stays at one.
    EXPECT_EQ(engine.loads.size(), 1);
}

TEST_F(RewriteEnginePicker, DeletingTheSelectedModelMovesTheSelectionToTheOther) {
    engine.onDisk = {{MLXModelChoice::gemma4_e2b, true}, {MLXModelChoice::gemma4_e4b, false}};
    settings().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    auto picker = makePicker();
    EXPECT_TRUE(picker->rowWidgets(RewriteRow::gemmaLarge).trash->isHidden());
    picker->rowWidgets(RewriteRow::gemma).trash->click();
    ASSERT_TRUE(picker->showingDeleteAlert());
    EXPECT_EQ(picker->deleteAlert()->text(), u("Delete Gemma?"));
    EXPECT_EQ(picker->deleteAlert()->informativeText(), u("This will free ~3.4 GB. The model can be re-downloaded later."));
    // Return answers Cancel: nothing is deleted, the question comes again.
    ASSERT_TRUE(picker->deleteAlert()->defaultButton());
    EXPECT_EQ(picker->deleteAlert()->defaultButton()->objectName(), u("cancel"));
    // Makes sure the box is open as a dialog before the key is sent, so that Return reaches its
    // default button.
    picker->deleteAlert()->open();
    QTest::keyClick(picker->deleteAlert(), Qt::Key_Return);
    EXPECT_TRUE(engine.deletions.isEmpty());
    EXPECT_FALSE(picker->showingDeleteAlert());
    picker->rowWidgets(RewriteRow::gemma).trash->click();
    ASSERT_TRUE(picker->showingDeleteAlert());
    picker->deleteAlert()->findChild<QPushButton*>(u("confirm"))->click();
    EXPECT_EQ(engine.deletions, QList<MLXModelChoice>{MLXModelChoice::gemma4_e2b});
    // Even though the other model is not on disk.
    EXPECT_EQ(settings().selectedMLXModel(), MLXModelChoice::gemma4_e4b);
    // The picker's snapshot must follow the deletion by itself; the test never refreshes it.
    EXPECT_FALSE(picker->downloadedSnapshot().value(MLXModelChoice::gemma4_e2b));
    EXPECT_EQ(picker->rowWidgets(RewriteRow::gemma).symbol->property("symbol").toString(), u("arrow.down.circle"));
}

TEST_F(RewriteEnginePicker, DeletingAnotherModelLeavesTheSelectionAlone) {
    engine.onDisk = {{MLXModelChoice::gemma4_e2b, true}, {MLXModelChoice::gemma4_e4b, true}};
    settings().setSelectedRewriteEngine(RewriteEngineChoice::mlxGemma4);
    auto picker = makePicker();
    // Asked twice, answered no and then yes, to show that a refusal leaves nothing behind that
    // blocks or confirms the next question.
    picker->askToDelete(RewriteRow::gemmaLarge);
    picker->answerDeleteAlert(false);
    EXPECT_TRUE(engine.deletions.isEmpty());
    picker->askToDelete(RewriteRow::gemmaLarge);
    picker->answerDeleteAlert(true);
    EXPECT_EQ(engine.deletions, QList<MLXModelChoice>{MLXModelChoice::gemma4_e4b});
    EXPECT_EQ(settings().selectedMLXModel(), MLXModelChoice::gemma4_e2b);
}

TEST_F(RewriteEnginePicker, TheDownloadTestAsksTheEngineOnlyForModelsMissingFromTheSnapshot) {
    engine.onDisk = {{MLXModelChoice::gemma4_e2b, true}};
    RewriteEnginePickerView picker(engine, settings());
    picker.refreshDownloadedSnapshot();
    // Taken as a baseline instead of a fixed number, so the test does not depend on how often
    // building and refreshing the picker ask the engine.
    const int asked = engine.downloadQuestions;
    // The disk changes behind the picker's back: the snapshot answers until it is refreshed.
    engine.onDisk[MLXModelChoice::gemma4_e2b] = false;
    EXPECT_TRUE(picker.isDownloaded(RewriteRow::gemma));
    // The refresh stored a false for this model too. A stored false is an answer and not a gap, so
    // the count checked below must not rise.
    EXPECT_FALSE(picker.isDownloaded(RewriteRow::gemmaLarge));
    EXPECT_EQ(engine.downloadQuestions, asked);
    picker.refreshDownloadedSnapshot();
    EXPECT_FALSE(picker.isDownloaded(RewriteRow::gemma));
}

TEST_F(RewriteEnginePicker, TheInformationPopoverListsBenefitsAndLimitations) {
    auto picker = makePicker();
    picker->rowWidgets(RewriteRow::gemmaLarge).info->click();
    ASSERT_EQ(picker->showingInfoPopover(), RewriteRow::gemmaLarge);
    ASSERT_TRUE(picker->infoPopover());
    // Gives the popover time in the event loop to settle before its labels are read.
    spinEventLoop(50);
    QStringList entries;
    for (const QLabel* label : picker->infoPopover()->findChildren<QLabel*>(u("entry"))) entries << label->text();
    // Order counts: the engine's highlights come first, then its caveats.
    EXPECT_EQ(entries, (QStringList{u("gemma4_e4b is fast"), u("Runs entirely on this computer"),
                                    u("One-time download of gemma4_e4b")}));
    EXPECT_TRUE(picker->infoPopover()->findChild<QLabel*>(u("engine.benefits")));
    EXPECT_TRUE(picker->infoPopover()->findChild<QLabel*>(u("engine.limitations")));
    // Another row's popover replaces it (the first one going later does not end
    // the state); closing that one ends the popover state.
    picker->showInfo(RewriteRow::gemma);
    spinEventLoop(50);
    EXPECT_EQ(picker->showingInfoPopover(), RewriteRow::gemma);
    // The state is cleared some time after close(), hence the wait below instead of a direct
    // check.
    picker->infoPopover()->close();
    ASSERT_TRUE(waitUntil([&] { return !picker->showingInfoPopover(); }));
}
