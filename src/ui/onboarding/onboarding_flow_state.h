#pragma once

#include <QObject>

// What the pages of the first-run flow report back to the flow, and the one
// thing the flow tells a page: the flow creates each page afresh whenever
// its step comes on screen, but these survive the pages and live as long as
// the flow. Each setter announces a change only when the value changes.
// Main thread.
class OnboardingFlowState : public QObject {
    Q_OBJECT
public:
    explicit OnboardingFlowState(QObject* parent = nullptr) : QObject(parent) {}

    // The try-it page: its demo dictation produced a transcript.
    bool hasTranscribed() const { return hasTranscribed_; }
    void setHasTranscribed(bool value);
    // The try-it page: the demo cannot run here.
    bool demoUnavailable() const { return demoUnavailable_; }
    void setDemoUnavailable(bool value);
    // The try-it page: the chosen engine can transcribe now (its model is
    // here and loaded). True until the page reports otherwise.
    bool engineReady() const { return engineReady_; }
    void setEngineReady(bool value);
    // Raised by the flow each time the user tries to go on from the try-it
    // page before it is ready; the page draws attention to its record
    // control at each change.
    int recordAttentionNudge() const { return recordAttentionNudge_; }
    void nudgeRecordAttention();
    // The accessibility page: the user may go on.
    bool canContinueAccessibility() const { return canContinueAccessibility_; }
    void setCanContinueAccessibility(bool value);
    // The verification page: the user may go on.
    bool canContinueVerify() const { return canContinueVerify_; }
    void setCanContinueVerify(bool value);
    // The last page's start button was pressed.
    bool didFinishAllSet() const { return didFinishAllSet_; }
    void setDidFinishAllSet(bool value);

signals:
    void hasTranscribedChanged(bool value);
    void demoUnavailableChanged(bool value);
    void engineReadyChanged(bool value);
    void recordAttentionNudgeChanged(int value);
    void canContinueAccessibilityChanged(bool value);
    void canContinueVerifyChanged(bool value);
    void didFinishAllSetChanged(bool value);

private:
    bool hasTranscribed_ = false;
    bool demoUnavailable_ = false;
    bool engineReady_ = true;
    int recordAttentionNudge_ = 0;
    bool canContinueAccessibility_ = false;
    bool canContinueVerify_ = false;
    bool didFinishAllSet_ = false;
};
