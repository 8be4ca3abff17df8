#pragma once

// A dictation controller for the verification page: the demo records with a
// recorder that hands out real WAV files and transcribes with a scripted
// engine (tests/controller/dictation_fakes.h); the paste is either the real
// one (the system's injector: the clipboard and XTest) or a scripted one
// that types into whatever has the keyboard focus in this program, as the
// real paste would, or fails the way the real one can.

#include "controller/app_view_model.h"
#include "controller/dictation_fakes.h"
#include "system/injection/text_injector.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <optional>

namespace verifytest {

// What the scripted paste does.
enum class Paste {
    intoFocus,       // the text arrives in the focused field
    intoFocusLater,  // it arrives there 100 ms after the paste returned (a slow target)
    blankIntoFocus,  // only spaces and line breaks arrive
    nothingArrives,  // the paste "went through" but nothing reached the field
    refused,         // no accessibility: the injector refuses
    fails,           // the key events could not be made
};

class ScriptedPaste final : public DictationInjector {
public:
    Paste mode = Paste::intoFocus;
    int calls = 0;
    QString lastText;
    QWidget* focusAtPaste = nullptr;

    QCoro::Task<> inject(QString text, std::stop_token) override {
        ++calls;
        lastText = text;
        focusAtPaste = QApplication::focusWidget();
        switch (mode) {
        case Paste::refused: throw TextInjector::InjectionError(TextInjector::InjectionError::accessibilityNotGranted);
        case Paste::fails: throw TextInjector::InjectionError(TextInjector::InjectionError::eventCreationFailed);
        case Paste::nothingArrives: co_return;
        case Paste::intoFocusLater:
            if (auto* field = qobject_cast<QPlainTextEdit*>(focusAtPaste))
                QTimer::singleShot(100, field, [field, text] { field->insertPlainText(text); });
            co_return;
        case Paste::intoFocus:
        case Paste::blankIntoFocus:
            if (auto* field = qobject_cast<QPlainTextEdit*>(focusAtPaste))
                field->insertPlainText(mode == Paste::intoFocus ? text : QStringLiteral("  \n \t"));
            co_return;
        }
    }
};

// The controller over the doubles; `realPaste` uses the system's injector.
struct VerifyController {
    explicit VerifyController(bool realPaste = false) {
        recorder->folder = folder.path();
        UserDefaults::standard().setBool(QStringLiteral("soundFeedbackEnabled"), false);
        UserDefaults::standard().setString(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        AppViewModel::Environment env;
        env.microphoneAuthorized = [] { return true; };
        env.accessibilityTrusted = [] { return true; };
        env.selectedModelPresent = []() -> QCoro::Task<bool> { co_return true; };
        env.platformSpeechAvailable = [] { return true; };
        env.ensureUpdaterManager = [] {};
        env.recorder = recorder;
        if (!realPaste) env.injector = paste;
        env.desktop = std::make_shared<dictationtest::FakeDesktop>();
        env.createEngine = [this](EngineType type, std::optional<QString>) -> std::shared_ptr<TranscriptionEngine> {
            return std::make_shared<dictationtest::FakeEngine>(script, type);
        };
        vm = std::make_unique<AppViewModel>(nullptr, env);
        vm->setState(AppState::idle);
    }

    QTemporaryDir folder;
    std::shared_ptr<dictationtest::FakeRecorder> recorder = std::make_shared<dictationtest::FakeRecorder>();
    std::shared_ptr<ScriptedPaste> paste = std::make_shared<ScriptedPaste>();
    std::shared_ptr<dictationtest::EngineScript> script = std::make_shared<dictationtest::EngineScript>();
    std::unique_ptr<AppViewModel> vm;
};

}  // namespace verifytest
