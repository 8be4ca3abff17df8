#pragma once

// A dictation brought to the program's own preview panel, as a user meets
// it: the controller over the dictation doubles (recorder, engine, paster,
// desktop) with the real panels as its presenter, the style chosen, and,
// for the banner, a paste that failed the way asked. Shared by the layout
// test and the screenshot renderer.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "platform/user_defaults.h"
#include "ui/indicators/indicator_style.h"
#include "ui/panels/panel_presenter.h"
#include "ui/panels/preview_window.h"
#include "ui/panels/preview_window_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace previewscene {

enum class Banner { none, pasteFailed, pasteKeysRefused };

inline void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Scene {
    std::shared_ptr<dictationtest::FakeRecorder> recorder = std::make_shared<dictationtest::FakeRecorder>();
    std::shared_ptr<dictationtest::FakeInjector> injector = std::make_shared<dictationtest::FakeInjector>();
    std::shared_ptr<dictationtest::FakeDesktop> desktop = std::make_shared<dictationtest::FakeDesktop>();
    std::shared_ptr<dictationtest::EngineScript> script = std::make_shared<dictationtest::EngineScript>();
    PanelPresenter presenter;
    std::unique_ptr<AppViewModel> vm;

    ~Scene() {
        if (PreviewWindowController::shared().panel())
            QCoro::waitFor(PreviewWindowController::shared().dismissAndRestoreFocus(std::nullopt));
        vm.reset();
    }

    // The preview of `spoken` for the indicator `style`, with the banner
    // asked for; false when the road did not get there. Recordings go to
    // `folder`.
    bool open(const QString& folder, const QString& style, const QString& spoken, Banner banner) {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setBool(QStringLiteral("soundFeedbackEnabled"), false);
        defaults.setBool(QStringLiteral("skipPreviewEnabled"), false);
        defaults.setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(style);
        RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(QStringLiteral("center"));
        recorder->folder = folder;
        script->texts = {spoken};
        AppViewModel::Environment env = dictationtest::scriptedEnvironment(recorder, injector, desktop, script);
        env.dominantLanguage = [](const QString&) { return std::optional<QString>(QStringLiteral("en")); };
        env.playSound = [](const QString&) {};
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setPresenter(&presenter);
        vm->setState(AppState::idle);
        QCoro::waitFor(vm->startRecording({}));
        if (vm->state() != AppState::recording) return false;
        QCoro::waitFor(vm->stopRecordingAndTranscribeAsync());
        if (vm->state() != AppState::previewing) return false;
        if (banner != Banner::none) {
            // No window to go back to (the stand-in desktop has none in
            // front): the paste itself fails, as asked.
            desktop->frontmost.reset();
            injector->failure = banner == Banner::pasteKeysRefused ? TextInjector::InjectionError::accessibilityNotGranted
                                                                   : TextInjector::InjectionError::eventCreationFailed;
            PreviewWindow* first = PreviewWindowController::shared().view();
            if (!first) return false;
            QCoro::waitFor(vm->injectText(first->editedText(), true));
            if (vm->state() != AppState::previewing) return false;
        }
        // Placed, faded in, laid out.
        spin(400);
        return PreviewWindowController::shared().panel() != nullptr;
    }
};

}  // namespace previewscene
