#pragma once

#include <QStringList>

#include <memory>

class ParakeetRuntime;
class Qwen3Runtime;
class WhisperRuntime;

#include <qcoro/qcorotask.h>

// Which speech-engine runtimes this system has. Every availability answer of
// the engine factory and of the platform speech engine's static checks comes
// from here, so a runtime that joins the program later (or a test that plays
// a given system) changes this one place and nothing else.
//
// An engine kind is offered only where its runtime is: on a system without
// one, its engines cannot transcribe, and the factory says why.
//
// The answers may be asked from any thread. A task returned here resumes its
// awaiting coroutine on the thread that awaits it.
class EngineRuntimeAvailability {
public:
    virtual ~EngineRuntimeAvailability();

    // Whether the platform's on-device speech recogniser (the engine kind
    // appleSpeechAnalyzer) is installed.
    virtual bool platformSpeechPresent() const;
    // The locales the platform recogniser can transcribe, as locale
    // identifiers ("en_US", "fr"), in the recogniser's order. Empty when it
    // offers none or is not installed.
    virtual QCoro::Task<QStringList> platformSpeechLocales() const;
    // Whether the Qwen3 speech runtime is installed.
    virtual bool qwen3RuntimePresent() const;
    // The runtimes themselves, none when absent.
    virtual std::shared_ptr<Qwen3Runtime> qwen3Runtime() const;
    virtual std::shared_ptr<WhisperRuntime> whisperRuntime() const;
    bool whisperRuntimePresent() const { return whisperRuntime() != nullptr; }
    // Whether the Parakeet speech runtime is installed.
    virtual bool parakeetRuntimePresent() const;
    // The Parakeet speech layer, none when absent.
    virtual std::shared_ptr<ParakeetRuntime> parakeetRuntime() const;

    // The answers of this base class are those of a system without any of
    // these runtimes.

    // The answers for this system: the platform recogniser is PocketSphinx
    // (SpeechRecognizer::system()), present, offering the locales of its
    // installed models; the Parakeet and Whisper runtimes are the speech
    // layers on ONNX Runtime, and so is the Qwen3 runtime.
    static std::shared_ptr<const EngineRuntimeAvailability> system();
};
