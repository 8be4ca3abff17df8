/*
 * Builds an onboarding page where the user holds a round button, speaks a sentence and sees the
 * transcript. State arrives from the engine setup, the demo controller, the microphone sources and
 * the shared flow state. Their signals update a few cached fields and end in redraw(), which
 * derives texts, colours and visibility from recordState() and the microphone status. A press runs
 * the demo's recording through coroutines, and a transcript marks the flow as transcribed. One
 * frame timer repaints the pulsing parts, whose phases come from the clock, and runs only while
 * something animates.
 */
#include "ui/onboarding/try_it_step.h"

#include "controller/app_view_model.h"
#include "controller/onboarding_demo.h"
#include "core/l10n.h"
#include "engines/engine_download_state.h"
#include "engines/whisper_model_manager.h"
#include "platform/permissions.h"
#include "platform/privacy_settings.h"
#include "settings/engine_settings_manager.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/try_it_engine_setup.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

#include <cmath>

using namespace settings_ui;

namespace {


// Scales the alpha the colour already has instead of replacing it: a colour at alpha 0.5 faded by
// 0.2 ends at 0.1. The argument is a copy, so the caller's colour stays as it was.
QColor faded(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

// Reads the palette at the time of the call, so code that paints with it follows a change of
// accent without storing a colour.
QColor accentOf(const QWidget* widget) { return widget->palette().color(QPalette::Highlight); }

// Seconds of the animations' timeline (since 1 January 2001, UTC).
double timelineSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 978307200.0; }

// Rounds down, not towards zero, so the result lies in [0, 1) for negative input too: -0.25 gives
// 0.75. The animation phases rely on that range.
double frac(double x) { return x - std::floor(x); }

constexpr double kPi = 3.14159265358979323846;

// The controller's refusal of the microphone: the page's caption and
// settings button say it already, so it is not repeated in the error box.
bool isMicrophoneRefusal(const std::optional<QString>& error) {
    // Compares the displayed text, not an error code. The match holds only if the error was made
    // from this same key in the same language; other errors go to the error box.
    return error && *error == L10n::string(QStringLiteral("onboarding.demo.microphone_denied"));
}

// A box of the result area: a tint under a row or a stack.
RoundedBox* resultBox(const QColor& tint, QWidget* parent) {
    auto* box = new RoundedBox(10.0, parent);
    box->setFill(tint);
    return box;
}

}  // namespace

// ---------------------------------------------------------------------------
// The pulsing outline drawn around the engine setup and the settings button.

class TryItStep::Outline : public QWidget {
public:
    // The margins leave exactly gap pixels between line and child, because the line is drawn 3
    // pixels inside the widget's edge. With a gap of 2 the margins are 5, and 5 - 3 = 2. Those 3
    // pixels also hold the outer half of the widest pen, 1.25 pixels. The layout takes the child
    // over as a child of this widget.
    Outline(QWidget* child, int gap, double radius, QWidget* parent) : QWidget(parent), gap_(gap), radius_(radius) {
        auto* layout = new QVBoxLayout(this);
        // Room for the stroke outside the child's edges.
        layout->setContentsMargins(gap + 3, gap + 3, gap + 3, gap + 3);
        layout->addWidget(child);
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }
    // redraw() calls this on every pass, so unchanged values return before asking for a repaint.
    void setActive(bool active, bool nudging) {
        if (active == active_ && nudging == nudging_) return;
        active_ = active;
        nudging_ = nudging;
        update();
    }
    bool isActive() const { return active_; }

protected:
    void paintEvent(QPaintEvent*) override {
        // An inactive outline paints nothing but keeps its margins, so switching it on or off does
        // not move the child.
        if (!active_) return;
        const double period = nudging_ ? 1.2 : 2.4;
        // A cosine turned into a smooth swing from 0 to 1 and back within one period, 2.4 seconds
        // at rest and 1.2 while nudging.
        const double pulse = 0.5 - 0.5 * std::cos(2.0 * kPi * frac(timelineSeconds() / period));
        // The line dims but does not vanish between pulses: at rest the opacity runs from 0.35 *
        // 0.35, about 0.12, up to 0.35, and while nudging from about 0.32 up to 0.9.
        const double opacity = (0.35 + 0.65 * pulse) * (nudging_ ? 0.9 : 0.35);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double inset = 3.0 - 0.0;
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
        painter.strokePath(path, QPen(faded(accentOf(this), opacity), nudging_ ? 2.5 : 1.5));
    }

private:
    int gap_;
    double radius_;
    bool active_ = false;
    bool nudging_ = false;
};

// ---------------------------------------------------------------------------
// TryItRecordButton

namespace {
// The area is larger than the circle to leave room for the rings around it and to widen the target
// for the pointer.
constexpr int kButtonArea = 120;
constexpr int kCircle = 80;
}  // namespace

TryItRecordButton::TryItRecordButton(QWidget* parent) : HoldButton(parent) {
    setObjectName(QStringLiteral("tryItRecordButton"));
    setAccessibleName(L10n::string("Hold to record"));
}

QSize TryItRecordButton::sizeHint() const { return {kButtonArea, kButtonArea}; }

// Keeps what paintEvent() needs and asks for one repaint. The movement between calls comes from
// the page's frame timer, not from here.
void TryItRecordButton::setLook(Fill fill, bool ripples, bool idleRings, bool nudging) {
    fill_ = fill;
    ripples_ = ripples;
    idleRings_ = idleRings;
    nudging_ = nudging;
    update();
}

// The target is a disc of radius 60, wider than the painted circle of radius 40 but without the
// square's corners. In a 120 by 120 widget the centre is (60, 60): a press at (100, 60) gives
// 1600, within 3600, and counts, while one at (0, 0) gives 7200 and does not.
bool TryItRecordButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const double dx = pos.x() - centre.x();
    const double dy = pos.y() - centre.y();
    return dx * dx + dy * dy <= (kButtonArea / 2.0) * (kButtonArea / 2.0);
}


void TryItRecordButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const QColor accent = accentOf(this);
    // Read once per paint, so the rings of one frame share the same moment and keep their spacing.
    const double t = timelineSeconds();
    const auto ring = [&](double diameter, double opacity, double width) {
        painter.setPen(QPen(faded(accent, opacity), width));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, diameter / 2.0, diameter / 2.0);
    };
    if (ripples_) {
        for (int i = 0; i < 3; ++i) {
            // Three ripples, each a third of a cycle apart and two seconds long. They grow from
            // the circle's edge to the edge of the area while fading out: at phase 0.5 the
            // diameter is 100 and the opacity 0.175, and near phase 1 it is close to 120 and
            // almost clear, so the restart is not seen.
            const double phase = frac(i / 3.0 + t / 2.0);
            ring(kCircle + 40.0 * phase, 0.35 * (1.0 - phase), 1.5);
        }
    }
    if (idleRings_) {
        const double period = nudging_ ? 1.2 : 2.4;
        for (int i = 0; i < 2; ++i) {
            // Two rings half a cycle apart, so one is midway when the other starts. Nudging halves
            // the period and makes the rings stronger and thicker.
            const double phase = frac(i / 2.0 + t / period);
            ring(kCircle + 36.0 * phase, (1.0 - phase) * (nudging_ ? 0.8 : 0.35), nudging_ ? 2.5 : 1.5);
        }
    }
    QColor fill;
    switch (fill_) {
    case Fill::unavailable: fill = faded(shade(this, Shade::primary), 0.2); break;
    case Fill::blocked: fill = faded(shade(this, Shade::primary), 0.25); break;
    case Fill::recording: fill = kit::danger(this); break;
    case Fill::ready: fill = accent; break;
    }
    // Only the ready look darkens under a press; the other fills already say why nothing starts,
    // or that a recording runs.
    if (isDown() && fill_ == Fill::ready) fill = fill.darker(115);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(centre, kCircle / 2.0, kCircle / 2.0);
    const QString symbol = fill_ == Fill::recording ? QStringLiteral("mic.fill") : QStringLiteral("mic");
    const QPixmap mic = symbolIcon(symbol, Qt::white, 30).pixmap(30, 30);
    // Half of the symbol's 30 pixels is taken off each way to centre it on the circle.
    painter.drawPixmap(QPointF(centre.x() - 15.0, centre.y() - 15.0), mic);
    if (hasFocus()) {
        // The keyboard's place: a ring around the circle.
        painter.setPen(QPen(accent, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, kCircle / 2.0 + 4.0, kCircle / 2.0 + 4.0);
    }
}

// ---------------------------------------------------------------------------
// TryItStep

TryItStep::MicrophoneSources TryItStep::MicrophoneSources::system() {
    // Bundles the platform's microphone queries as replaceable functions. The page calls them only
    // through this struct, so a caller of the longer constructor can supply others.
    MicrophoneSources sources;
    sources.authorized = [] { return Permissions::microphoneAuthorized(); };
    sources.soundServerReachable = [] { return Permissions::soundServerReachable(); };
    sources.observe = [](QObject* receiver, std::function<void(bool)> handler) {
        Permissions::observeMicrophone(receiver, std::move(handler));
    };
    sources.openSettings = [] { return openMicrophonePrivacySettings(); };
    return sources;
}

// Delegates to the constructor below with the application's shared engine objects and the
// platform's microphone sources.
TryItStep::TryItStep(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent)
    : TryItStep(viewModel, state, EngineSettingsManager::shared(), WhisperModelManager::shared(),
                EngineDownloadState::shared(), MicrophoneSources::system(), parent) {}

// The order matters here. build() makes the widgets that redraw() writes to, the grace timer must
// exist before setMicrophoneStatus() can stop it, and the frame timer before redraw() can start or
// stop it. That is why the first redraw() comes last.
TryItStep::TryItStep(AppViewModel* viewModel, OnboardingFlowState* state, EngineSettingsManager& engineSettings,
                     WhisperModelManager& whisperModels, EngineDownloadState& engineDownloads, MicrophoneSources sources,
                     QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), state_(state), settings_(&engineSettings), sources_(std::move(sources)) {
    setObjectName(QStringLiteral("TryItStep"));
    // The nudge waits through this function object instead of calling the timer directly, so the
    // wait can be replaced.
    sleep_ = [](std::chrono::milliseconds length) -> QCoro::Task<> { co_await QCoro::sleepFor(length); };
    // Made without a parent; the outline's layout adopts it in build().
    engineSetup_ = new TryItEngineSetup(viewModel, state, engineSettings, whisperModels, engineDownloads);
    build();

    // Assigned directly, not through setMicrophoneStatus(), which needs the timer made next.
    // Passing true lets an unreachable sound server count as still connecting at this point.
    micStatus_ = readMicrophoneStatus(true);
    connecting_ = new QTimer(this);
    connecting_->setSingleShot(true);
    // The grace is over: passing false turns a server that is still unreachable into
    // noSoundServer.
    connect(connecting_, &QTimer::timeout, this, [this] { setMicrophoneStatus(readMicrophoneStatus(false)); });
    if (micStatus_ == MicrophoneStatus::connecting) connecting_->start(kConnectingGrace);
    if (sources_.observe)
        sources_.observe(this, [this](bool) {
            // The reported flag is ignored and the sources are read again, since a plain yes or no
            // cannot tell a missing server from a missing microphone. While the grace timer runs,
            // an unreachable server still counts as connecting.
            setMicrophoneStatus(readMicrophoneStatus(connecting_->isActive()));
        });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState applicationState) {
        // The user may come back from the sound settings with the microphone switched on, so the
        // status is read again whenever the application becomes active.
        if (applicationState == Qt::ApplicationActive) refreshMicrophoneStatus();
    });

    connect(engineSetup_, &TryItEngineSetup::modelReadyChanged, this, [this](bool ready) {
        isReadyToRecord_ = ready;
        redraw();
    });
    connect(engineSetup_, &TryItEngineSetup::busyDescriptionChanged, this,
            [this](const std::optional<QString>& busy) {
                engineBusyDescription_ = busy;
                redraw();
            });
    connect(engineSetup_, &TryItEngineSetup::expandedChanged, this, [this] { redraw(); });
    if (viewModel_) connect(viewModel_, &AppViewModel::onboardingDemoChanged, this, [this] { redraw(); });
    // Only the changes after the page is shown count, not the value it finds.
    if (state_) {
        connect(state_, &OnboardingFlowState::recordAttentionNudgeChanged, this, [this] { handleRecordAttentionNudge(); });
        connect(state_, &OnboardingFlowState::hasTranscribedChanged, this, [this] { redraw(); });
    }

    frames_ = new QTimer(this);
    frames_->setInterval(33);  // at most 30 frames a second
    // Only repaints. The phases are computed from the clock while painting, so a late or dropped
    // frame causes a jump but no drift.
    connect(frames_, &QTimer::timeout, this, [this] {
        recordButton_->update();
        engineOutline_->update();
        settingsOutline_->update();
    });
    // The signals report later changes only, so the values the setup already holds are fetched
    // once before the first drawing.
    isReadyToRecord_ = engineSetup_->isModelReady();
    engineBusyDescription_ = engineSetup_->busyDescription();
    redraw();
}

TryItStep::~TryItStep() {
    // Ends the nudge's timer with the page.
    ++nudgeGeneration_;
}

// buildScroll() comes first because the other parts are children of the scroll area's content.
// orderTabs() comes last because it walks the finished widget tree.
void TryItStep::build() {
    QVBoxLayout* column = buildScroll();
    QWidget* content = scroll_->widget();
    buildHeading(column);
    engineOutline_ = new Outline(engineSetup_, 2, 10.0, content);
    column->addWidget(engineOutline_);
    column->addWidget(buildRecordSection(content));
    column->addStretch(1);
    orderTabs();
}

QVBoxLayout* TryItStep::buildScroll() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("tryItScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, so long labels wrap; with the horizontal bar
    // off, there is no way to scroll to anything wider.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page scrolls with the wheel and follows the keyboard's place; the
    // area itself is no stop of Tab's.
    scroll_->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll_);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("tryItContent"));
    scroll_->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);
    return column;
}

void TryItStep::buildHeading(QVBoxLayout* column) {
    QWidget* content = scroll_->widget();
    QLabel* wave = makeSymbolLabel(QStringLiteral("waveform"), kit::accent(this), 32, content);
    column->addWidget(wave, 0, Qt::AlignHCenter);
    QLabel* title = makeLabel(L10n::string("Let's hear you."), TextStyle::headline, Shade::primary, true, content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* explanation = makeLabel(
        L10n::string("Hold the button below and say a sentence. We'll show you the result. Nothing leaves your computer."),
        TextStyle::body, Shade::secondary, true, content);
    explanation->setAlignment(Qt::AlignHCenter);
    column->addWidget(explanation);
}

QWidget* TryItStep::buildRecordSection(QWidget* content) {
    // One container for the button, caption, settings prompt and result boxes, so redraw() can
    // hide them together while the engine setup is expanded.
    recordSection_ = new QWidget(content);
    recordSection_->setObjectName(QStringLiteral("tryItRecordSection"));
    auto* section = new QVBoxLayout(recordSection_);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(10);
    buildRecordButton(section);
    buildSettingsPrompt(section);
    // The result boxes' symbols are as tall as a line of body text.
    const int symbolSize = QFontMetrics(settings_ui::font(TextStyle::body, QWidget::font())).height();
    section->addWidget(buildErrorBox(symbolSize));
    section->addWidget(buildTranscriptBox(symbolSize));
    section->addWidget(buildTip(symbolSize));
    return recordSection_;
}

void TryItStep::buildRecordButton(QVBoxLayout* section) {
    recordButton_ = new TryItRecordButton(recordSection_);
    connect(recordButton_, &TryItRecordButton::holdStarted, this, [this] {
        // Without the microphone a press only looks again (there is no
        // prompt to ask): the caption says what is missing.
        if (micStatus_ == MicrophoneStatus::authorized) pressChanged();
        else refreshMicrophoneStatus();
    });
    // Sent to pressEnded() whatever the press did; that method ignores a release whose press
    // started no recording.
    connect(recordButton_, &TryItRecordButton::holdEnded, this, &TryItStep::pressEnded);
    section->addWidget(recordButton_, 0, Qt::AlignHCenter);

    status_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, recordSection_);
    status_->setObjectName(QStringLiteral("tryItStatus"));
    status_->setAlignment(Qt::AlignHCenter);
    // The section's width, its lines centred (a wrapped label given an
    // alignment in its layout gets its one-line width and loses lines).
    section->addWidget(status_);
}

void TryItStep::buildSettingsPrompt(QVBoxLayout* section) {
    // The way to the sound settings while the microphone is missing, and
    // what to do where no settings program is found.
    openSettings_ = new QPushButton(L10n::string("Open Settings"));
    openSettings_->setObjectName(QStringLiteral("tryItOpenSettings"));
    openSettings_->setIcon(symbolIcon(QStringLiteral("gear"), Qt::white, 16));
    // The accent is handed over as a value here, so changeEvent() has to apply the style again
    // when the palette changes.
    setAccentProminentStyle(openSettings_, accentOf(this));
    connect(openSettings_, &QPushButton::clicked, this, &TryItStep::openSoundSettings);
    settingsOutline_ = new Outline(openSettings_, 5, 8.0, recordSection_);
    section->addWidget(settingsOutline_, 0, Qt::AlignHCenter);
    // Stays hidden until an attempt to open the settings has failed; redraw() shows it only while
    // the microphone is also blocked.
    settingsHint_ = makeLabel(
        L10n::string("No sound settings program was found. Check in your desktop's sound settings that a microphone is "
            "connected and not muted."),
        TextStyle::caption, Shade::secondary, true, recordSection_);
    settingsHint_->setObjectName(QStringLiteral("tryItSettingsHint"));
    settingsHint_->setAlignment(Qt::AlignHCenter);
    section->addWidget(settingsHint_);
}

QWidget* TryItStep::buildErrorBox(int symbolSize) {
    auto* errorBox = resultBox(faded(kit::warning(this), 0.10), recordSection_);
    errorBox->setObjectName(QStringLiteral("tryItError"));
    auto* errorRow = new QHBoxLayout(errorBox);
    errorRow->setContentsMargins(12, 10, 12, 10);
    errorRow->setSpacing(8);
    errorRow->addWidget(makeSymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), kit::warning(this), symbolSize,
                                        errorBox),
                        0, Qt::AlignTop);
    errorText_ = makeLabel(QString(), TextStyle::body, Shade::secondary, true, errorBox);
    errorText_->setObjectName(QStringLiteral("tryItErrorText"));
    // Plain text, so that characters such as < in a message are shown as they are and not read as
    // markup.
    errorText_->setTextFormat(Qt::PlainText);
    errorRow->addWidget(errorText_, 1);
    errorBox_ = errorBox;
    return errorBox_;
}

QWidget* TryItStep::buildTranscriptBox(int symbolSize) {
    auto* transcriptBox = resultBox(faded(kit::success(this), 0.08), recordSection_);
    transcriptBox->setObjectName(QStringLiteral("tryItResult"));
    auto* transcriptStack = new QVBoxLayout(transcriptBox);
    transcriptStack->setContentsMargins(12, 10, 12, 10);
    transcriptStack->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(makeSymbolLabel(QStringLiteral("checkmark.circle.fill"), kit::success(this), symbolSize, transcriptBox));
    QLabel* good = makeLabel(L10n::string("Sounds good"), TextStyle::body, Shade::primary, false, transcriptBox);
    QFont goodFont = good->font();
    goodFont.setWeight(QFont::DemiBold);
    good->setFont(goodFont);
    setTextColour(good, kit::success(this));
    header->addWidget(good);
    header->addStretch(1);
    transcriptStack->addLayout(header);
    transcript_ = makeLabel(QString(), TextStyle::body, Shade::primary, true, transcriptBox);
    transcript_->setObjectName(QStringLiteral("tryItTranscript"));
    // Dictated words are shown literally. With automatic detection, a transcript that looks like
    // HTML would be rendered as such.
    transcript_->setTextFormat(Qt::PlainText);
    // Lets the user select and copy the result. Selection by mouse gives the label click focus but
    // not Tab focus, so it does not become a stop in orderTabs().
    transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    transcriptStack->addWidget(transcript_);
    transcriptBox_ = transcriptBox;
    return transcriptBox_;
}

QWidget* TryItStep::buildTip(int symbolSize) {
    auto* tip = resultBox(faded(shade(this, Shade::secondary), 0.08), recordSection_);
    tip->setObjectName(QStringLiteral("tryItTip"));
    auto* tipRow = new QHBoxLayout(tip);
    tipRow->setContentsMargins(12, 10, 12, 10);
    tipRow->setSpacing(8);
    tipRow->addWidget(makeSymbolLabel(QStringLiteral("sparkles"), kit::accent(this), symbolSize, tip), 0, Qt::AlignTop);
    tipRow->addWidget(makeLabel(L10n::string("Tip: Murmela can rewrite, restyle the tone, or translate your dictation per app. You "
                                    "can set this up later in Settings, under Profiles (beta)."),
                                TextStyle::caption, Shade::secondary, true, tip),
                      1);
    tip_ = tip;
    return tip_;
}

void TryItStep::orderTabs() {
    // Top to bottom as the page shows its controls: the speech model's setup
    // (made before the page and put in it), then the record section. The
    // widgets stand in their containers in the order they are shown.
    QList<QWidget*> chain;
    std::function<void(QWidget*)> walk = [&](QWidget* parent) {
        for (QObject* object : parent->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            // Layouts and other plain objects are children too and are skipped, as are separate
            // windows, which have a Tab order of their own.
            if (!child || child->isWindow()) continue;
            // A parent is added before its descendants. A container that takes no Tab focus is
            // left out of the chain but still searched.
            if (child->focusPolicy() & Qt::TabFocus) chain << child;
            walk(child);
        }
    };
    walk(scroll_->widget());
    // Links neighbours pairwise: for a, b, c it sets a before b, then b before c. The size is
    // signed, so an empty or one-element chain runs no step.
    for (qsizetype i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

// ---------------------------------------------------------------------------
// Derived state

bool TryItStep::isEngineSetupExpanded() const { return engineSetup_->isExpanded(); }

// The first match wins. A finished or running recording outranks the rest, so after a success
// neither a lost microphone nor an unready model asks for attention again. The engine comes before
// the microphone because without a model a microphone is of no use yet. A status of connecting
// falls through to ready; redraw() disables the button for that time.
TryItStep::RecordState TryItStep::recordState() const {
    const bool demoRecording = viewModel_ && viewModel_->demo().recording();
    if ((state_ && state_->hasTranscribed()) || demoRecording) return RecordState::recordingOrDone;
    if (!isReadyToRecord_) return RecordState::engineNotReady;
    if (micStatus_ == MicrophoneStatus::noSoundServer || micStatus_ == MicrophoneStatus::noMicrophone)
        return RecordState::micBlocked;
    return RecordState::ready;
}

// The first match wins here too, but the order differs from recordState(): the engine's own
// progress text comes before everything, even a running recording. An earlier success does not
// matter, so the caption keeps describing what the next press would do.
QString TryItStep::statusText() const {
    if (engineBusyDescription_) return *engineBusyDescription_;
    if (viewModel_ && viewModel_->demo().recording()) return L10n::string("Recording. Release to transcribe.");
    if (!isReadyToRecord_) return L10n::string("Download the speech model above before recording.");
    switch (micStatus_) {
    case MicrophoneStatus::noSoundServer:
        return L10n::string("No sound server is running. Start PipeWire's or PulseAudio's sound server to record.");
    case MicrophoneStatus::noMicrophone:
        return L10n::string("No microphone found. Plug in a microphone, or switch it on in your sound settings, to record.");
    case MicrophoneStatus::authorized:
        return isNudging_ ? L10n::string("Record once to continue: hold the mic and say a sentence.") : L10n::string("Hold to record");
    case MicrophoneStatus::connecting: return L10n::string("Waiting for microphone access…");
    }
    return QString();
}

// While the engine is busy there is nothing for the user to click, so the outline rests unless a
// nudge asks for it.
bool TryItStep::showsEngineOutline() const {
    return recordState() == RecordState::engineNotReady && (isNudging_ || !engineBusyDescription_);
}

// Goes by recordState(), not the microphone alone: after a successful try the settings button can
// still be visible, but without the pulsing line.
bool TryItStep::showsSettingsOutline() const { return recordState() == RecordState::micBlocked; }

// Decides whether the frame timer runs. Animations in the record section count only while that
// section is shown; the engine outline lies outside it and counts either way.
bool TryItStep::isAnimating() const {
    const bool demoRecording = viewModel_ && viewModel_->demo().recording();
    const bool recordShown = !isEngineSetupExpanded();
    return (recordShown && (demoRecording || recordState() == RecordState::ready || showsSettingsOutline())) ||
           showsEngineOutline();
}

// ---------------------------------------------------------------------------
// Drawing

void TryItStep::redraw() {
    // Rebuilds the whole view from the current state, so any change may call it, in any order and
    // repeatedly. The view model may be absent, which reads as no recording, no error and no
    // transcript.
    const bool demoRecording = viewModel_ && viewModel_->demo().recording();
    const std::optional<QString> error = viewModel_ ? viewModel_->demo().error() : std::nullopt;
    const std::optional<QString> transcript = viewModel_ ? viewModel_->demo().transcript() : std::nullopt;
    const RecordState state = recordState();
    const bool blocked = micStatus_ == MicrophoneStatus::noSoundServer || micStatus_ == MicrophoneStatus::noMicrophone;

    recordSection_->setVisible(!isEngineSetupExpanded());
    TryItRecordButton::Fill fill = TryItRecordButton::Fill::ready;
    // An unready model decides first, then a blocked microphone, then a running recording, so
    // losing the microphone during a recording shows the blocked look.
    if (!isReadyToRecord_) fill = TryItRecordButton::Fill::unavailable;
    else if (blocked) fill = TryItRecordButton::Fill::blocked;
    else if (demoRecording) fill = TryItRecordButton::Fill::recording;
    recordButton_->setLook(fill, demoRecording, state == RecordState::ready, isNudging_);
    // A blocked microphone leaves the button enabled on purpose: a press then reads the microphone
    // status again, as set up in buildRecordButton().
    recordButton_->setEnabled(isReadyToRecord_ && micStatus_ != MicrophoneStatus::connecting);

    const QString status = statusText();
    status_->setText(status);
    recordButton_->setAccessibleDescription(status);

    // Visibility follows the microphone status alone, so the way to the settings stays open after
    // a successful try as well.
    settingsOutline_->setVisible(blocked);
    settingsOutline_->setActive(showsSettingsOutline(), isNudging_);
    settingsHint_->setVisible(blocked && settingsMissing_);
    engineOutline_->setActive(showsEngineOutline(), isNudging_);

    const bool showError = error && !isMicrophoneRefusal(error);
    const bool hasTranscript = transcript && !transcript->isEmpty();
    errorBox_->setVisible(showError);
    errorText_->setText(showError ? *error : QString());
    // An error takes the transcript's place, so the two boxes are not shown together. The
    // transcript's text is still filled in, and the tip stays as long as there is one.
    transcriptBox_->setVisible(!showError && hasTranscript);
    transcript_->setText(hasTranscript ? *transcript : QString());
    tip_->setVisible(hasTranscript);

    if (isAnimating()) {
        // Starting a running timer would restart its interval, so frequent redraws could keep
        // pushing the next frame back.
        if (!frames_->isActive()) frames_->start();
    } else {
        frames_->stop();
    }
    emit changed();
}

void TryItStep::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The record button and the outlines read the palette whenever they paint; this button's style
    // was given a colour and has to be set anew.
    if (event->type() == QEvent::PaletteChange) setAccentProminentStyle(openSettings_, accentOf(this));
}

// ---------------------------------------------------------------------------
// Microphone

TryItStep::MicrophoneStatus TryItStep::readMicrophoneStatus(bool allowConnecting) const {
    // A microphone that is authorized settles the matter without asking about the server. A
    // reachable server without one means noMicrophone, whether or not connecting is allowed. A
    // source that was not supplied counts as a no.
    if (sources_.authorized && sources_.authorized()) return MicrophoneStatus::authorized;
    if (sources_.soundServerReachable && sources_.soundServerReachable()) return MicrophoneStatus::noMicrophone;
    // Not reachable: at first perhaps only because the first connection is
    // still being made; after the grace, there is no server.
    return allowConnecting ? MicrophoneStatus::connecting : MicrophoneStatus::noSoundServer;
}

void TryItStep::setMicrophoneStatus(MicrophoneStatus status) {
    // Any settled status ends the grace for good, since only the constructor starts the timer. If
    // the server goes away later, callers that pass the timer's activity read noSoundServer at
    // once, not connecting.
    if (status != MicrophoneStatus::connecting) connecting_->stop();
    if (status == MicrophoneStatus::authorized) settingsMissing_ = false;
    // The two lines above must run even when the status is unchanged; only the redraw can be
    // saved.
    if (status == micStatus_) return;
    // Set before the result is cleared, so a redraw caused by that clearing already sees the new
    // status.
    micStatus_ = status;
    // The microphone is back: the controller's refusal from before is stale.
    if (status == MicrophoneStatus::authorized && viewModel_ && isMicrophoneRefusal(viewModel_->demo().error()))
        viewModel_->demo().clearResult();
    redraw();
}

void TryItStep::refreshMicrophoneStatus() {
    setMicrophoneStatus(readMicrophoneStatus(connecting_->isActive()));
    // Needed besides the same check in setMicrophoneStatus(), which returns early when the status
    // is unchanged: a refusal can be on record while the status was authorized all along.
    if (micStatus_ == MicrophoneStatus::authorized && viewModel_ && isMicrophoneRefusal(viewModel_->demo().error()))
        viewModel_->demo().clearResult();
}

void TryItStep::openSoundSettings() {
    // The panel is lowered before the settings are opened. After a success it is not raised here;
    // only a failure restores it at once.
    OnboardingPanel::shared().lowerTemporarily();
    if (sources_.openSettings && sources_.openSettings()) {
        settingsMissing_ = false;
    } else {
        // Nothing was opened: the panel comes back at once and says where to look.
        OnboardingPanel::shared().restoreLevel();
        settingsMissing_ = true;
    }
    redraw();
}

// ---------------------------------------------------------------------------
// The demo

void TryItStep::pressChanged() {
    // A second start during a hold is ignored, so one hold makes one recording. When the model is
    // not ready the flag stays false, and the release then does nothing either.
    if (isPressing_ || !isReadyToRecord_) return;
    isPressing_ = true;
    // The view model is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while parameters are copied into the coroutine's frame and survive its waits.
    // Dropping the returned task does not cancel the coroutine.
    [](QPointer<AppViewModel> viewModel) -> QCoro::Task<> {
        if (!viewModel) co_return;
        QCoro::Task<> start = viewModel->demo().startRecording();
        co_await start;
    }(viewModel_);
}

void TryItStep::pressEnded() {
    // Covers a release whose press only checked the microphone again or found no model, so
    // recording is not stopped without having been started.
    if (!isPressing_) return;
    isPressing_ = false;
    stopDemo();
}

QCoro::Task<> TryItStep::stopDemo() {
    // Local guarded copies, because the page may be destroyed during the wait. Nothing after it
    // touches a member; both pointers are tested again before the result is noted.
    QPointer<AppViewModel> viewModel = viewModel_;
    QPointer<OnboardingFlowState> state = state_;
    if (!viewModel) co_return;
    QCoro::Task<> stop = viewModel->demo().stopRecording();
    co_await stop;
    // A failed attempt after a good one leaves hasTranscribed as it is.
    if (viewModel && state && viewModel->demo().transcript()) state->setHasTranscribed(true);
}

// ---------------------------------------------------------------------------
// Attention nudges

void TryItStep::handleRecordAttentionNudge() {
    const RecordState state = recordState();
    if (state != RecordState::engineNotReady) {
        // The record button is what the user needs now, and it is hidden while the setup is
        // expanded.
        engineSetup_->setExpanded(false);
    } else if (!engineSetup_->isExpanded() && !engineBusyDescription_ &&
               !(settings_ && settings_->selectedEngine() == EngineType::fluidAudio)) {
        // With Parakeet chosen its download button is in view already.
        engineSetup_->setExpanded(true);
    }
    // Gives each nudge its own number. If number 5 starts while number 4 still waits, number 4
    // wakes, sees 5 and leaves; the nudge then lasts the full duration counted from the latest
    // request.
    const quint64 generation = ++nudgeGeneration_;
    // Announced only on the change from resting to nudging; a repeated request extends the nudge
    // silently.
    if (!isNudging_) {
        isNudging_ = true;
        emit isNudgingChanged(true);
    }
    redraw();
    runNudge(generation);
}

QCoro::Task<> TryItStep::runNudge(quint64 generation) {
    // The page can be gone when the wait ends. The guard is tested before the generation, since
    // reading a member of a destroyed page would be invalid.
    QPointer<TryItStep> self(this);
    QCoro::Task<> wait = sleep_(kNudgeDuration);
    co_await wait;
    // A later nudge, or the page's end, has taken over.
    if (!self || generation != nudgeGeneration_) co_return;
    // Cleared before the signal and the redraw, so both listeners and the caption see the nudge as
    // over.
    isNudging_ = false;
    emit isNudgingChanged(false);
    redraw();
}
