/*
 * Provides the widgets that fill the indicator panel while a dictation is recorded and then
 * processed. The recording wrapper holds one child at a time, an integrated bar or a standalone
 * indicator with a stop button, swaps it when the resolved style changes and counts the elapsed
 * seconds for it. The processing wrapper shows one indicator with a cancel button and keeps its
 * step title current. In the standalone and processing views, pointer moves over the children come
 * back to the parent through an event filter, which decides whether the button shows. Each change
 * of hover or child is reported upwards as shapeChanged.
 */
#include "ui/panels/indicator_panel_content.h"

#include "controller/app_view_model.h"
#include "controller/recording_level_monitor.h"
#include "profiles/app_rules_engine.h"
#include "profiles/dictation_selection.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/kit/indicator_symbols.h"
#include "ui/indicators/indicator_view.h"
#include "ui/panels/integrated_indicator_bar.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

using namespace indicator_drawing;

namespace {

constexpr double kHoverSeconds = 0.15;
constexpr double kFrameSeconds = 1.0 / 60.0;

bool isBrutalist(RecordingIndicatorStyle style) { return style == RecordingIndicatorStyle::brutalist; }

}  // namespace

// ---- Button geometry ------------------------------------------------------------

IndicatorButtonGeometry indicatorButtonGeometry(RecordingIndicatorStyle style) {
    // There is no default case, so a compiler can warn when a new style has no geometry here.
    switch (style) {
    case RecordingIndicatorStyle::pulseBadge: return {false, 7, 9, 16, 6, 0};
    case RecordingIndicatorStyle::microBars: return {false, 7, 9, 16, 6, 0};
    case RecordingIndicatorStyle::soundRing: return {true, 8, 10, 18, 2, -2};
    case RecordingIndicatorStyle::glowPill: return {false, 7, 9, 16, 8, 0};
    case RecordingIndicatorStyle::volumeArc: return {true, 8, 10, 18, 4, -4};
    case RecordingIndicatorStyle::brutalist: return {true, 7, 9, 16, 4, -4};
    case RecordingIndicatorStyle::floatingOrb: return {true, 8, 10, 18, 8, -8};
    case RecordingIndicatorStyle::ringPulse: return {true, 8, 10, 18, 4, -4};
    case RecordingIndicatorStyle::typography: return {false, 7, 9, 16, 6, 0};
    case RecordingIndicatorStyle::cassette: return {true, 8, 10, 18, 4, -4};
    }
    // A value outside the listed styles gets the same geometry as pulseBadge.
    return {false, 7, 9, 16, 6, 0};
}

// Starts from the indicator's right edge, at its top or its vertical middle, and then applies the
// offsets. For an indicator with right edge 80 and top 20, a frame of 18 and offsets of 4 and -4,
// the top-aligned button starts at (66, 16) and so sticks out by 4 at the corner.
QRectF IndicatorButtonGeometry::buttonRect(const QRectF& indicator) const {
    const double x = indicator.right() - frame + offsetX;
    const double y = (topAligned ? indicator.top() : indicator.center().y() - frame / 2) + offsetY;
    return QRectF(x, y, frame, frame);
}

// ---- Hover button -------------------------------------------------------------------

IndicatorHoverButton::IndicatorHoverButton(QString symbol, double symbolSize, QColor symbolColour, QFont::Weight weight,
                                           QColor background, std::function<void()> action, AnimationClock& clock,
                                           QWidget* parent)
    : QWidget(parent),
      symbol_(std::move(symbol)),
      symbolSize_(symbolSize),
      colour_(symbolColour),
      weight_(weight),
      background_(background),
      action_(std::move(action)),
      clock_(clock) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // Hidden explicitly, so that showing the parent does not bring the button up with it;
    // setShown() does that.
    QWidget::setVisible(false);
}

// Fades the button in or out. It becomes visible as soon as a fade-in starts, but is hidden only
// when a fade-out has ended, or the fade would not be seen.
void IndicatorHoverButton::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    opacity_.animate(shown ? 1.0 : 0.0, clock_.now(), kHoverSeconds, AnimationCurve::easeInOut);
    if (shown) QWidget::setVisible(true);
    // One repeating timer drives the frames. Turning round in the middle of a fade keeps the
    // running timer and only gives the opacity a new target.
    if (!frames_) {
        frames_ = clock_.schedule(kFrameSeconds, true, [this] {
            // Repaints before testing for the end, so the last frame is drawn at the final
            // opacity.
            update();
            if (opacity_.isAnimating(clock_.now())) return;
            frames_.reset();
            if (!shown_) QWidget::setVisible(false);
        });
    }
    update();
}

void IndicatorHoverButton::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A button hidden on its way out needs no more frames. One that should be shown keeps its
    // timer, which stops by itself when the fade is over.
    if (!shown_) frames_.reset();
}

void IndicatorHoverButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Applies to the disc and the symbol together, held within the range QPainter accepts.
    painter.setOpacity(std::clamp(opacity(), 0.0, 1.0));
    const QRectF box = rect();
    painter.fillPath(circle(box.center(), box.width()), background_);
    drawIndicatorSymbol(painter, symbol_, centredRect(box.center(), QSizeF(symbolSize_, symbolSize_)), colour_, weight_);
}

void IndicatorHoverButton::mousePressEvent(QMouseEvent* event) {
    // A press with another mouse button also clears the flag, so only a left press can begin a
    // click.
    pressed_ = event->button() == Qt::LeftButton;
    event->accept();
}

// A click needs a left press and a left release inside the button; a pointer dragged off before
// the release cancels it.
void IndicatorHoverButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = std::exchange(pressed_, false) && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    event->accept();
    // The shown_ test makes a button that is still fading out ignore clicks. The event has been
    // accepted by now, so nothing touches it after the action.
    if (click && shown_ && action_) action_();  // may take the panel down
}

// ---- Standalone stack ---------------------------------------------------------------

StandaloneIndicatorStack::StandaloneIndicatorStack(RecordingIndicatorStyle style, RecordingLevelMonitor* levelMonitor,
                                                   int elapsedSeconds, std::function<void()> onTap,
                                                   AnimationClock& clock, QWidget* parent)
    : QWidget(parent), style_(style), levelMonitor_(levelMonitor), onTap_(std::move(onTap)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, Qt sends moves only while a mouse button is held, and hovering would go
    // unnoticed. The view needs it as well.
    setMouseTracking(true);
    // Same factor as in the levelChanged handler below, so the picture does not jump at the first
    // update: a level of 0.8 is drawn as 0.6 in both.
    const double level = levelMonitor ? levelMonitor->level() * 0.75 : 0.0;
    // Released from its smart pointer because the Qt parent set on the next line owns the view
    // from then on.
    view_ = makeRecordingIndicator(style, level, elapsedSeconds, onTap_, clock).release();
    view_->setParent(this);
    view_->setMouseTracking(true);
    // Moves over the view go to the view and not to this widget, so they are watched here. The
    // button is watched too, or hovering would be lost track of on the way to it.
    view_->installEventFilter(this);
    const IndicatorButtonGeometry geometry = indicatorButtonGeometry(style);
    // Stopping by the button runs the same callback the view was given.
    button_ = new IndicatorHoverButton(QStringLiteral("stop.fill"), geometry.stopSymbolSize,
                                       systemRed(isBrutalist(style) ? 0.8 : 0.9), QFont::Medium,
                                       isBrutalist(style) ? black(0.1) : white(0.15),
                                       [this] {
                                           if (onTap_) onTap_();
                                       },
                                       clock, this);
    button_->setObjectName(QStringLiteral("indicatorStopButton"));
    button_->installEventFilter(this);
    if (levelMonitor) {
        // With this widget as the connection's context, the link ends when either side is
        // destroyed.
        connect(levelMonitor, &RecordingLevelMonitor::levelChanged, this,
                [this](double level) { view_->setAudioLevel(level * 0.75); });
    }
}

void StandaloneIndicatorStack::setElapsedSeconds(int seconds) { view_->setElapsedSeconds(seconds); }

// The view reports its content in its own coordinates; adding its position gives those of the
// stack, in which the button is placed.
QRectF StandaloneIndicatorStack::indicatorRect() const { return view_->contentRect().translated(view_->pos()); }

void StandaloneIndicatorStack::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The view is sized first because placeButton() reads where its content lies.
    view_->setGeometry(rect());
    placeButton();
}

void StandaloneIndicatorStack::placeButton() {
    // Rounded outwards to whole pixels: a span from 86.5 to 104.5 becomes 86 to 105, so the frame
    // is never cut.
    button_->setGeometry(indicatorButtonGeometry(style_).buttonRect(indicatorRect()).toAlignedRect());
    // Keeps the button above the view it overlaps, so that it gets the clicks there.
    button_->raise();
}

// Uses the box around both rectangles, not the two separately, so the button does not vanish on
// the way to it. With an indicator from (20, 20) to (80, 60) and a button from (66, 16) to (84,
// 34), the point (82, 50) lies in neither and still counts. The button's place counts even while
// it is hidden.
void StandaloneIndicatorStack::pointerAt(const QPoint& at) {
    const QRectF hoverArea = indicatorRect().united(button_->geometry());
    setHovering(hoverArea.contains(at));
}

void StandaloneIndicatorStack::setHovering(bool hovering) {
    // Called for each pointer move, so only a real change gets further and emits the signal.
    if (hovering == hovering_) return;
    hovering_ = hovering;
    button_->setShown(hovering);
    emit shapeChanged();
}

// Translates a child's pointer position into this widget's coordinates. In Qt 6 both event types
// derive from QSinglePointEvent, so one cast serves them; Enter covers a pointer that arrives and
// then rests. The base call lets the event go on to the child.
bool StandaloneIndicatorStack::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
        auto* widget = static_cast<QWidget*>(watched);
        pointerAt(widget->mapTo(this, static_cast<QSinglePointEvent*>(event)->position().toPoint()));
    }
    return QWidget::eventFilter(watched, event);
}

void StandaloneIndicatorStack::mouseMoveEvent(QMouseEvent* event) { pointerAt(event->position().toPoint()); }

void StandaloneIndicatorStack::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // The pointer can leave without a last move outside the hover area, so the hover is ended
    // here.
    setHovering(false);
}

// ---- Recording wrapper ------------------------------------------------------------

RecordingIndicatorWrapperView::RecordingIndicatorWrapperView(AppViewModel* viewModel,
                                                             RecordingIndicatorStyleManager& styleManager,
                                                             AppRulesEngine& rulesEngine, std::function<void()> onTap,
                                                             AnimationClock& clock, QWidget* parent)
    : QWidget(parent),
      viewModel_(viewModel),
      styleManager_(styleManager),
      rulesEngine_(rulesEngine),
      onTap_(std::move(onTap)),
      clock_(clock) {
    setObjectName(QStringLiteral("RecordingIndicatorWrapperView"));
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&styleManager_, &RecordingIndicatorStyleManager::changed, this, &RecordingIndicatorWrapperView::rebuild);
    // The bar is looked up when the signal arrives, since rebuild() may have replaced it; a
    // standalone stack has no tone selector to update.
    connect(&rulesEngine_, &AppRulesEngine::enabledChanged, this, [this](bool enabled) {
        if (IntegratedIndicatorBar* b = bar()) b->setShowsToneSelector(enabled);
    });
    rebuild();
}

RecordingIndicatorWrapperView::~RecordingIndicatorWrapperView() = default;

// Gives null when the child is of the other kind, as does stack(), so callers can try both.
IntegratedIndicatorBar* RecordingIndicatorWrapperView::bar() const { return qobject_cast<IntegratedIndicatorBar*>(child_); }

StandaloneIndicatorStack* RecordingIndicatorWrapperView::stack() const {
    return qobject_cast<StandaloneIndicatorStack*>(child_);
}

void RecordingIndicatorWrapperView::rebuild() {
    const RecordingIndicatorStyle style = styleManager_.resolvedStyle();
    // An unchanged style keeps the present child, so its animation and hover are not interrupted.
    if (childStyle_ == style && child_) return;
    childStyle_ = style;
    if (child_) {
        child_->hide();
        // Deleted from the event loop, so a handler of the old child that may still be running can
        // return first.
        child_->deleteLater();
    }
    // A copy for the bar's handler, which therefore does not reach back into this wrapper.
    const std::function<void()> onTap = onTap_;
    QWidget* child = nullptr;
    // Null without a view model; the stack then starts at level 0 and connects to nothing.
    RecordingLevelMonitor* monitor = viewModel_ ? &viewModel_->levelMonitor() : nullptr;
    if (isDrawnInIntegratedBar(style)) {
        // The new child is given the seconds counted so far: a style changed at 42 seconds goes on
        // from 42, not from 0.
        auto* bar = new IntegratedIndicatorBar(style, viewModel_, monitor, DictationProfileSelection::shared(),
                                               &MLXLLMEngine::shared(), elapsedSeconds_, rulesEngine_.isEnabled(),
                                               [onTap] {
                                                   if (onTap) onTap();
                                               },
                                               1.15, clock_, this);
        connect(bar, &IntegratedIndicatorBar::shapeChanged, this, &RecordingIndicatorWrapperView::shapeChanged);
        child = bar;
    } else {
        auto* stack = new StandaloneIndicatorStack(style, monitor, elapsedSeconds_, onTap, clock_, this);
        connect(stack, &StandaloneIndicatorStack::shapeChanged, this, &RecordingIndicatorWrapperView::shapeChanged);
        child = stack;
    }
    child_ = child;
    child->setGeometry(rect());
    // Qt does not show a child added to a parent that is already visible, so a swap during a
    // recording needs this call.
    child->show();
    emit shapeChanged();
}

void RecordingIndicatorWrapperView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (child_) child_->setGeometry(rect());
}

void RecordingIndicatorWrapperView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The running ticker and its start are kept if another show event comes.
    if (ticker_) return;
    // Dates the start back by the seconds already counted, so time spent hidden is left out. With
    // 12 seconds counted and the clock at 100, the start is 88, and one second later the count is
    // 13.
    countStart_ = clock_.now() - elapsedSeconds_;
    ticker_ = clock_.schedule(1.0, true, [this] { tick(); });
}

void RecordingIndicatorWrapperView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ticker_.reset();
}

// Measures from countStart_ instead of adding one per tick, so late ticks do not build up an
// error: a tick delayed to 5.1 seconds gives 5 at once. One that comes at 2.9999995 still gives 3.
void RecordingIndicatorWrapperView::tick() {
    // Whole seconds on the monotonic clock (a hair of slack for a tick that
    // fires a little early).
    const int seconds = int(std::floor(clock_.now() - countStart_ + 1e-6));
    if (seconds == elapsedSeconds_) return;
    elapsedSeconds_ = seconds;
    // At most one of the two lookups finds a child.
    if (IntegratedIndicatorBar* b = bar()) b->setElapsedSeconds(seconds);
    if (StandaloneIndicatorStack* s = stack()) s->setElapsedSeconds(seconds);
}

// ---- Processing wrapper --------------------------------------------------------------

ProcessingIndicatorWrapperView::ProcessingIndicatorWrapperView(AppViewModel* viewModel, RecordingIndicatorStyle style,
                                                               AnimationClock& clock, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), style_(style) {
    setObjectName(QStringLiteral("ProcessingIndicatorWrapperView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // The title at construction; later ones arrive through the signals connected below. Without a
    // view model it stays empty.
    const QString step = viewModel ? viewModel->processingTitle() : QString();
    view_ = makeProcessingIndicator(style, step, clock).release();
    view_->setParent(this);
    view_->setMouseTracking(true);
    view_->installEventFilter(this);
    const IndicatorButtonGeometry geometry = indicatorButtonGeometry(style);
    // Becomes null when the view model is destroyed, so a later click on the button does nothing.
    QPointer<AppViewModel> model(viewModel);
    button_ = new IndicatorHoverButton(QStringLiteral("xmark"), geometry.cancelSymbolSize,
                                       isBrutalist(style) ? black(0.6) : white(0.7), QFont::Bold,
                                       isBrutalist(style) ? black(0.1) : white(0.15),
                                       [model] {
                                           if (model) model->cancelProcessing();
                                       },
                                       clock, this);
    button_->setObjectName(QStringLiteral("indicatorCancelButton"));
    button_->installEventFilter(this);
    if (viewModel) {
        // The step's title, with the progress of a long transcription.
        const auto retitle = [this, model] {
            if (model) view_->setStepText(model->processingTitle());
        };
        // Both signals fetch the whole title again, so it does not matter in which order they
        // come.
        connect(viewModel, &AppViewModel::processingStepChanged, this, retitle);
        connect(viewModel, &AppViewModel::transcriptionProgressChanged, this, retitle);
    }
}

QRectF ProcessingIndicatorWrapperView::indicatorRect() const { return view_->contentRect().translated(view_->pos()); }

void ProcessingIndicatorWrapperView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Sized before the button, whose place depends on the view's content.
    view_->setGeometry(rect());
    placeButton();
}

void ProcessingIndicatorWrapperView::placeButton() {
    button_->setGeometry(indicatorButtonGeometry(style_).buttonRect(indicatorRect()).toAlignedRect());
    button_->raise();
}

// Hovers over the box around indicator and button, hidden or not, and acts only when the answer
// changes.
void ProcessingIndicatorWrapperView::pointerAt(const QPoint& at) {
    const bool hovering = indicatorRect().united(button_->geometry()).contains(at);
    if (hovering == hovering_) return;
    hovering_ = hovering;
    button_->setShown(hovering);
    emit shapeChanged();
}

// Brings moves over the view and the button to pointerAt() in this widget's coordinates, without
// consuming them.
bool ProcessingIndicatorWrapperView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
        auto* widget = static_cast<QWidget*>(watched);
        pointerAt(widget->mapTo(this, static_cast<QSinglePointEvent*>(event)->position().toPoint()));
    }
    return QWidget::eventFilter(watched, event);
}

void ProcessingIndicatorWrapperView::mouseMoveEvent(QMouseEvent* event) { pointerAt(event->position().toPoint()); }

void ProcessingIndicatorWrapperView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // A leave event carries no position for pointerAt(), so the hover is ended directly, and only
    // if there was one.
    if (hovering_) {
        hovering_ = false;
        button_->setShown(false);
        emit shapeChanged();
    }
}
