// The history page in the settings window on a real X server with openbox,
// used with a pointer (XTest): hovering shows a row's buttons, its copy
// button fills the desktop's clipboard (read back by another program), the
// pill plays the kept recording, and the row's context menu deletes it.

#include "audio/wav_file.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_waveform.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "platform/user_defaults.h"
#include "ui/settings/history_audio_pill.h"
#include "ui/settings/history_options_view.h"
#include "ui/settings/setting_controls.h"
#include "ui/settings/history_row_view.h"
#include "ui/settings/history_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"

#include <QAction>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>
#include <QApplication>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>

namespace {

// Drives the X server's real pointer over a connection of its own, so that events reach the
// widgets by way of the server and window manager, as a user's would. Positions are in global
// screen coordinates. Check ok() first: the other methods use the display without testing it.
class Pointer {
public:
    Pointer() : display_(XOpenDisplay(nullptr)) {}
    ~Pointer() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_; }
    // Xlib buffers requests, so the flush sends the motion at once. The event loop then has to run
    // because the widgets under test live in this same process and see the motion only when their
    // events are handled.
    void moveTo(const QPoint& at) {
        XTestFakeMotionEvent(display_, -1, at.x(), at.y(), CurrentTime);
        XFlush(display_);
        spinEventLoop(60);
    }
    // A fake button event carries no position and acts wherever the pointer is, hence the move
    // first. Press and release are separate events with the loop run between them, so widgets
    // handle the press before the release.
    void click(const QPoint& at, unsigned int button = 1) {
        moveTo(at);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XFlush(display_);
        spinEventLoop(40);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XFlush(display_);
        spinEventLoop(60);
    }

private:
    Display* display_;
};

QPoint centreOf(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

// The widget's centre once the window's layout has stopped moving it.
QPoint settledCentreOf(const QWidget* widget) {
    QPoint last = centreOf(widget);
    // Settled means that two readings 50 ms apart agree. If the widget is still moving when the
    // wait runs out, the latest reading is returned and no failure is reported.
    waitUntil([&] {
        spinEventLoop(50);
        const QPoint now = centreOf(widget);
        const bool same = now == last;
        last = now;
        return same;
    }, 3000);
    return last;
}

// What another program reads from the desktop's clipboard.
QString clipboardSeenByAnotherProgram() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // This process owns the selection: it must keep serving it meanwhile.
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 5000);
    // If xclip cannot start, this is an empty string, so the caller's comparison fails instead of
    // hanging.
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

}  // namespace

TEST(HistoryOnTheDesktop, APointerCopiesPlaysAndDeletesThroughARow) {
    Pointer pointer;
    ASSERT_TRUE(pointer.ok());
    PulseServerFixture pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    L10n::setLanguage(QStringLiteral("en"));

    QTemporaryDir folder;
    QString error;
    // Locals are destroyed in reverse order: the settings view goes before the model, the model
    // before the container whose raw pointer it was given, and the folder holding the store last.
    auto container = ModelContainer::open(TranscriptionRecord::schema(), folder.filePath(QStringLiteral("history.store")), &error);
    ASSERT_TRUE(container) << error.toStdString();
    AppViewModel model(container.get(), quietEnvironment());
    HistoryContext& context = *model.historyContext();

    // A kept recording in the program's own history audio folder.
    const QString source = folder.filePath(QStringLiteral("take.wav"));
    {
        WavFileWriter writer(source, 16000);
        // Three seconds at 16000 samples a second make 48000 samples, matching the 3.0 given to
        // the record below.
        std::vector<std::int16_t> samples(16000 * 3);
        // A 440 Hz tone with a peak of 8000. At i = 9 the angle is 2π × 0.2475, whose sine is
        // about 0.9999, so the sample is 7999 after truncation.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::int16_t(8000 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
        writer.append(samples.data(), samples.size());
        // Closed before the import and the waveform computation read the file.
        writer.close();
    }
    const std::optional<QString> kept = HistoryAudioStore::shared().importRecording(source);
    ASSERT_TRUE(kept);
    auto withAudio = std::make_shared<TranscriptionRecord>(QStringLiteral("Send the report tomorrow."), std::nullopt,
                                                           QStringLiteral("auto"), 3.0, kept);
    withAudio->setAudioWaveform(encodeWaveformBuckets(*computeWaveformBuckets(source, 120)));
    auto older = std::make_shared<TranscriptionRecord>(QStringLiteral("An older note."), std::nullopt,
                                                       QStringLiteral("auto"), 2.0, std::nullopt);
    // Two hours back, which makes the entry with audio the newer one. The test expects that one in
    // the first row.
    older->setTimestamp(QDateTime::currentDateTime().addSecs(-7200));
    context.insert(older);
    context.insert(withAudio);
    ASSERT_TRUE(context.save());

    SettingsView settings(&model);
    settings.setObjectName(QStringLiteral("SettingsWindow"));
    ASSERT_TRUE(bringToFront(&settings));
    // The call is not told which window to use; the next check proves that it switched this one.
    openSettingsWindow(SettingsSection::history);
    ASSERT_EQ(settings.selectedSection(), SettingsSection::history);
    auto* page = qobject_cast<HistoryView*>(settings.page(SettingsSection::history));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->builtRows().size() == 2; }));
    HistoryRowView* row = page->builtRows().front();
    ASSERT_EQ(row->record(), withAudio);

    // Hovering shows the row's buttons; its copy button fills the clipboard.
    pointer.moveTo(settledCentreOf(row->textLabel()));
    // The copy button is hidden until the row is hovered, so its position is worth clicking only
    // after this wait.
    ASSERT_TRUE(waitUntil([&] { return row->isHovered() && row->copyButton()->isVisible(); }));
    pointer.click(centreOf(row->copyButton()));
    EXPECT_EQ(clipboardSeenByAnotherProgram(), QStringLiteral("Send the report tomorrow."));
    pointer.moveTo(centreOf(page->searchField()));
    EXPECT_TRUE(waitUntil([&] { return !row->isHovered() && !row->copyButton()->isVisible(); }));

    // The pill's button plays the recording; a second click pauses it.
    HistoryAudioPill* pill = row->audioPill();
    ASSERT_NE(pill, nullptr);
    HistoryAudioPlayer& player = HistoryAudioPlayer::shared();
    pointer.click(centreOf(pill->playButton()));
    ASSERT_TRUE(waitUntil([&] { return player.playingFileName() == kept; }));
    // Progress shows that sound is really advancing, beyond the file name being set. The pausing
    // click must still land within the three seconds of the recording.
    EXPECT_TRUE(waitUntil([&] { return player.progress() > 0.05; }, 5000));
    pointer.click(centreOf(pill->playButton()));
    EXPECT_TRUE(player.isPaused());
    EXPECT_EQ(pill->buttonSymbol(), QStringLiteral("play.circle.fill"));

    // The context menu's last item deletes the entry and its recording.
    pointer.click(centreOf(row->textLabel()), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }));
    // The text is checked before the click, so a reordered menu fails here instead of triggering
    // another action.
    QAction* remove = menu->actions().constLast();
    ASSERT_EQ(remove->text(), L10n::string(QStringLiteral("common.delete")));
    // actionGeometry() is relative to the menu, while the pointer needs screen coordinates.
    pointer.click(menu->mapToGlobal(menu->actionGeometry(remove).center()));
    // From here on the row and its pill are no longer used, since their record is gone.
    ASSERT_TRUE(waitUntil([&] { return page->records().size() == 1; }));
    EXPECT_EQ(page->records().front(), older);
    EXPECT_FALSE(HistoryAudioStore::shared().audioURL(kept).has_value());
    // The player is shared and was left paused on the deleted recording.
    player.stop();

    // The options' save panel, opened from the popover, records the file.
    pointer.click(settledCentreOf(page->optionsButton()));
    ASSERT_TRUE(waitUntil([&] { return page->showingOptions(); }));
    HistoryOptionsView* options = page->optionsView();
    pointer.click(settledCentreOf(options->outputSwitch()));
    // The choose button appears only once the output switch is on.
    ASSERT_TRUE(waitUntil([&] { return options->chooseButton()->isVisible(); }));
    const QString chosen = folder.filePath(QStringLiteral("dictations.jsonl"));
    bool answered = false;
    // Armed before the click because a modal dialog may run its own event loop and keep click()
    // from returning. Settling, moving and pressing take at least 50 + 60 + 40 = 150 ms of the
    // 300, and the rest is left for the dialog to appear. If none is up by then, answered stays
    // false and the wait below fails.
    QTimer::singleShot(300, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        EXPECT_EQ(dialog->parentWidget(), &settings) << "over the settings window, not the popover";
        dialog->setDirectory(folder.path());
        // The name is entered without a suffix, yet the path expected below ends in .jsonl, so
        // this also covers the suffix being added.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(QStringLiteral("dictations"));
        // Invoked by name because accept() is protected in QFileDialog.
        QMetaObject::invokeMethod(dialog, "accept");
        answered = true;
    });
    pointer.click(settledCentreOf(options->chooseButton()));
    ASSERT_TRUE(waitUntil([&] { return answered; }, 5000));
    // The choice must reach the stored defaults, the model and the label, which shows the file
    // name without its folder.
    EXPECT_TRUE(waitUntil([&] { return UserDefaults::standard().stringForKey(QStringLiteral("outputFilePath")) == chosen; }));
    ASSERT_TRUE(model.outputFileURL());
    EXPECT_EQ(model.outputFileURL()->toLocalFile(), chosen);
    EXPECT_EQ(options->fileLabel()->fullText(), QStringLiteral("dictations.jsonl"));
}
