/*
 * Draws a capsule-shaped bar, centred in its widget, with a row of items for recording or for
 * processing, and handles the pointer over its controls. State is read from the view model, level
 * monitor, engine and selections into an Inputs snapshot, which layoutFor turns into rectangles;
 * painting, hit testing and size changes all work from that one layout. Signals and setters lead
 * to inputsChanged, which starts the transitions, asks for frames and emits shapeChanged when the
 * silhouette differs. A frame timer then repaints until isMoving reports rest. The row order is
 * written out twice, in Model::items and in layoutFor, and the two have to agree.
 */
#include "ui/panels/integrated_indicator_bar.h"

#include "controller/app_view_model.h"
#include "controller/recording_level_monitor.h"
#include "core/l10n.h"
#include "profiles/dictation_selection.h"
#include "profiles/tones_registry.h"
#include "ui/indicators/capsule_gauge_shapes.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>
#include <limits>

using namespace indicator_drawing;
using Item = IntegratedIndicatorBar::Model::Item;

namespace {

// The bar redraws at this rate while something moves.
constexpr double kFrameSeconds = 1.0 / 30.0;
// Shared by the capsule's resizing and the fade-in of new content, so both end together when the
// state changes.
constexpr double kStateSeconds = 0.2;
constexpr double kHoverSeconds = 0.12;
constexpr double kSpringSeconds = 0.25;
// Shorter than kArcSeconds, so the glyph reacts to a new level faster than the arc along the
// border, although levelChanged starts both at the same moment.
constexpr double kGlyphSeconds = 0.08;
constexpr double kArcSeconds = 0.12;
constexpr double kSweepSeconds = 1.6;
constexpr double kSpinnerTurnSeconds = 1.0;
constexpr double kHourglassPulseSeconds = 1.0;
// In unscaled pixels, like tipFont: the bar's scale moves the tip but doesn't change its size or
// where its text wraps.
constexpr double kTipMaxWidth = 250.0;

// A localised text, with its English default where the table lacks the key.
QString localized(const QString& key, const QString& fallback, const QVariantList& arguments = {}) {
    // The fallback is formatted with the same arguments, so a placeholder such as %@ is filled in
    // whether or not the table has the key.
    return L10n::hasKey(key) ? L10n::string(key, arguments) : L10n::format(fallback, arguments);
}

// Monospaced, so a tick from one second to the next keeps the text's width and the capsule isn't
// resized unless the number of characters changes.
QFont timeFont(double s) { return systemFont(13 * s, QFont::Medium, FontDesign::monospaced); }
QFont labelFont(double s) { return systemFont(13 * s, QFont::Medium); }
QFont tipFont() { return systemFont(11, QFont::Medium); }

}  // namespace

// ---- The model ------------------------------------------------------------------

QList<Item> IntegratedIndicatorBar::Model::items(const Inputs& in) {
    if (!in.recording) return {Item::spinner, Item::label};
    QList<Item> list{Item::glyph, Item::time};
    if (in.warmingUp) list << Item::hourglass;
    if (in.showsToneSelector) {
        list << Item::separator << Item::toggle;
        // The tone selector and its dot depend on the toggle's state: with profiles disabled the
        // row goes from the toggle straight to the last separator and the stop button.
        if (in.profilesEnabled) {
            list << Item::separator << Item::toneSelector;
            if (profileDetected(in)) list << Item::profileDot;
        }
    }
    list << Item::separator << Item::stop;
    return list;
}

QString IntegratedIndicatorBar::Model::elapsedText(int elapsedSeconds) { return formatElapsed(elapsedSeconds); }

// Gives no text while processing or with no control hovered. inputsChanged and layoutFor both take
// the presence of a text as the sign that the tip is showing.
std::optional<QString> IntegratedIndicatorBar::Model::tipText(const Inputs& in) {
    if (!in.recording || !in.hovered) return std::nullopt;
    switch (*in.hovered) {
    case BarTip::toggle:
        return in.profilesEnabled
                   ? localized(QStringLiteral("profiles_toggle.on.help"),
                               QStringLiteral("Profiles active for this recording. Tap to disable"))
                   : localized(QStringLiteral("profiles_toggle.off.help"),
                               QStringLiteral("Profiles disabled for this recording. Tap to enable"));
    case BarTip::tone:
        // profileDetected has to hold before activeProfile is dereferenced for its title.
        if (profileDetected(in)) {
            return localized(QStringLiteral("tone_selector.help.profile"),
                             QStringLiteral("Profile detected: %@. Auto applies its tone; pick one to override."),
                             {in.activeProfile->displayTitle()});
        }
        return localized(QStringLiteral("tone_selector.help"),
                         QStringLiteral("Pick a tone for this dictation. Auto follows the app rule if one matches"));
    case BarTip::stop: return localized(QStringLiteral("recording.stop"), QStringLiteral("Stop recording"));
    }
    return std::nullopt;
}

// Adds a percentage to the step's title only while a model is downloading and its load has made
// progress. The test is written as !(progress > 0.0) so that NaN, which fails every comparison,
// also ends with the bare title.
QString IntegratedIndicatorBar::Model::processingLabel(const Inputs& in) {
    const QString title = in.step.localizedTitle(in.transcriptionProgress);
    if (in.step != ProcessingStep::downloadingModel || in.modelLoad.kind != MLXLLMEngine::LoadState::Kind::loading ||
        !(in.modelLoad.progress > 0.0)) {
        return title;
    }
    const double percent = in.modelLoad.progress * 100.0;
    // Converting an infinite or too large double to int is undefined behaviour, so such values
    // fall back to the title alone.
    if (!std::isfinite(percent) || percent > double(std::numeric_limits<int>::max())) return title;
    // Truncated, not rounded: a progress of 0.999 gives 99.9 and reads 99%, so 100% doesn't appear
    // before the load gets there.
    return title + QLatin1Char(' ') + QString::number(int(std::trunc(percent))) + QLatin1Char('%');
}

// The border and the glow around it for level L. For glowPill, going from L = 0 to L = 1 takes the
// border's opacity from 0.3 to 0.7, the glow's from 0.18 to 0.35 and its radius from 3 to 10. The
// other styles ignore L and return a transparent glow of radius 0, which makes paintBar skip the
// shadows.
IntegratedIndicatorBar::Model::Border IntegratedIndicatorBar::Model::border(RecordingIndicatorStyle style, double L,
                                                                           double s) {
    switch (style) {
    case RecordingIndicatorStyle::glowPill:
        return Border{systemRed(L * 0.4 + 0.3), 1.5, systemRed(L * 0.17 + 0.18), L * 7 + 3};
    // This faint line is the track for the gauge: paintVolumeArc strokes over it with the same
    // width of 2 × s.
    case RecordingIndicatorStyle::volumeArc: return Border{white(0.18), 2 * s, QColor(Qt::transparent), 0.0};
    default: return Border{white(0.2), 1.0, QColor(Qt::transparent), 0.0};
    }
}

IntegratedIndicatorBar::Model::Glyph IntegratedIndicatorBar::Model::glyph(RecordingIndicatorStyle style, double L,
                                                                         double s) {
    Glyph g{Glyph::Kind::pulse, {}};
    switch (style) {
    case RecordingIndicatorStyle::microBars:
        g.kind = Glyph::Kind::bars;
        // Weights rising to the middle bar shape the wave. At L = 0 all five bars are 3 × s high;
        // at L = 1 they are 8.5, 11, 13, 11 and 8.5 × s, which still fits the 14 × s glyph box.
        for (double w : {0.55, 0.8, 1.0, 0.8, 0.55}) g.barHeights << s * (L * 10 * w + 3);
        return g;
    case RecordingIndicatorStyle::soundRing:
        g.kind = Glyph::Kind::ring;
        // Starts at a tenth of the circle, so silence still shows a short arc, and closes the ring
        // at L = 1.
        g.ringTrimEnd = L * 0.9 + 0.1;
        return g;
    case RecordingIndicatorStyle::glowPill:
        g.kind = Glyph::Kind::glowDot;
        g.dotScale = L * 1.1 + 1;
        g.shadowRadius = (L * 4 + 2) * s;
        return g;
    // Takes nothing from L, because this style shows the level along the border instead.
    case RecordingIndicatorStyle::volumeArc:
        g.kind = Glyph::Kind::steadyDot;
        return g;
    default:
        // The halo is invisible at L = 0. At L = 1 it has opacity 0.3 and 3.2 times the dot's base
        // size, 25.6 × s across, wider than its layout box; the capsule's clip in paintBar bounds
        // it.
        g.haloOpacity = L * 0.3;
        g.haloScale = L * 2.2 + 1;
        g.dotScale = L * 1.1 + 1;
        g.shadowRadius = L * 4 + 2;
        return g;
    }
}

// ---- Layout -----------------------------------------------------------------------

struct IntegratedIndicatorBar::Layout {
    // The size the row needs at rest. paintBar draws an animated size around the same centre, so
    // during a transition the two differ.
    QRectF capsule;
    QList<QPair<Item, QRectF>> items;
    // Hit areas for controlAt. Each stays null when its control isn't in the row.
    QRectF toggle, toneGroup, stop;
    // Set only while a tip text applies; a tip that is fading out has no rectangle here, and
    // paintBar works one out for it.
    std::optional<QRectF> tip;
    QString tipText;

    // Finds the occurrence of an item numbered `index` from 0, which matters for separators:
    // rect(Item::separator, 1) is the second one. The count goes down only on a match, since &&
    // stops at the first false operand. An item that isn't in the row gives a null rectangle.
    QRectF rect(Item item, int index = 0) const {
        for (const auto& [kind, r] : items) {
            if (kind == item && index-- == 0) return r;
        }
        return QRectF();
    }
};

IntegratedIndicatorBar::Layout IntegratedIndicatorBar::layoutFor(const Inputs& in) const {
    // Measures the row first and then places it. Apart from `in`, the result depends on the
    // widget's size and on the current sizes of toggle_ and selector_, so it is worked out anew at
    // each call and not kept.
    const double s = in.scale;
    // The row's groups, each a list of items with their sizes and the
    // spacing inside the group; the row puts 10 × s between groups.
    struct Group {
        QList<QPair<Item, QSizeF>> members;
        double spacing = 0;
    };
    QList<Group> groups;
    const auto single = [](Item item, QSizeF size) { return Group{{{item, size}}, 0}; };
    if (in.recording) {
        Group cluster{{}, 8 * s};
        cluster.members << qMakePair(Item::glyph, QSizeF(14 * s, 14 * s));
        cluster.members << qMakePair(Item::time, textSize(timeFont(s), Model::elapsedText(in.elapsedSeconds)));
        if (in.warmingUp) cluster.members << qMakePair(Item::hourglass, QSizeF(10 * s, 10 * s));
        groups << cluster;
        // The separator's width stays one pixel at every scale; only its height follows s.
        const QSizeF separator(1, 16 * s);
        if (in.showsToneSelector) {
            groups << single(Item::separator, separator) << single(Item::toggle, toggle_.size());
            if (in.profilesEnabled) {
                groups << single(Item::separator, separator);
                Group tone{{{Item::toneSelector, selector_.size()}}, 6 * s};
                if (Model::profileDetected(in)) tone.members << qMakePair(Item::profileDot, QSizeF(6 * s, 6 * s));
                groups << tone;
            }
        }
        groups << single(Item::separator, separator) << single(Item::stop, QSizeF(20 * s, 20 * s));
    } else {
        Group row{{}, 8 * s};
        row.members << qMakePair(Item::spinner, QSizeF(14 * s, 14 * s));
        row.members << qMakePair(Item::label, textSize(labelFont(s), Model::processingLabel(in)));
        groups << row;
    }

    // First pass: the sum of widths, inner spacings and gaps between groups, and the height of the
    // tallest item.
    double contentWidth = 0, contentHeight = 0;
    for (int g = 0; g < groups.size(); ++g) {
        if (g > 0) contentWidth += 10 * s;
        for (int m = 0; m < groups[g].members.size(); ++m) {
            if (m > 0) contentWidth += groups[g].spacing;
            contentWidth += groups[g].members[m].second.width();
            contentHeight = std::max(contentHeight, groups[g].members[m].second.height());
        }
    }
    // Padding of 12 × s at each end and 7 × s above and below. Processing at s = 1 with a label of
    // 80 by 16 gives 14 + 8 + 80 = 102 of content, so a capsule of 126 by 30.
    const QSizeF capsuleSize(contentWidth + 24 * s, contentHeight + 14 * s);
    Layout l;
    l.capsule = QRectF(QPointF((width() - capsuleSize.width()) / 2, (height() - capsuleSize.height()) / 2), capsuleSize);
    // Second pass: walks x through the same gaps as the first, so the last item ends 12 × s before
    // the right edge. A spacing changed in one pass has to change in the other.
    double x = l.capsule.left() + 12 * s;
    const double mid = l.capsule.center().y();
    for (int g = 0; g < groups.size(); ++g) {
        if (g > 0) x += 10 * s;
        QRectF groupRect;
        for (int m = 0; m < groups[g].members.size(); ++m) {
            if (m > 0) x += groups[g].spacing;
            const QSizeF size = groups[g].members[m].second;
            const QRectF r(x, mid - size.height() / 2, size.width(), size.height());
            l.items << qMakePair(groups[g].members[m].first, r);
            groupRect = groupRect.isNull() ? r : groupRect.united(r);
            x += size.width();
        }
        // A group is recognised by its first member, so the toggle, the tone selector and the stop
        // button must each come first in theirs. The tone group's area also covers the profile dot
        // and the space before it.
        const Item first = groups[g].members.first().first;
        if (first == Item::toggle) l.toggle = groupRect;
        if (first == Item::toneSelector) l.toneGroup = groupRect;
        if (first == Item::stop) l.stop = groupRect;
    }
    if (const std::optional<QString> tip = Model::tipText(in)) {
        const QSizeF text = wrappedTextSize(tipFont(), *tip, kTipMaxWidth);
        // Room for 10 pixels at the sides and 6 above and below the text, the margins paintTip
        // takes off again.
        const QSizeF bubble(text.width() + 20, text.height() + 12);
        // The tip's bottom edge is the fixed one, so a longer text grows up towards the capsule.
        // At s = 1 a bubble 27 high starts 21 below the capsule.
        const double bottom = l.capsule.bottom() + 48 * s;
        l.tip = QRectF(l.capsule.center().x() - bubble.width() / 2, bottom - bubble.height(), bubble.width(),
                       bubble.height());
        l.tipText = *tip;
    }
    return l;
}

// ---- The widget ---------------------------------------------------------------------

IntegratedIndicatorBar::IntegratedIndicatorBar(RecordingIndicatorStyle style, AppViewModel* viewModel,
                                               RecordingLevelMonitor* levelMonitor,
                                               DictationProfileSelection& profileSelection, MLXLLMEngine* mlxEngine,
                                               int elapsedSeconds, bool showsToneSelector, std::function<void()> onStop,
                                               double scale, AnimationClock& clock, QWidget* parent)
    : QWidget(parent),
      style_(style),
      viewModel_(viewModel),
      levelMonitor_(levelMonitor),
      profileSelection_(profileSelection),
      elapsedSeconds_(elapsedSeconds),
      showsToneSelector_(showsToneSelector),
      onStop_(std::move(onStop)),
      scale_(scale),
      clock_(clock),
      mlxEngine_(mlxEngine),
      toggle_(profileSelection, scale),
      selector_(DictationToneSelection::shared(), TonesRegistry::shared(), scale) {
    setObjectName(QStringLiteral("IntegratedIndicatorBar"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    // The animated values jump to the present state, so the bar first appears at rest instead of
    // growing from nothing or fading its dot in.
    const Inputs in = inputs();
    wasRecording_ = in.recording;
    const Layout l = layoutFor(in);
    width_.jump(l.capsule.width());
    height_.jump(l.capsule.height());
    lastSize_ = l.capsule.size();
    glyphLevel_.jump(Model::drawnLevel(in.level));
    arcLevel_.jump(Model::drawnLevel(in.level));
    dotScale_.jump(Model::profileDetected(in) ? 1.0 : 0.0);
    // Both phases start here; spinnerStart_ also times the pulsing hourglass while recording.
    sweepStart_ = spinnerStart_ = clock_.now();

    if (viewModel) {
        // A state change goes through recordingChanged, which restarts the content fade where
        // needed; the other signals go straight to inputsChanged.
        connect(viewModel, &AppViewModel::stateChanged, this,
                [this](const AppState& state) { recordingChanged(state == AppState::recording); });
        connect(viewModel, &AppViewModel::processingStepChanged, this, &IntegratedIndicatorBar::inputsChanged);
        connect(viewModel, &AppViewModel::transcriptionProgressChanged, this, &IntegratedIndicatorBar::inputsChanged);
        connect(viewModel, &AppViewModel::isModelWarmingUpChanged, this, &IntegratedIndicatorBar::inputsChanged);
        connect(viewModel, &AppViewModel::activeProfileChanged, this, &IntegratedIndicatorBar::inputsChanged);
    }
    if (levelMonitor) connect(levelMonitor, &RecordingLevelMonitor::levelChanged, this, &IntegratedIndicatorBar::levelChanged);
    if (mlxEngine) connect(mlxEngine, &MLXLLMEngine::loadStateChanged, this, &IntegratedIndicatorBar::inputsChanged);
    connect(&profileSelection, &DictationProfileSelection::profilesEnabledForCurrentDictationChanged, this, [this] {
        // Comes before inputsChanged, so that a movement of the toggle started here is already
        // seen when isMoving decides about frames.
        toggle_.follow();
        inputsChanged();
    });
    connect(&DictationToneSelection::shared(), &DictationToneSelection::selectedToneIdChanged, this,
            &IntegratedIndicatorBar::inputsChanged);
    connect(&TonesRegistry::shared(), &TonesRegistry::tonesChanged, this, &IntegratedIndicatorBar::inputsChanged);
}

IntegratedIndicatorBar::~IntegratedIndicatorBar() {
    if (menu_) menu_->deleteLater();
}

// Takes a fresh snapshot. Sources that are gone or null leave their fields at the defaults. Code
// that needs several answers about one moment should take one snapshot and pass it on, as paintBar
// does.
IntegratedIndicatorBar::Inputs IntegratedIndicatorBar::inputs() const {
    Inputs in;
    in.style = style_;
    in.scale = scale_;
    in.elapsedSeconds = elapsedSeconds_;
    in.showsToneSelector = showsToneSelector_;
    in.profilesEnabled = profileSelection_.profilesEnabledForCurrentDictation();
    if (mlxEngine_) in.modelLoad = mlxEngine_->loadState();
    in.hovered = hovered_;
    if (viewModel_) {
        in.recording = viewModel_->state() == AppState::recording;
        in.step = viewModel_->processingStep();
        in.transcriptionProgress = viewModel_->transcriptionProgress();
        in.warmingUp = viewModel_->isModelWarmingUp();
        in.activeProfile = viewModel_->activeProfile();
    }
    if (levelMonitor_) in.level = levelMonitor_->level();
    return in;
}

void IntegratedIndicatorBar::setElapsedSeconds(int seconds) {
    if (seconds == elapsedSeconds_) return;
    elapsedSeconds_ = seconds;
    // A full pass and not just a repaint, because a longer time text widens the capsule.
    inputsChanged();
}

void IntegratedIndicatorBar::setShowsToneSelector(bool shows) {
    if (shows == showsToneSelector_) return;
    showsToneSelector_ = shows;
    // A control that leaves the row can't report the pointer leaving it, and tipText doesn't look
    // at showsToneSelector, so without this its tip would stay up. A hover over the stop button is
    // kept.
    if (!shows && (hovered_ == BarTip::toggle || hovered_ == BarTip::tone)) hovered_.reset();
    inputsChanged();
}

void IntegratedIndicatorBar::controlEntered(BarTip tip) {
    if (hovered_ == tip) return;
    hovered_ = tip;
    inputsChanged();
}

void IntegratedIndicatorBar::controlLeft(BarTip tip) {
    // Ignores a control that isn't the hovered one, so a late report can't clear the hover of the
    // control entered since.
    if (hovered_ != tip) return;
    hovered_.reset();
    inputsChanged();
}

QMenu* IntegratedIndicatorBar::openMenu() const { return menu_; }

// This and the two accessors below give resting positions, even in the middle of a transition.
QRectF IntegratedIndicatorBar::capsuleRect() const { return layoutFor(inputs()).capsule; }

QRectF IntegratedIndicatorBar::itemRect(Model::Item item, int index) const { return layoutFor(inputs()).rect(item, index); }

std::optional<QRectF> IntegratedIndicatorBar::tipRect() const { return layoutFor(inputs()).tip; }

// Position in the sweep's cycle, from 0 up to but not including 1: two seconds after the start,
// fmod leaves 0.4 of 1.6 seconds, a phase of 0.25. The max keeps the phase from going negative if
// the clock reads earlier than the start.
double IntegratedIndicatorBar::sweepPhase() const {
    const double elapsed = clock_.now() - sweepStart_;
    return std::fmod(std::max(0.0, elapsed), kSweepSeconds) / kSweepSeconds;
}

void IntegratedIndicatorBar::recordingChanged(bool recording) {
    // Only a change into or out of recording fades the content. A change between two other states
    // just refreshes the inputs.
    if (recording != wasRecording_) {
        // Updated before inputsChanged runs, because isMoving reads it to decide whether the
        // spinner needs frames.
        wasRecording_ = recording;
        const double now = clock_.now();
        // The old content disappears at once and the new content fades in over the capsule while
        // it resizes.
        contentOpacity_.jump(0.0);
        contentOpacity_.animate(1.0, now, kStateSeconds, AnimationCurve::easeInOut);
        // Each time the sweep is shown it starts from the capsule's start.
        if (!recording) sweepStart_ = spinnerStart_ = now;
    }
    inputsChanged();
}

// The level has no part in layoutFor, so this path animates and repaints without a new layout or
// shapeChanged, however often levels arrive.
void IntegratedIndicatorBar::levelChanged() {
    const double now = clock_.now();
    const double L = Model::drawnLevel(levelMonitor_ ? levelMonitor_->level() : 0.0);
    glyphLevel_.animate(L, now, kGlyphSeconds, AnimationCurve::easeOut);
    arcLevel_.animate(L, now, kArcSeconds, AnimationCurve::easeOut);
    startFrames();
    update();
}

// The common path for everything that can alter the row. It compares the new targets with the last
// ones and starts a transition only for what differs, so calling it with nothing changed restarts
// no animation.
void IntegratedIndicatorBar::inputsChanged() {
    const Inputs in = inputs();
    const double now = clock_.now();
    const Layout l = layoutFor(in);
    bool silhouette = false;
    // Compared with the last target, not the animated size; otherwise each call during a
    // transition would start it over.
    if (l.capsule.size() != lastSize_) {
        lastSize_ = l.capsule.size();
        width_.animate(l.capsule.width(), now, kStateSeconds, AnimationCurve::easeInOut);
        height_.animate(l.capsule.height(), now, kStateSeconds, AnimationCurve::easeInOut);
        silhouette = true;
    }
    const std::optional<QString> tip = Model::tipText(in);
    // The animation's target serves as the record of whether the tip is shown: above 0.5 means
    // shown or fading in.
    if (tip.has_value() != (tipOpacity_.target() > 0.5)) {
        tipOpacity_.animate(tip ? 1.0 : 0.0, now, kHoverSeconds, AnimationCurve::easeInOut);
        silhouette = true;
    }
    if (tip) {
        // A new text in a visible tip changes the bubble's size without a fade, so the silhouette
        // has to be reported here.
        if (tip != lastTip_) silhouette = true;
        // Not cleared when the tip goes, since paintBar needs the text for the fade-out.
        lastTip_ = tip;
    }
    const double dot = Model::profileDetected(in) ? 1.0 : 0.0;
    if (dotScale_.target() != dot) dotScale_.animate(dot, now, kSpringSeconds, AnimationCurve::easeOut);
    startFrames();
    update();
    // Emitted last, so a slot that asks for capsuleRect or tipRect finds lastSize_, lastTip_ and
    // the animations up to date.
    if (silhouette) emit shapeChanged();
}

// Decides whether the frame timer lives. Anything new that moves by the clock has to be counted
// here, or it would freeze once the other movements end.
bool IntegratedIndicatorBar::isMoving(double now) const {
    if (!wasRecording_) return true;  // the spinner and the sweep
    if (viewModel_ && viewModel_->isModelWarmingUp()) return true;  // the pulsing hourglass
    for (const AnimatedValue* v : {&width_, &height_, &contentOpacity_, &tipOpacity_, &glyphLevel_, &arcLevel_, &dotScale_})
        if (v->isAnimating(now)) return true;
    return toggle_.isAnimating(now);
}

void IntegratedIndicatorBar::startFrames() {
    // Can be called at any time: it does nothing while a timer runs, while the bar is hidden or
    // when nothing moves.
    if (frameTimer_ || !isVisible() || !isMoving(clock_.now())) return;
    frameTimer_ = clock_.schedule(kFrameSeconds, true, [this] { frame(); });
}

void IntegratedIndicatorBar::frame() {
    // Asked for before the test below, so the resting state gets painted too.
    update();
    const double now = clock_.now();
    if (isMoving(now)) return;
    // Dropping the timer also lets startFrames schedule the next one, as it returns early while
    // one exists.
    frameTimer_.reset();
    emit shapeChanged();  // a transition ended: the final silhouette
}

void IntegratedIndicatorBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Takes up movement that began while the bar was hidden, when startFrames refused to run.
    startFrames();
}

void IntegratedIndicatorBar::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // No frames while hidden. The animations are functions of the clock, so on the next show they
    // are simply further along.
    frameTimer_.reset();
}

void IntegratedIndicatorBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The capsule is centred in the widget, so a new widget size moves it even when its own size
    // stays the same.
    emit shapeChanged();
}

// ---- Pointer --------------------------------------------------------------------------

std::optional<IntegratedIndicatorBar::BarTip> IntegratedIndicatorBar::controlAt(const QPointF& at) const {
    const Inputs in = inputs();
    // The processing row has no controls, so it takes neither hover nor clicks.
    if (!in.recording) return std::nullopt;
    const Layout l = layoutFor(in);
    if (!l.stop.isNull() && l.stop.contains(at)) return BarTip::stop;
    if (!l.toggle.isNull() && l.toggle.contains(at)) return BarTip::toggle;
    if (!l.toneGroup.isNull() && l.toneGroup.contains(at)) return BarTip::tone;
    return std::nullopt;
}

void IntegratedIndicatorBar::updateHover(const QPointF& at) {
    const std::optional<BarTip> now = controlAt(at);
    if (now == hovered_) return;
    // The control left reports first, the control entered next.
    if (hovered_) controlLeft(*hovered_);
    if (now) controlEntered(*now);
}

void IntegratedIndicatorBar::mouseMoveEvent(QMouseEvent* event) { updateHover(event->position()); }

void IntegratedIndicatorBar::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // An open tone menu draws the pointer off the bar; the hover is kept meanwhile and settled
    // when the menu hides.
    if (hovered_ && !menu_) controlLeft(*hovered_);
}

void IntegratedIndicatorBar::mousePressEvent(QMouseEvent* event) {
    // Remembers which control the press began on. A press with another button clears it, so the
    // release then does nothing.
    pressed_ = event->button() == Qt::LeftButton ? controlAt(event->position()) : std::nullopt;
    event->accept();
}

void IntegratedIndicatorBar::mouseReleaseEvent(QMouseEvent* event) {
    const std::optional<BarTip> released = controlAt(event->position());
    // Taken and cleared before any action runs, so one press can't serve two releases.
    const std::optional<BarTip> pressed = std::exchange(pressed_, std::nullopt);
    event->accept();
    // A click counts only when press and release hit the same control: pressing stop and letting
    // go over the toggle does nothing.
    if (event->button() != Qt::LeftButton || !released || released != pressed) return;
    switch (*released) {
    case BarTip::toggle:
        toggle_.activate(clock_.now());
        // The toggle may have begun to move; without frames its movement wouldn't be drawn.
        startFrames();
        break;
    case BarTip::tone:
        // The profile dot belongs to the tone group for hovering, but only the selector itself
        // opens the menu.
        if (!itemRect(Item::toneSelector).contains(event->position())) break;
        openToneMenu();
        break;
    case BarTip::stop:
        if (onStop_) onStop_();  // may take the panel down: nothing after it
        break;
    }
}

void IntegratedIndicatorBar::openToneMenu() {
    // One menu at a time; each opening builds a new one, which Qt deletes when it closes.
    if (menu_) return;
    QMenu* menu = selector_.makeMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Set before popup, so a leave event caused by the menu appearing already finds it and keeps
    // the hover.
    menu_ = menu;
    // Leave events were ignored while the menu was open, so the hover is worked out again from
    // where the cursor is now.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        const QPointF at = mapFromGlobal(QCursor::pos());
        if (!rect().contains(at.toPoint())) {
            if (hovered_) controlLeft(*hovered_);
        } else {
            updateHover(at);
        }
    });
    // Opens 4 pixels below the selector; rounding its bottom up keeps the menu clear of a
    // fractional edge.
    const QRectF anchor = itemRect(Item::toneSelector);
    menu->popup(mapToGlobal(QPoint(int(anchor.left()), int(std::ceil(anchor.bottom())) + 4)));
}

// ---- Painting -------------------------------------------------------------------------

void IntegratedIndicatorBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintBar(painter);
}

void IntegratedIndicatorBar::paintBar(QPainter& painter) {
    // Painted from back to front: glow, fill, border, volume arc, the row clipped to the capsule,
    // then the tip.
    painter.setRenderHint(QPainter::Antialiasing);
    const double now = clock_.now();
    const Inputs in = inputs();
    const Layout l = layoutFor(in);
    const double s = in.scale;
    // The animated size around the resting centre. The items already stand at their final places,
    // and the clip reveals or hides them as the capsule changes.
    const QSizeF size(width_.value(now), height_.value(now));
    const QRectF capsuleRect(QPointF(l.capsule.center().x() - size.width() / 2, l.capsule.center().y() - size.height() / 2),
                             size);
    const QPainterPath shape = capsule(capsuleRect);
    const Model::Border border = Model::border(style_, Model::drawnLevel(in.level), s);

    if (border.glow.alpha() > 0 && border.glowRadius > 0) {
        drawShadow(painter, shape, border.glow, border.glowRadius);
        // A second, wider and weaker shadow softens the glow's edge: at L = 1 radius 10 becomes 14
        // and opacity 0.35 becomes 0.21.
        QColor second = border.glow;
        second.setAlphaF(second.alphaF() * 0.6f);
        drawShadow(painter, shape, second, border.glowRadius * 1.4);
    }
    painter.fillPath(shape, grey(0.1));
    strokeInside(painter, capsuleRect, capsuleRect.height() / 2, border.colour, border.width);
    if (style_ == RecordingIndicatorStyle::volumeArc) paintVolumeArc(painter, capsuleRect, in, now);

    painter.save();
    painter.setOpacity(std::clamp(contentOpacity_.value(now), 0.0, 1.0));
    painter.setClipPath(shape);
    if (in.recording) {
        paintRecording(painter, l, in, now);
    } else {
        paintProcessing(painter, l, in, now);
    }
    // Ends the clip and the content's opacity before the tip, which hangs below the capsule and
    // fades on its own.
    painter.restore();

    const double tipOpacity = std::clamp(tipOpacity_.value(now), 0.0, 1.0);
    if (tipOpacity > 0.0 && lastTip_) {
        Inputs shown = in;
        std::optional<QRectF> rect = l.tip;
        if (!rect) {
            // Fading out: where the last tip stood.
            const QSizeF text = wrappedTextSize(tipFont(), *lastTip_, kTipMaxWidth);
            const QSizeF bubble(text.width() + 20, text.height() + 12);
            rect = QRectF(l.capsule.center().x() - bubble.width() / 2, l.capsule.bottom() + 48 * s - bubble.height(),
                          bubble.width(), bubble.height());
        }
        // paintTip reads its rectangle from a layout, so a copy carries the one worked out for the
        // fade.
        Layout tipLayout = l;
        tipLayout.tip = rect;
        // The tip is drawn only while recording (it vanishes with the state).
        if (in.recording) paintTip(painter, tipLayout, l.tip ? l.tipText : *lastTip_, tipOpacity);
    }
}

void IntegratedIndicatorBar::paintRecording(QPainter& painter, const Layout& l, const Inputs& in, double now) {
    const double s = in.scale;
    // Drawn from the smoothed level, not in.level, so the glyph glides between readings.
    paintGlyph(painter, l.rect(Item::glyph), in, glyphLevel_.value(now));
    drawText(painter, l.rect(Item::time), Model::elapsedText(in.elapsedSeconds), timeFont(s), white());
    if (in.warmingUp) {
        const double phase = std::fmod(now - spinnerStart_, kHourglassPulseSeconds) / kHourglassPulseSeconds;
        // Swings between 1.0 at the start of each cycle and 0.1 halfway through it.
        const double pulse = 0.55 + 0.45 * std::cos(phase * 2 * M_PI);
        painter.save();
        // Multiplied with the opacity already set, here and for the dot below, so the content's
        // fade-in still applies.
        painter.setOpacity(painter.opacity() * pulse);
        drawIndicatorSymbol(painter, QStringLiteral("hourglass"), l.rect(Item::hourglass), systemOrange(), QFont::DemiBold);
        painter.restore();
    }
    // Goes over the whole row because there are several separators and rect() returns one at a
    // time.
    for (const auto& [item, r] : l.items) {
        if (item == Item::separator) painter.fillRect(r, white(0.15));
    }
    if (in.showsToneSelector) toggle_.paint(painter, l.rect(Item::toggle).topLeft(), now);
    if (in.showsToneSelector && in.profilesEnabled) selector_.paint(painter, l.rect(Item::toneSelector).topLeft());
    const double dot = std::clamp(dotScale_.value(now), 0.0, 1.0);
    // The layout holds a place for the dot only while a profile is detected, so the dot grows in
    // but goes at once.
    if (Model::profileDetected(in) && dot > 0.0) {
        const QRectF r = l.rect(Item::profileDot);
        const QPainterPath path = circle(r.center(), 6 * s * std::max(dot, 0.00001));
        painter.save();
        painter.setOpacity(painter.opacity() * dot);
        drawShadow(painter, path, systemGreen(0.9), 3);
        painter.fillPath(path, systemGreen());
        painter.restore();
    }
    const QRectF stop = l.rect(Item::stop);
    painter.fillPath(circle(stop.center(), stop.width()), white(0.1));
    const double symbol = 9 * s;
    drawIndicatorSymbol(painter, QStringLiteral("stop.fill"), centredRect(stop.center(), QSizeF(symbol, symbol)),
                        systemRed(0.9), QFont::Bold);
}

void IntegratedIndicatorBar::paintProcessing(QPainter& painter, const Layout& l, const Inputs& in, double now) {
    const double s = in.scale;
    // A small spinner: twelve spokes, the brightest turning once a second.
    const QRectF box = l.rect(Item::spinner);
    const double radius = box.width() / 2 * 0.7 * 1.1;
    const int spokes = 12;
    const double turn = std::fmod(now - spinnerStart_, kSpinnerTurnSeconds) / kSpinnerTurnSeconds;
    // The brightest spoke, stepping twelve times a turn: a quarter of a second in, it is spoke 3,
    // pointing right.
    const int lead = int(turn * spokes) % spokes;
    painter.save();
    painter.translate(box.center());
    for (int i = 0; i < spokes; ++i) {
        // How many steps ago a spoke was the lead; adding the count keeps the remainder from going
        // negative. With lead 3, spoke 5 has age 10 and opacity 1 − 10/12 × 0.85, about 0.29.
        const int age = (lead - i + spokes) % spokes;
        const double opacity = 1.0 - double(age) / spokes * 0.85;
        QPen pen(white(opacity), std::max(1.0, 1.4 * s), Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // Spoke 0 points up; as y grows downwards, higher numbers follow clockwise.
        const double angle = 2 * M_PI * i / spokes - M_PI / 2;
        painter.drawLine(QPointF(std::cos(angle) * radius * 0.45, std::sin(angle) * radius * 0.45),
                         QPointF(std::cos(angle) * radius, std::sin(angle) * radius));
    }
    painter.restore();
    drawText(painter, l.rect(Item::label), Model::processingLabel(in), labelFont(s), white(),
             Qt::AlignLeft | Qt::AlignVCenter);
}

void IntegratedIndicatorBar::paintGlyph(QPainter& painter, const QRectF& box, const Inputs& in, double L) {
    const double s = in.scale;
    const Model::Glyph g = Model::glyph(style_, L, s);
    const QPointF c = box.center();
    const double dot = 8 * s;
    switch (g.kind) {
    case Model::Glyph::Kind::bars: {
        const double barWidth = 2 * s, spacing = 1 * s;
        // Five bars and four gaps make 14 × s, the full width of the glyph's box.
        const double total = 5 * barWidth + 4 * spacing;
        double x = c.x() - total / 2;
        for (double h : g.barHeights) {
            painter.fillPath(capsule(QRectF(x, c.y() - h / 2, barWidth, h)), white());
            x += barWidth + spacing;
        }
        break;
    }
    case Model::Glyph::Kind::ring: {
        const QRectF ring = box.adjusted(0.8 * s, 0.8 * s, -0.8 * s, -0.8 * s);
        const double lineWidth = 1.6 * s;
        // Qt centres a pen on its outline, so the path moves in by half the line width to keep the
        // stroke inside the ring.
        const QRectF stroke = ring.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(white(0.25), lineWidth));
        painter.drawEllipse(stroke);
        // The bright arc over the faint full circle: at L = 0.5 the trim is 0.55, which covers 198
        // degrees.
        painter.setPen(QPen(white(), lineWidth, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise (Qt's angles run counter-clockwise, in 1/16 degree).
        painter.drawArc(stroke, 90 * 16, -int(std::round(g.ringTrimEnd * 360 * 16)));
        break;
    }
    case Model::Glyph::Kind::glowDot:
    case Model::Glyph::Kind::steadyDot: {
        // Both kinds share this code and differ only in the scale and shadow that Model::glyph
        // gave them.
        const QPainterPath path = circle(c, dot * g.dotScale);
        if (g.shadowRadius > 0) drawShadow(painter, path, systemRed(0.6), g.shadowRadius);
        painter.fillPath(path, systemRed());
        break;
    }
    case Model::Glyph::Kind::pulse: {
        // The halo goes first, so the dot and its shadow lie on top of it.
        painter.fillPath(circle(c, dot * g.haloScale), systemRed(g.haloOpacity));
        const QPainterPath path = circle(c, dot * g.dotScale);
        drawShadow(painter, path, systemRed(0.6), g.shadowRadius);
        painter.fillPath(path, systemRed());
        break;
    }
    }
}

// `rect` is the animated capsule, so the gauge stays on the border while the bar resizes.
// Recording shows the level, processing a running sweep.
void IntegratedIndicatorBar::paintVolumeArc(QPainter& painter, const QRectF& rect, const Inputs& in, double now) {
    const double s = in.scale;
    painter.save();
    painter.setBrush(Qt::NoBrush);
    if (in.recording) {
        const double g = Model::gaugeFraction(arcLevel_.value(now));
        painter.setPen(QPen(white(), 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Two mirrored halves, each drawn up to the same fraction, so the gauge stays symmetric.
        for (bool mirrored : {false, true}) {
            const CapsuleGaugeHalf half{mirrored, 1 * s};
            painter.drawPath(trimmedPath(half.path(rect), 0.0, g));
        }
    } else {
        const CapsuleGaugeSweep sweep{sweepPhase(), 0.18, 1 * s};
        painter.setPen(QPen(white(0.85), 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(sweep.path(rect));
    }
    painter.restore();
}

void IntegratedIndicatorBar::paintTip(QPainter& painter, const Layout& l, const QString& text, double opacity) {
    painter.save();
    // Replaces the painter's opacity instead of multiplying it, so the tip fades by its own value
    // alone. The layout passed in must have its tip set.
    painter.setOpacity(opacity);
    const QRectF bubble = *l.tip;
    const QPainterPath shape = roundedRect(bubble, 8);
    drawShadow(painter, shape, black(0.35), 6, QPointF(0, 2));
    painter.fillPath(shape, grey(0.18));
    strokeInside(painter, bubble, 8, white(0.15), 1);
    // These margins match the 20 and 12 added to the text's size in layoutFor and paintBar; if
    // they differ, the text no longer fits its bubble as measured.
    drawText(painter, bubble.adjusted(10, 6, -10, -6), text, tipFont(), white(), Qt::AlignCenter | Qt::TextWordWrap);
    painter.restore();
}
