/*
 * Gives the preview session access to the controller's state, transcription and undo stack without
 * storing any of it. The stack is the same one the pipeline's pushes add to, so both sides work on
 * one list.
 */
#pragma once

// The controller as its PreviewSession sees it (the controller's own files only).

#include "controller/app_view_model.h"
#include "controller/preview_session.h"

class AppViewModel::PreviewHost final : public PreviewSession::Host {
public:
    explicit PreviewHost(AppViewModel& controller) : vm_(controller) {}

    QObject* lifetime() override { return &vm_; }
    AppState state() const override { return vm_.state_; }
    void setState(const AppState& state) override { vm_.setState(state); }
    void setTranscription(std::optional<QString> text) override { vm_.setTranscription(std::move(text)); }
    quint64 transcriptionRevision() const override { return vm_.transcriptionRevision_; }
    // The live list, not a copy: a push or setTransformationStack() changes what the reference
    // shows.
    const QList<TextTransformation>& transformationStack() const override { return vm_.transformationStack_; }
    void setTransformationStack(QList<TextTransformation> stack) override {
        vm_.setTransformationStack(std::move(stack));
    }
    void setError(std::optional<TalvoError> error) override { vm_.setError(std::move(error)); }
    DictationPresenter& presenter() const override { return vm_.presenter(); }
    // Only drops the current dictation, without closing its log session or releasing its media
    // pause. The argument refers to the very pointer being cleared, so forgetDictation() must not
    // read it after the reset.
    void forgetCurrentDictation() override {
        if (vm_.current_) vm_.forgetDictation(vm_.current_);
    }
    std::optional<QString> effectiveTranscriptionContext() const override {
        return vm_.effectiveTranscriptionContext();
    }
    void translationConfigurationChanged() override { emit vm_.translationConfigurationChanged(); }

private:
    AppViewModel& vm_;
};
