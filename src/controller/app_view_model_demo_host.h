/*
 * Forwards each request of the onboarding demo to the one AppViewModel it wraps, so the demo
 * records and transcribes with the controller's own recorder and engine, and its changes go out
 * through the controller's onboardingDemoChanged signal.
 */
#pragma once

// The controller as its OnboardingDemo sees it (the controller's own files only).

#include "controller/app_view_model.h"
#include "controller/engine_lifecycle.h"
#include "controller/onboarding_demo.h"

// What the demo asks of the controller.
class AppViewModel::DemoHost final : public OnboardingDemo::Host {
public:
    explicit DemoHost(AppViewModel& controller) : vm_(controller) {}

    QObject* lifetime() override { return &vm_; }
    std::shared_ptr<DictationRecorder> recorder() const override { return vm_.environment_.recorder; }
    QCoro::Task<bool> requestMicrophoneAccessIfNeeded() override { return vm_.requestMicrophoneAccessIfNeeded(); }
    std::shared_ptr<TranscriptionEngine> transcriptionEngine() const override { return vm_.engine_->transcriptionEngine(); }
    QCoro::Task<> initializeTranscriptionEngine() override { return vm_.engine_->initializeTranscriptionEngine(); }
    void disposeOfRecording(const QString& path) const override { vm_.disposeOfRecording(path); }
    void demoChanged() override { emit vm_.onboardingDemoChanged(); }

private:
    // Not owned: the controller has to outlive this host, since every call goes through it.
    AppViewModel& vm_;
};
