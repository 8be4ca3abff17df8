// Renders the history page (also with a dictation kept untranscribed), the quick-settings panel, the Personalization
// page and the model download window (its download also in French) offscreen into PNG files for review
// (docs/screens/):
//
//   make_screens <folder> [--scale 2] [--font-scale 1.5]
//
// --scale renders at that device pixel ratio (QT_SCALE_FACTOR), --font-scale
// with the application font that many times larger, as a larger desktop font
// gives it; the file names then carry both ("quick-settings@2x-font1.5.png").
// Without them the files are those at the plain scale and font.
//
// It runs in a temporary home of its own over a history store it fills
// with sample dictations and one kept recording; nothing of the real user's
// settings or history is touched.

#include "ui/screen_run.h"
#include "audio/wav_file.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "history/history_audio_player.h"
#include "history/history_audio_store.h"
#include "history/history_context.h"
#include "history/history_waveform.h"
#include "history/transcription_record.h"
#include "platform/model_container.h"
#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/fake_environment.h"
#include "ui/download/model_download_view.h"
#include "ui/settings/history_options_view.h"
#include "ui/settings/history_row_view.h"
#include "ui/settings/history_view.h"
#include "ui/settings/quick_settings_view.h"
#include "ui/kit/settings_section.h"
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Lets layouts and animations finish.
bool save(QWidget& widget, const QString& path) {
    QCoreApplication::processEvents();
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

void add(HistoryContext& context, const QString& text, qint64 secondsAgo, std::optional<QString> original,
         double duration, std::optional<QString> audio = std::nullopt, const QString& source = QString()) {
    auto record = std::make_shared<TranscriptionRecord>(text, original, QStringLiteral("auto"), duration, audio);
    record->setTimestamp(QDateTime::currentDateTime().addSecs(-secondsAgo));
    if (audio) record->setAudioWaveform(encodeWaveformBuckets(computeWaveformBuckets(source, 120).value_or(std::vector<float>())));
    context.insert(record);
}

// Speech-like: a few bursts of a voiced tone with pauses between them.
void writeSpeechLike(const QString& path, double seconds) {
    WavFileWriter writer(path, 16000);
    std::vector<std::int16_t> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        const double envelope = std::max(0.0, std::sin(2.0 * M_PI * 0.7 * t)) * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.1 * t));
        samples[i] = std::int16_t(12000 * envelope * std::sin(2.0 * M_PI * 180.0 * t));
    }
    writer.append(samples.data(), samples.size());
    writer.close();
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "make_screens");
    if (!run) return 2;
    const QString out = run->folder;
    const double fontScale = run->fontScale;
    const QString suffix = run->suffix();
    const auto file = [&](const char* name) { return run->file(name); };
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = true;

    QString error;
    auto container = ModelContainer::open(TranscriptionRecord::schema(), home.filePath(QStringLiteral("history.store")), &error);
    if (!container) {
        std::fprintf(stderr, "history store: %s\n", qPrintable(error));
        return 2;
    }
    AppViewModel model(container.get(), quietEnvironment());
    HistoryContext& context = *model.historyContext();

    {
        SettingsView settings(&model);
        settings.resize(QSize(920, std::max(620, int(500 * fontScale))).expandedTo(settings.sizeHint()));
        settings.show();
        settings.setSelectedSection(SettingsSection::history);
        ok &= save(settings, file("history-empty"));
    }

    const QString source = home.filePath(QStringLiteral("take.wav"));
    writeSpeechLike(source, 9.4);
    const std::optional<QString> kept = HistoryAudioStore::shared().importRecording(source);
    add(context, QStringLiteral("Older entries show their date."), 9 * 86400, std::nullopt, 12.0);
    add(context, QStringLiteral("Book the train to Lyon for Thursday morning and send the tickets to Élodie."), 3 * 86400,
        std::nullopt, 6.2);
    add(context, QStringLiteral("Le rendez-vous est déplacé à demain, 10 h 30."), 5 * 3600,
        QStringLiteral("le rendez-vous est déplacé à demain dix heures trente"), 4.8);
    add(context, QStringLiteral("Please review the budget before the meeting."), 42 * 60,
        QStringLiteral("please uh review the budget before the the meeting"), 3.9);
    add(context, QStringLiteral("Remind me to call the bank about the invoice, it is due on Friday."), 20, std::nullopt,
        9.4, kept, source);
    context.save();

    {
        SettingsView settings(&model);
        settings.resize(QSize(920, std::max(620, int(500 * fontScale))).expandedTo(settings.sizeHint()));
        settings.show();
        settings.setSelectedSection(SettingsSection::history);
        auto* page = qobject_cast<HistoryView*>(settings.page(SettingsSection::history));
        // The records are read off the main thread: the page fills shortly.
        screenWaitUntil([&] { return !page || (page->isSettled() && page->builtRows().size() > 2); });
        QCoreApplication::processEvents();
        if (page && page->builtRows().size() > 2) page->builtRows()[2]->toggleOriginal();
        screenSettle(400);
        ok &= save(settings, file("history-rows"));

        // Playing: the newest entry's recording, a third of the way in.
        if (page && kept) {
            HistoryRowView* first = page->builtRows().front();
            first->setHovered(true);
            HistoryAudioPlayer::shared().play(*kept, *HistoryAudioStore::shared().audioURL(kept), 0.37);
            ok &= save(settings, file("history-playing"));
            HistoryAudioPlayer::shared().stop();
            first->setHovered(false);
        }

        page->setSearchText(QStringLiteral("the"));
        screenWaitUntil([&] { return page->isSettled(); });
        screenSettle(100);
        ok &= save(settings, file("history-search"));

        // A dictation kept without a transcript (the program ended while it
        // was recorded) heads the list with its Transcribe button.
        page->setSearchText(QString());
        const QString untranscribed = home.filePath(QStringLiteral("recording_5D0C2E9A-1F4B-4C55-9E2A-7B3C1D9E8F10.wav"));
        writeSpeechLike(untranscribed, 14.2);
        model.untranscribedRecordings().keep(untranscribed);
        page->reloadUntranscribed();
        screenWaitUntil([&] { return page->isSettled() && !page->untranscribedRows().empty(); });
        screenSettle(300);
        ok &= save(settings, file("history-untranscribed"));
    }

    {
        UserDefaults::standard().setBool(QStringLiteral("outputToFile"), true);
        model.setOutputFileURL(QUrl::fromLocalFile(home.filePath(QStringLiteral("dictations/murmela-transcripts-2025.jsonl"))));
        HistoryOptionsView options(&model);
        options.show();
        ok &= save(options, file("history-options"));
    }

    {
        // The panel as this system shows it before the local model is
        // downloaded (correction switched off, what is missing and its
        // Download link; Auto-translate follows translation), and with the
        // model available.
        QuickSettingsView system(&model, [] {});
        system.show();
        // Sized as the panel sizes it: to the height its wrapped texts take.
        system.resize(system.sizeHint());
        ok &= save(system, file("quick-settings"));
        QuickSettingsSources withModel = QuickSettingsSources::system();
        withModel.textProcessing = [] { return TextProcessingGate{TextProcessingGate::Outcome::available, std::nullopt}; };
        AppRulesEngine::shared().setEnabled(true);
        UserDefaults::standard().setBool(QStringLiteral("autoTranslateEnabled"), true);
        QuickSettingsView full(&model, [] {}, withModel);
        full.show();
        full.resize(full.sizeHint());
        ok &= save(full, file("quick-settings-language-model"));
    }
    {
        // The settings window's Personalization page, tall enough for all
        // of it.
        SettingsView settings(&model);
        settings.resize(QSize(920, std::max(620, int(500 * fontScale))).expandedTo(settings.sizeHint()));
        settings.show();
        settings.setSelectedSection(SettingsSection::personalization);
        screenSettle(300);
        ok &= save(settings, file("personalization"));
    }
    {
        // The "model-download" window: the model asked for, then its
        // download under way.
        model.setState(AppState::needsModelDownload);
        // Its whole content, as a screen that holds it shows it (this
        // offscreen one is smaller).
        ModelDownloadView window(&model, [] {});
        auto* area = window.findChild<QScrollArea*>(QStringLiteral("modelDownloadScroll"));
        const auto fit = [&] {
            QLayout* content = area->widget()->layout();
            content->activate();
            const int width = std::max(450, content->minimumSize().width());
            window.resize(width, content->hasHeightForWidth() ? content->totalHeightForWidth(width)
                                                              : content->sizeHint().height());
            window.show();
            screenSettle();
            for (int round = 0; round < 5 && area->verticalScrollBar()->maximum() > 0; ++round) {
                window.resize(width, window.height() + area->verticalScrollBar()->maximum());
                screenSettle();
            }
        };
        fit();
        // The focus where the program's window opens with it.
        window.primaryButton()->setFocus(Qt::ActiveWindowFocusReason);
        screenSettle(300);
        ok &= save(window, file("model-download-window"));
        model.setState(AppState::downloading(0.426));
        fit();
        screenSettle(300);
        ok &= save(window, file("model-download-window-progress"));
        model.setState(AppState::idle);
    }
    {
        // The download under way in French, its Cancel with the keyboard.
        L10n::setLanguage(QStringLiteral("fr"));
        model.setState(AppState::needsModelDownload);
        ModelDownloadView window(&model, [] {});
        auto* area = window.findChild<QScrollArea*>(QStringLiteral("modelDownloadScroll"));
        model.setState(AppState::downloading(0.426));
        QLayout* content = area->widget()->layout();
        content->activate();
        const int width = std::max(450, content->minimumSize().width());
        window.resize(width, content->hasHeightForWidth() ? content->totalHeightForWidth(width) : content->sizeHint().height());
        window.show();
        screenSettle();
        for (int round = 0; round < 5 && area->verticalScrollBar()->maximum() > 0; ++round) {
            window.resize(width, window.height() + area->verticalScrollBar()->maximum());
            screenSettle();
        }
        window.activateWindow();
        window.cancelButton()->setFocus(Qt::TabFocusReason);
        screenSettle(300);
        ok &= save(window, file("model-download-window-progress-fr"));
        model.setState(AppState::idle);
        L10n::setLanguage(QStringLiteral("en"));
    }
    return ok ? 0 : 1;
}
