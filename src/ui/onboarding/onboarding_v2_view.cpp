/*
 * Runs the first-run flow: a header with the step count, one page at a time and a navigation bar.
 * showStep is the single way to change pages; it replaces the page, refreshes header, buttons, tab
 * order and focus, then emits the signals by which the panel fits its size. The pages report
 * through the shared OnboardingFlowState, whose changes lead back to refreshNavigation, so the
 * buttons follow what the pages find out. The flow ends on the last page or through the defaults
 * dialog, and completed_ lets only the first of these call the completion.
 */
#include "ui/onboarding/onboarding_v2_view.h"
#include "platform/settings_keys.h"

#include "base/engine_types.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "system/hotkeys/recording_hotkey.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/kit/widgets.h"
#include "ui/kit/confirmation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace {


// The eight settings the onboarding defaults write, in the order the
// existing-configuration test looks at them.
const char* const kConfigurationKeys[] = {SettingsKeys::selectedTranscriptionEngine.name,
                                          SettingsKeys::recordingHotkey.name,
                                          SettingsKeys::useCustomShortcut.name,
                                          SettingsKeys::recordingModeHold.name,
                                          "soundFeedbackEnabled",
                                          "skipPreviewEnabled",
                                          "autoTranslateEnabled",
                                          SettingsKeys::autoCorrectEnabled.name};

// A stored Boolean; anything else (absent, a string, a number) is none.
std::optional<bool> storedBool(const UserDefaults& defaults, const char* key) {
    return defaults.booleanIfPresent(QString::fromLatin1(key));
}

// The first letter of each word (words between white space) in capitals,
// the rest in lower case.
QString capitalisedWords(const QString& text) {
    // Lowering everything first means only word starts need a change: "large TURBO" becomes "Large
    // Turbo". A first character that is no letter uses up the word start, so "(beta)" stays as it
    // is.
    QString result = text.toLower();
    bool wordStart = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return result;
}

// The header's close button: an "x" in the secondary shade inside a faintly
// tinted circle, which grows with the font; a ring while it has the focus.
class CloseCircleButton : public QAbstractButton {
public:
    explicit CloseCircleButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Repaints the button when the pointer enters or leaves; the fill depends on underMouse().
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override {
        // One and a half font heights, at least 22: a height of 20 gives 30, a height of 14 would
        // give 21 and so gives 22.
        const int side = std::max(22, int(fontMetrics().height() * 1.5));
        return {side, side};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset leaves room for the focus ring: its line, 2 wide, runs another 0.5 further in
        // and so ends 1 pixel inside the widget.
        const QRectF circle = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        QColor fill = palette().color(QPalette::WindowText);
        // Pressed goes before hovered, since a pressed button is usually under the pointer too.
        fill.setAlphaF(isDown() ? 0.2 : underMouse() ? 0.14 : 0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(circle);
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        // The stroke grows with the button, from 1.5 upwards: a width of 28 gives 2.
        QPen pen(settings_ui::shade(this, settings_ui::Shade::secondary), std::max(1.5, width() / 14.0));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const double arm = circle.width() * 0.17;
        const QPointF c = circle.center();
        painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
        painter.drawLine(c + QPointF(arm, -arm), c + QPointF(-arm, arm));
    }
};

// Drawn over the page area while one page gives way to the next: the
// leaving page slides out towards one edge and fades, the arriving page
// slides in from the other and appears. The real new page is in place
// underneath from the start (clicks reach it), so nothing waits on this.
class PageTransition : public QWidget {
public:
    PageTransition(QWidget* parent, QPixmap leaving, bool backwards)
        : QWidget(parent), leaving_(std::move(leaving)), backwards_(backwards) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    // Until this is called progress_ is 0 and arriving_ is null, so the overlay shows the leaving
    // page standing still. `finished` runs once the animation has ended and is where the caller
    // removes the overlay.
    void start(QPixmap arriving, const std::function<void()>& finished) {
        arriving_ = std::move(arriving);
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDuration(350);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress_ = value.toDouble();
            update();
        });
        connect(animation, &QVariantAnimation::finished, this, finished);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // An opaque ground first: the pictures are partly transparent, and the real page
        // underneath would show through them.
        painter.fillRect(rect(), palette().color(QPalette::Window));
        // Forwards the travel is negative, so pages move left. With a width of 400 and a progress
        // of 0.25 the leaving page is at -100 with opacity 0.75, the arriving one at 300 with
        // opacity 0.25; backwards the signs swap.
        const double travel = width() * (backwards_ ? 1.0 : -1.0);
        painter.setOpacity(1.0 - progress_);
        painter.drawPixmap(QPointF(travel * progress_, 0), leaving_);
        if (!arriving_.isNull()) {
            painter.setOpacity(progress_);
            painter.drawPixmap(QPointF(-travel * (1.0 - progress_), 0), arriving_);
        }
    }

private:
    QPixmap leaving_;
    QPixmap arriving_;
    bool backwards_;
    double progress_ = 0.0;
};

}  // namespace

// ---- Steps --------------------------------------------------------------------------

std::optional<OnboardingV2View::Step> OnboardingV2View::stepFromRawValue(int raw) {
    // Numbers outside 0 to kStepCount - 1 are refused before the cast, so no Step without a page
    // behind it comes out.
    if (raw < 0 || raw >= kStepCount) return std::nullopt;
    return static_cast<Step>(raw);
}

QString OnboardingV2View::stepLabel(Step step) {
    // Steps count from 0 in the code and from 1 for the user.
    return L10n::string(QStringLiteral("Step %lld of %lld"), {int(step) + 1, kStepCount});
}

// ---- Construction -------------------------------------------------------------------

OnboardingV2View::OnboardingV2View(AppViewModel* viewModel, std::function<void()> onComplete, PageFactory pages,
                                   QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      onComplete_(std::move(onComplete)),
      pages_(std::move(pages)),
      state_(new OnboardingFlowState(this)) {
    setObjectName(QStringLiteral("onboardingFlow"));
    // The order of the rows is relied on elsewhere: heightForContent and minimumContentWidth read
    // item 0 as the header and item 2 as the navigation, with the page area between them. A row
    // added here has to be taken up there as well.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 20);
    root->setSpacing(12);

    // Header: the step counter and progress centred, the close button at the
    // right end of the same line (a twin of its width at the left keeps the
    // centre the panel's).
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    close_ = new CloseCircleButton;
    close_->setObjectName(QStringLiteral("onboardingClose"));
    const QString closeTip = L10n::string("Apply defaults and finish later");
    close_->setToolTip(closeTip);
    close_->setAccessibleName(closeTip);
    // The close button is hidden on the last page. Keeping its room then stops the step counter
    // from jumping sideways.
    QSizePolicy keep = close_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    close_->setSizePolicy(keep);
    auto* twin = new QWidget;
    twin->setFixedSize(close_->sizeHint());
    auto* centre = new QVBoxLayout;
    centre->setSpacing(6);
    stepLabel_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary);
    stepLabel_->setObjectName(QStringLiteral("onboardingStepLabel"));
    stepLabel_->setAlignment(Qt::AlignCenter);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("onboardingProgress"));
    // refreshHeader sets the step's number counted from 1, so the first page already shows some
    // progress and the last one a full bar.
    progress_->setRange(0, kStepCount);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(std::max(6, fontMetrics().height() / 3));
    // Room for about 24 characters, at least 200: an average character of 10 gives 240, one of 8
    // stays at 200.
    progress_->setMinimumWidth(std::max(200, fontMetrics().averageCharWidth() * 24));
    progress_->setFocusPolicy(Qt::NoFocus);
    centre->addWidget(stepLabel_, 0, Qt::AlignHCenter);
    centre->addWidget(progress_, 0, Qt::AlignHCenter);
    header->addWidget(twin, 0, Qt::AlignTop);
    header->addStretch(1);
    header->addLayout(centre);
    header->addStretch(1);
    header->addWidget(close_, 0, Qt::AlignTop);
    root->addLayout(header);

    // The page, as wide as the panel allows; it scrolls only when the screen
    // is too small for it.
    pageArea_ = new QScrollArea;
    pageArea_->setObjectName(QStringLiteral("onboardingPageArea"));
    pageArea_->setFrameShape(QFrame::NoFrame);
    pageArea_->setWidgetResizable(true);
    pageArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pageArea_->viewport()->setAutoFillBackground(false);
    pageArea_->setFocusPolicy(Qt::NoFocus);
    root->addWidget(pageArea_, 1);

    // Navigation bar.
    auto* navigation = new QHBoxLayout;
    previous_ = new QPushButton(L10n::string("Previous"));
    previous_->setObjectName(QStringLiteral("onboardingPrevious"));
    next_ = new QPushButton;
    next_->setObjectName(QStringLiteral("onboardingNext"));
    navigation->addWidget(previous_);
    navigation->addStretch(1);
    navigation->addWidget(next_);
    root->addLayout(navigation);

    connect(close_, &QAbstractButton::clicked, this, &OnboardingV2View::showApplyDefaultsConfirm);
    connect(previous_, &QPushButton::clicked, this, &OnboardingV2View::goBack);
    connect(next_, &QPushButton::clicked, this, &OnboardingV2View::pressRightHandButton);

    // Takes none of the signals' arguments: refreshNavigation reads the whole state again, so one
    // slot serves every source and the order in which the signals arrive does not matter.
    const auto refresh = [this] { refreshNavigation(); };
    connect(state_, &OnboardingFlowState::hasTranscribedChanged, this, refresh);
    connect(state_, &OnboardingFlowState::demoUnavailableChanged, this, refresh);
    connect(state_, &OnboardingFlowState::engineReadyChanged, this, refresh);
    connect(state_, &OnboardingFlowState::canContinueAccessibilityChanged, this, refresh);
    connect(state_, &OnboardingFlowState::canContinueVerifyChanged, this, refresh);
    // The demo reaching the microphone tells that it is there now.
    if (viewModel_) connect(viewModel_, &AppViewModel::onboardingDemoChanged, this, refresh);
    connect(state_, &OnboardingFlowState::didFinishAllSetChanged, this, [this](bool finished) {
        if (!finished) return;
        QTimer::singleShot(300, this, [this] {
            // Tested again after the wait, because the flow may have been completed another way in
            // those 300 ms.
            if (completed_) return;
            completed_ = true;
            complete();
            // The completion moves the state on and the application closes
            // the panel then; when the state was already where the
            // completion leaves it (the assistant run again from the
            // settings), nothing would: the flow asks itself.
            QTimer::singleShot(100, this, [this] { emit closeRequested(); });
        });
    });

    // The microphone can come while the try-it page is on screen (a
    // microphone plugged in, the sound server started): the way on follows.
    microphonePoll_ = new QTimer(this);
    // Only showStep starts and stops it, so it runs just while the try-it page is current.
    microphonePoll_->setInterval(1000);
    connect(microphonePoll_, &QTimer::timeout, this, refresh);

    // Comes last: it uses the widgets, the state and the timer made above. The view is not visible
    // yet, so the first page appears without a transition.
    showStep(Step::welcome, false);
}

OnboardingV2View::~OnboardingV2View() {
    // The dialog is made for the window and not for this view, so the view has to take it along.
    // Deleting it later keeps it whole should it be in the middle of a signal.
    if (dialog_) dialog_->deleteLater();
}

// ---- Navigation ---------------------------------------------------------------------

bool OnboardingV2View::isTryItReady() const {
    // A dictation can work: the microphone is there and the chosen engine
    // can transcribe (the microphone alone is always there on Linux).
    const bool microphone = viewModel_ && viewModel_->microphoneAuthorized();
    // One transcription that worked settles it, whatever the other flags say later. Before that
    // all three have to hold: a microphone, a ready engine and a demo that is not marked
    // unavailable.
    return state_->hasTranscribed() || (microphone && state_->engineReady() && !state_->demoUnavailable());
}

bool OnboardingV2View::isTryItSkippable() const {
    // No engine can dictate here: the page is skipped, plainly.
    return !isTryItReady() && state_->demoUnavailable();
}

// On the last step there is no page to move to, so going on means completing, once. The page's own
// conditions are not tested here; that is the work of pressRightHandButton.
void OnboardingV2View::goNext() {
    if (currentStep_ == Step::allSet) {
        if (completed_) return;
        completed_ = true;
        complete();
        return;
    }
    showStep(static_cast<Step>(int(currentStep_) + 1), false);
}

// Going back asks no condition of the page being left, and does nothing on the first one.
void OnboardingV2View::goBack() {
    if (currentStep_ == Step::welcome) return;
    showStep(static_cast<Step>(int(currentStep_) - 1), true);
}

// The gate of each step lives here as well as in refreshNavigation, so a press that arrives by
// another way than the enabled button cannot pass a page that is not done.
void OnboardingV2View::pressRightHandButton() {
    switch (currentStep_) {
    case Step::welcome:
    case Step::hotkey: goNext(); return;
    case Step::tryIt:
        if (isTryItReady() || isTryItSkippable()) {
            goNext();
        } else {
            // The try-it button stays enabled while nothing is ready: instead of refusing
            // silently, the press draws attention to the recording control.
            state_->nudgeRecordAttention();
            refreshNavigation();
        }
        return;
    case Step::accessibility:
        if (state_->canContinueAccessibility()) goNext();
        return;
    case Step::verify:
        if (state_->canContinueVerify()) goNext();
        return;
    case Step::allSet: return;
    }
}

// The order matters: picture of the old page, exchange of the pages, header and buttons for the
// new step, tab order, focus, signals, and the transition last. The new page is usable as soon as
// this returns; the transition is only drawn above it.
void OnboardingV2View::showStep(Step step, bool backwards) {
    // No transition without something to show it on: not before the view is visible, not for the
    // first page, and not in an area without width, which would give an empty picture.
    const bool animate = isVisible() && pageArea_->widget() && pageArea_->viewport()->width() > 0;
    QPixmap leaving;
    if (animate) leaving = pageArea_->viewport()->grab();

    // takeWidget hands the page over to this method, which has to delete it. That happens later,
    // because the call may come from a control on that very page.
    if (QWidget* old = pageArea_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    currentStep_ = step;
    // Stays true while the page is built and until the next turn of the event loop, then falls
    // back by itself; going forwards sets it to false at once.
    isGoingBack_ = backwards;
    if (backwards) {
        QPointer<OnboardingV2View> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->isGoingBack_ = false;
        });
    }

    // The area gets a holder even when the factory is empty or returns null. Sizes, tab order and
    // the event filter all work on the holder, so they need no special case for a missing page.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("onboardingPageHolder"));
    holder->setAutoFillBackground(false);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    page_ = pages_ ? pages_(step, viewModel_, state_) : nullptr;
    if (page_) holderLayout->addWidget(page_);
    pageArea_->setWidget(holder);
    // A page that grows later (a transcript, a banner) asks its host again.
    holder->installEventFilter(this);

    refreshHeader();
    refreshNavigation();
    orderTabs();
    if (step == Step::tryIt) {
        microphonePoll_->start();
    } else {
        microphonePoll_->stop();
    }
    // The page's own focus, or a navigation button that is still there (the
    // user going back with the keyboard), else the way on.
    QWidget* focused = QApplication::focusWidget();
    // refreshNavigation has run by now, so these tests see the buttons as the new step has them.
    // Going back to the first page hides the previous button, for example, and the focus then
    // moves on to the next one. Visibility is asked relative to this view, as the window itself
    // may not be shown yet.
    const bool keepsNavigation = (focused == previous_ || focused == next_ || focused == close_) &&
                                 focused->isVisibleTo(this) && focused->isEnabled();
    if (!holder->isAncestorOf(focused) && !keepsNavigation) {
        if (step != Step::allSet) {
            next_->setFocus(Qt::OtherFocusReason);
        } else if (page_) {
            // The navigation's own button is hidden on the last step, so the page's first default
            // button takes the focus, if there is one.
            for (QPushButton* button : page_->findChildren<QPushButton*>())
                if (button->isDefault()) {
                    button->setFocus(Qt::OtherFocusReason);
                    break;
                }
        }
    }
    emit stepChanged(step);
    emit pageChanged();

    if (!animate) return;
    // Quick steps can come while an earlier transition still runs. Deleting it also drops its
    // animation and its waiting timer, which belong to it.
    delete transition_;
    auto* transition = new PageTransition(this, leaving, backwards);
    transition_ = transition;
    transition->setGeometry(pageArea_->geometry());
    transition->show();
    transition->raise();
    QPointer<PageTransition> guard(transition);
    // The arriving page is taken once its layout has settled.
    QTimer::singleShot(0, transition, [this, guard] {
        if (!guard) return;
        // The signals above may have resized the panel since the overlay was placed. The overlay
        // is a sibling of the page area, not its child, so it does not get into the picture taken
        // next.
        guard->setGeometry(pageArea_->geometry());
        guard->start(pageArea_->viewport()->grab(), [this, guard] {
            if (!guard) return;
            // Cleared only if it is still this transition; a newer one may have taken its place.
            if (transition_ == guard) transition_ = nullptr;
            guard->deleteLater();
        });
    });
}

void OnboardingV2View::refreshHeader() {
    const QString step = stepLabel(currentStep_);
    stepLabel_->setText(step);
    // An accent above a capital ("Étape") can reach past the font's ascent,
    // and a small font's line is cut right at it: the label takes the
    // text's whole ink as margins above and below its line.
    const QFontMetrics metrics(stepLabel_->font());
    const QRect ink = metrics.tightBoundingRect(step);
    // What the ink needs beyond the font's own line, plus 1: ink reaching 17 above the baseline
    // with an ascent of 14 gives a top margin of 4. Ink that stays within the line gives a
    // negative number, taken as 0, so the margin is 1.
    stepLabel_->setContentsMargins(0, std::max(0, -ink.top() - metrics.ascent()) + 1, 0,
                                   std::max(0, ink.bottom() - metrics.descent()) + 1);
    progress_->setValue(int(currentStep_) + 1);
    close_->setVisible(currentStep_ != Step::allSet);
}

// Works everything out afresh from the step and the state, so it can be called at any time and as
// often as wanted; signals, the microphone poll and window activation all do so.
void OnboardingV2View::refreshNavigation() {
    previous_->setVisible(currentStep_ != Step::welcome);
    bool prominent = true;
    bool enabled = true;
    QString label = L10n::string("Continue");
    switch (currentStep_) {
    case Step::welcome:
    case Step::hotkey: label = L10n::string("Next"); break;
    case Step::tryIt:
        // On this page the button is toned down and not disabled, because a press still has an
        // effect when nothing is ready.
        prominent = isTryItReady();
        if (isTryItSkippable()) label = L10n::string("Skip for now");
        break;
    case Step::accessibility: enabled = state_->canContinueAccessibility(); break;
    case Step::verify: enabled = state_->canContinueVerify(); break;
    case Step::allSet: break;
    }
    next_->setVisible(currentStep_ != Step::allSet);
    next_->setText(label);
    // The skip says what is missing.
    const QString why = currentStep_ == Step::tryIt && isTryItSkippable()
                            ? L10n::string("No speech engine can dictate here yet. You can set one up later in Settings, "
                                        "under Engine.")
                            : QString();
    // Written only when it changes, as the poll comes through here every second.
    if (next_->toolTip() != why) {
        next_->setToolTip(why);
        next_->setAccessibleDescription(why);
    }
    next_->setEnabled(enabled);
    // Restyling is done only on a change. An unset property reads as false, so isValid is asked
    // too; otherwise a first call with a plain button would look like no change.
    if (next_->property("prominent").toBool() != prominent || !next_->property("prominent").isValid()) {
        next_->setProperty("prominent", prominent);
        if (prominent) {
            // The active group's colour, so the button looks the same when another window is in
            // front.
            settings_ui::setAccentProminentStyle(next_, palette().color(QPalette::Active, QPalette::Highlight));
        } else {
            next_->setStyleSheet(QString());
            // A default font lets the button inherit its font again.
            next_->setFont(QFont());
        }
    }
}

void OnboardingV2View::orderTabs() {
    // Close button, the page's controls in their own order, the navigation.
    QList<QWidget*> chain{close_};
    if (QWidget* holder = pageArea_->widget()) {
        // Follows the existing focus chain from the holder and stops at the first widget outside
        // it. The list is complete before anything is changed, since setTabOrder rewrites the very
        // chain walked here.
        for (QWidget* w = holder->nextInFocusChain(); w && w != holder && holder->isAncestorOf(w);
             w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus) chain << w;
        }
    }
    chain << previous_ << next_;
    // Links neighbours in pairs: a list of five takes four calls.
    for (int i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

// Does not look at completed_ itself: the callers here test and set it first, which is what keeps
// the completion to a single call.
void OnboardingV2View::complete() {
    // A copy: the completion may end this view.
    const auto onComplete = onComplete_;
    if (onComplete) onComplete();
}

// ---- Keyboard -----------------------------------------------------------------------

void OnboardingV2View::keyPressEvent(QKeyEvent* event) {
    // The keypad's Enter carries the keypad modifier, so that one is allowed. With Shift, Ctrl or
    // Alt held the key is left to the base class.
    const bool plain = !(event->modifiers() & ~(Qt::KeypadModifier));
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        // A focused button goes before the way on: Return on the close button opens the dialog and
        // does not turn the page.
        if (focused && isAncestorOf(focused) && focused->isEnabled() && focused->isVisible()) {
            focused->click();
        } else if (next_->isVisible()) {
            // With the way on disabled, Return does nothing but is still taken, so it does not
            // travel on to the parent.
            if (next_->isEnabled()) next_->click();
        } else if (page_) {
            for (QPushButton* button : page_->findChildren<QPushButton*>())
                if (button->isDefault() && button->isEnabled() && button->isVisible()) {
                    button->click();
                    break;
                }
        }
        event->accept();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape) {
        // The last step hides the close button; Escape is swallowed there without opening the
        // dialog.
        if (close_->isVisible()) showApplyDefaultsConfirm();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool OnboardingV2View::eventFilter(QObject* watched, QEvent* event) {
    // One change in a page can cause several layout requests. The flag joins them into one
    // pageChanged in the next turn of the event loop, when the layout can be measured. Comparing
    // with the current holder leaves out an old one that still waits to be deleted.
    if (event->type() == QEvent::LayoutRequest && watched == pageArea_->widget() && !pageChangePending_) {
        pageChangePending_ = true;
        QTimer::singleShot(0, this, [this] {
            pageChangePending_ = false;
            emit pageChanged();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void OnboardingV2View::changeEvent(QEvent* event) {
    // Back from the desktop's settings: the microphone may be there now.
    if (event->type() == QEvent::ActivationChange) refreshNavigation();
    QWidget::changeEvent(event);
}

// ---- Size ---------------------------------------------------------------------------

int OnboardingV2View::heightForContent(int width) const {
    // The cast relies on the constructor having installed a QVBoxLayout as this view's layout.
    auto* root = static_cast<QVBoxLayout*>(layout());
    const QMargins margins = root->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    // Three rows have two gaps between them. With the margins of 16 and 20 and a spacing of 12
    // this starts at 60; a header of 40, a navigation of 32 and a page of 488 bring it to 620.
    int height = margins.top() + margins.bottom() + 2 * root->spacing();
    height += root->itemAt(0)->sizeHint().height();  // header
    height += root->itemAt(2)->sizeHint().height();  // navigation
    if (QWidget* holder = pageArea_->widget()) {
        holder->ensurePolished();
        // Has the layout take in pending changes first, so that the page is not measured by
        // outdated sizes.
        if (holder->layout()) holder->layout()->activate();
        // Wrapping texts get taller as the room gets narrower, so the page is asked for its height
        // at the inner width: a panel of 500 leaves 452.
        height += holder->hasHeightForWidth() ? holder->heightForWidth(inner) : holder->sizeHint().height();
    }
    return height;
}

int OnboardingV2View::minimumContentWidth() const {
    auto* root = static_cast<QVBoxLayout*>(layout());
    const QMargins margins = root->contentsMargins();
    // The widest of header, navigation and page decides. With the side margins of 24 a page that
    // needs 470 asks for 518, and the panel then becomes wider than its usual 500.
    int width = std::max(root->itemAt(0)->minimumSize().width(), root->itemAt(2)->minimumSize().width());
    if (QWidget* holder = pageArea_->widget()) width = std::max(width, holder->minimumSizeHint().width());
    return width + margins.left() + margins.right();
}

// ---- The apply-defaults dialog --------------------------------------------------------

bool OnboardingV2View::hasExistingConfiguration(const UserDefaults& defaults) {
    for (const char* key : kConfigurationKeys)
        if (defaults.object(QString::fromLatin1(key)).isValid()) return true;
    return false;
}

QString OnboardingV2View::hotkeyName(const UserDefaults& defaults) {
    const QString raw = defaults.value(SettingsKeys::recordingHotkey);
    const std::optional<RecordingHotkey> hotkey = RecordingHotkey::fromRawValue(raw);
    // A stored name that is no known hotkey is shown as the right Command key, the same one the
    // defaults list names.
    return hotkey ? hotkey->localizedName() : RecordingHotkey(RecordingHotkey::rightCommand).localizedName();
}

QString OnboardingV2View::engineSummary(const UserDefaults& defaults, bool platformSpeechAvailable) {
    const std::optional<QString> stored = defaults.stringForKey(SettingsKeys::selectedTranscriptionEngine);
    // A missing engine and an unknown name both end as none and fall through to the default below.
    const std::optional<EngineType> engine = stored ? engineTypeFromRawValue(*stored) : std::nullopt;
    if (engine) {
        switch (*engine) {
        case EngineType::fluidAudio: return displayName(EngineType::fluidAudio);
        case EngineType::qwen3: return displayName(EngineType::qwen3);
        case EngineType::appleSpeechAnalyzer: return displayName(EngineType::appleSpeechAnalyzer);
        case EngineType::whisperKit: {
            const QString model =
                defaults.stringForKey(SettingsKeys::selectedWhisperModel).value_or(QStringLiteral("small"));
            const std::optional<WhisperModelVariant> variant = whisperModelVariantFromRawValue(model);
            return displayName(EngineType::whisperKit) + QLatin1Char(' ') +
                   (variant ? displayName(*variant) : capitalisedWords(model));
        }
        }
    }
    // What the onboarding defaults would choose here.
    if (platformSpeechAvailable) return displayName(EngineType::appleSpeechAnalyzer);
    return L10n::string("Whisper Small (auto-download)");
}

QString OnboardingV2View::missingPermissionsWarning(const SummaryFacts& facts) {
    QStringList missing;
    if (!facts.microphoneAuthorized) missing << L10n::string("Microphone");
    if (!facts.accessibilityTrusted) missing << L10n::string("Accessibility");
    // An empty text when nothing is missing; otherwise it ends with a blank line. The caller can
    // therefore put it in front of the summary without asking which case it is.
    if (missing.isEmpty()) return QString();
    const QLocale locale(L10n::currentLanguage());
    // The language's own rules join the names, in English "Microphone and Accessibility".
    return L10n::string(QStringLiteral("⚠️ Permissions still missing: %@. Dictation will not work until you grant them."),
                        {locale.createSeparatedList(missing)}) +
           QStringLiteral("\n\n");
}

// Reads the stored settings as the user would find them: a setting that is absent shows as its
// default. That is why each flag below is compared with the one value that departs from the
// default, and not simply tested for true.
QString OnboardingV2View::defaultsSummary(const UserDefaults& defaults, const SummaryFacts& facts) {
    const QString bullet = QStringLiteral("\n• ");
    QString text = missingPermissionsWarning(facts);
    text += L10n::string("Murmela will use:");
    text += bullet + engineSummary(defaults, facts.platformSpeechAvailable);
    // Only a stored false means tap to toggle; an absent value is not equal to it and reads as
    // hold to record.
    const bool toggles = storedBool(defaults, SettingsKeys::recordingModeHold.name) == std::optional<bool>(false);
    text += bullet + hotkeyName(defaults) + QStringLiteral(", ") + L10n::string(toggles ? "tap to toggle" : "hold to record");
    const bool preview = storedBool(defaults, "skipPreviewEnabled") == std::optional<bool>(false);
    const bool silent = storedBool(defaults, "soundFeedbackEnabled") == std::optional<bool>(false);
    text += bullet + L10n::string(preview ? "Preview window" : "Direct paste") + QStringLiteral(", ") +
            L10n::string(silent ? "sound off" : "sound on");
    // Compared the other way round, as translation is off by default: only a stored true turns the
    // line to "on".
    const bool translates = storedBool(defaults, "autoTranslateEnabled") == std::optional<bool>(true);
    const bool noCorrection = storedBool(defaults, SettingsKeys::autoCorrectEnabled.name) == std::optional<bool>(false);
    text += bullet + L10n::string(translates ? "Auto-translate on" : "Auto-translate off") + QStringLiteral(" / ") +
            L10n::string(noCorrection ? "auto-correct off" : "auto-correct on");
    if (hasExistingConfiguration(defaults)) {
        // The list above is what "Keep current" keeps; "Use defaults" stores
        // these instead (AppViewModel::writeOnboardingDefaults).
        text += QStringLiteral("\n\n") + L10n::string("“Use defaults” stores instead:");
        // engineSummary is not used here, because it would name the stored engine again. This
        // choice repeats its fallback, and the two have to stay in step.
        text += bullet + (facts.platformSpeechAvailable ? displayName(EngineType::appleSpeechAnalyzer)
                                                        : L10n::string("Whisper Small (auto-download)"));
        text += bullet + RecordingHotkey(RecordingHotkey::rightCommand).localizedName() + QStringLiteral(", ") +
                L10n::string("hold to record");
        text += bullet + L10n::string("Direct paste") + QStringLiteral(", ") + L10n::string("sound on");
        text += bullet + L10n::string("Auto-translate off") + QStringLiteral(" / ") + L10n::string("auto-correct on");
    }
    text += QStringLiteral("\n\n") + L10n::string("You can change everything in Settings.");
    return text;
}

// Without a view model all three facts are false: the summary then warns of both permissions and
// names Whisper as the default engine.
OnboardingV2View::SummaryFacts OnboardingV2View::currentFacts() const {
    SummaryFacts facts;
    facts.microphoneAuthorized = viewModel_ && viewModel_->microphoneAuthorized();
    facts.accessibilityTrusted = viewModel_ && viewModel_->accessibilityTrusted();
    facts.platformSpeechAvailable = viewModel_ && viewModel_->platformSpeechAvailable();
    return facts;
}

QString OnboardingV2View::defaultsSummary() const { return defaultsSummary(UserDefaults::standard(), currentFacts()); }

void OnboardingV2View::showApplyDefaultsConfirm() {
    // One dialog at a time, and none once the flow is completed or on its last page.
    if (dialog_ || completed_ || currentStep_ == Step::allSet) return;
    // Only the buttons made below are set again, so the pointers of the other case stay null and
    // cannot match an answer.
    keepButton_ = useButton_ = applyButton_ = nullptr;
    // With settings stored, "Use defaults" overwrites what the user chose
    // (a destructive answer) and "Keep current" goes on without that.
    const bool stored = hasExistingConfiguration(UserDefaults::standard());
    QMessageBox* dialog = kit::makeConfirmation(
        window(), {L10n::string("Use default settings?"), defaultsSummary(),
                   stored ? L10n::string("Use defaults") : L10n::string("Apply defaults"), stored,
                   stored ? L10n::string("Keep current") : QString()});
    dialog->setObjectName(QStringLiteral("onboardingDefaultsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    kit::cancelButton(dialog)->setObjectName(QStringLiteral("onboardingDefaultsCancel"));
    if (stored) {
        QPushButton* keep = kit::alternativeButton(dialog);
        keep->setObjectName(QStringLiteral("onboardingDefaultsKeep"));
        QPushButton* use = kit::confirmButton(dialog);
        use->setObjectName(QStringLiteral("onboardingDefaultsUse"));
        // Return keeps what is stored: it never overwrites it.
        dialog->setDefaultButton(keep);
        keepButton_ = keep;
        useButton_ = use;
    } else {
        // Without stored settings there is no alternative button to ask for: its label above was
        // empty.
        applyButton_ = kit::confirmButton(dialog);
        applyButton_->setObjectName(QStringLiteral("onboardingDefaultsApply"));
    }
    dialog_ = dialog;
    QPointer<QMessageBox> guard(dialog);
    connect(dialog, &QDialog::finished, this, [this, guard] {
        // The answer is read while the dialog still exists. The guard covers a dialog that has
        // already gone, which counts as no button chosen.
        QAbstractButton* chosen = guard ? guard->clickedButton() : nullptr;
        // Closed: it goes with the next turn of the event loop, and the
        // close button may open a new one before.
        dialog_ = nullptr;
        dialogChoice(chosen);
    });
    // Returns at once; the answer comes later through finished.
    dialog->open();
}

// `button` is null when the dialog went without a button. It is tested first, because one or two
// of the stored pointers are null as well and would otherwise compare equal.
void OnboardingV2View::dialogChoice(QAbstractButton* button) {
    const bool use = button && button == useButton_;
    const bool finish = use || (button && (button == keepButton_ || button == applyButton_));
    // The buttons go with their dialog, so the pointers are dropped before anything else runs.
    keepButton_ = useButton_ = applyButton_ = nullptr;
    // Cancel, Escape or the dialog closed otherwise: back to the same page.
    if (finish) finishOnboarding(use);
}

void OnboardingV2View::finishOnboarding(bool applyDefaults) {
    if (completed_) return;
    // Set before the completion is called, so that neither the all-set timer nor a further answer
    // can run it a second time.
    completed_ = true;
    // Only the writes: the completion below completes onboarding, once.
    if (applyDefaults && viewModel_) viewModel_->writeOnboardingDefaults(true);
    complete();
    QPointer<OnboardingV2View> self(this);
    // Asks to be closed a little later, for the case that the completion leaves the window open.
    // If the view has gone by then, nothing is emitted.
    QTimer::singleShot(100, this, [self] {
        if (self) emit self->closeRequested();
    });
}
