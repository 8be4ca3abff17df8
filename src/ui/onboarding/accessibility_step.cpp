/*
 * Builds the set-up page that tells the user whether the program may paste into other
 * applications, and offers to switch on the accessibility bus. The widgets are made once; after
 * that showTrust, showWaylandSession and showBus redraw them from the stored answers. Everything
 * the page learns about the system comes through a set of replaceable functions, some returning at
 * once and others answering through a callback. While the page is visible, a timer reads the trust
 * and asks for the bus status again, and a newly granted trust enables Continue and brings the
 * panel back to the front. A Wayland report, once there, takes precedence over the plain trust
 * display.
 */
#include "ui/onboarding/accessibility_step.h"

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/permissions.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_step_widgets.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace settings_ui;
using namespace onboarding_ui;

namespace {

// One tick a second, and only between showEvent and hideEvent, so a permission granted in another
// window shows here after about a second at most.
constexpr int kPollMilliseconds = 1000;


const QString kTrustedSymbol = QStringLiteral("checkmark.circle.fill");
const QString kUntrustedSymbol = QStringLiteral("accessibility");

// What the launcher said, without the D-Bus error's name ("org.freedesktop.
// DBus.Error.AccessDenied: Rejected ..." reads "Rejected ...").
QString refusalWords(const QString& detail) {
    // The cut is at the first colon followed by a space, so any later one stays in the message:
    // "Name: Rejected: not allowed" gives "Rejected: not allowed". Text without such a colon is
    // only trimmed, and a name with nothing after it is returned whole, so that a non-empty detail
    // does not turn into an empty message.
    const qsizetype colon = detail.indexOf(QStringLiteral(": "));
    const QString words = colon >= 0 ? detail.mid(colon + 2).trimmed() : detail.trimmed();
    return words.isEmpty() ? detail : words;
}

// A box's heading: its own text style, in semibold.
void setSemibold(QLabel* label) {
    QFont semibold = label->font();
    semibold.setWeight(QFont::DemiBold);
    label->setFont(semibold);
}

}  // namespace

// Connects the page to the real desktop. Trust, the switch-on command and the settings calls
// return their answer directly; the bus status, the switch and the Wayland report take a receiver
// and hand their answer to a callback, so the page has to be able to display a state in which they
// have not answered yet.
AccessibilityStepSources AccessibilityStepSources::system() {
    AccessibilityStepSources sources;
    sources.trusted = [] { return Permissions::accessibilityTrusted(); };
    sources.busStatus = [](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
        AccessibilityBus::requestStatus(receiver, std::move(done));
    };
    sources.switchBusOn = [](QObject* receiver, std::function<void(AccessibilityBus::SwitchOutcome)> done) {
        AccessibilityBus::switchOn(receiver, std::move(done));
    };
    sources.busSwitchOnCommand = [] { return AccessibilityBus::switchOnCommand(); };
    // Looks only at whether a command exists for the accessibility pane. Launching it can still
    // fail, which openSystemSettings handles separately.
    sources.canOpenSettings = [] { return privacySettingsCommand(PrivacyPane::accessibility).has_value(); };
    sources.openSettings = [] { return openAccessibilityPrivacySettings(); };
    sources.waylandSession = [](QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)> done) {
        WaylandSessionReport::request(receiver, std::move(done));
    };
    return sources;
}

AccessibilityStep::AccessibilityStep(OnboardingFlowState* state, QWidget* parent)
    : AccessibilityStep(state, AccessibilityStepSources::system(), parent) {}

AccessibilityStep::AccessibilityStep(OnboardingFlowState* state, AccessibilityStepSources sources, QWidget* parent)
    : QWidget(parent), state_(state), sources_(std::move(sources)) {
    // The trust as it is when the page is made; the poll reads it again.
    hasAccessibility_ = sources_.trusted();
    timer_.setInterval(kPollMilliseconds);
    // Qt's default coarse timer may drift by 5 percent, 50 ms at this interval; the precise type
    // keeps to the millisecond where the system can.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &AccessibilityStep::pollAccessibility);
    // The widgets must exist before the two show calls, which use the badge, labels and buttons
    // without a null check. The first showBus finds neither a status nor a switch outcome and so
    // displays the "checking" text.
    build();
    showTrust();
    showBus();
    // This source may be left empty, and the page then keeps its trust display. The others are
    // called without such a test, so a caller passing its own set has to fill them in.
    if (sources_.waylandSession) {
        // The report may arrive after the page is gone; the QPointer is null by then and the
        // callback does nothing. The bus callbacks below use the same guard.
        QPointer<AccessibilityStep> self(this);
        sources_.waylandSession(this, [self](std::optional<WaylandSessionReport> report) {
            if (!self) return;
            self->wayland_ = std::move(report);
            self->showWaylandSession();
        });
    }
}

AccessibilityStep::~AccessibilityStep() = default;

// The order of the calls is the order on the page, from top to bottom. The stretch at the end
// takes the spare height, so the sections stay together at the top when some of them are hidden.
void AccessibilityStep::build() {
    QVBoxLayout* column = makePageColumn(this, QStringLiteral("AccessibilityStep"));
    buildHeading(column);
    buildCapabilities(column);
    buildTrustStatus(column);
    buildOpenSettings(column);
    buildInstructions(column);
    buildBusBox(column);
    column->addStretch(1);
}

// The badge gets no symbol here; showTrust sets it before the constructor returns. The
// introduction, by contrast, is chosen once from the session and is not changed later.
void AccessibilityStep::buildHeading(QVBoxLayout* column) {
    badge_ = new RoundBadge(90, this);
    badge_->setObjectName(QStringLiteral("accessibilityBadge"));
    column->addWidget(badge_, 0, Qt::AlignHCenter);

    column->addWidget(makeTitle(L10n::string("Send your words anywhere."), this));
    // The first line names what pastes in this session: the X server, or
    // the Wayland compositor and the desktop portal (reported below).
    column->addWidget(makeText(
        DesktopSession::current().isWayland()
            ? L10n::string("onboarding.accessibility.intro.wayland")
            : L10n::string("To paste your transcription into Slack, Mail, Notes, or any other app, Murmela needs Accessibility permission."),
        true, this));
}

void AccessibilityStep::buildCapabilities(QVBoxLayout* column) {
    // What the permission is for, and what it is never used for.
    auto* capabilities = new RoundedBox(8.0, this);
    capabilities->setObjectName(QStringLiteral("accessibilityCapabilities"));
    capabilities->setFill(tint(shade(this, Shade::primary), 0.05));
    auto* capabilityRows = new QVBoxLayout(capabilities);
    capabilityRows->setContentsMargins(12, 10, 12, 10);
    capabilityRows->setSpacing(6);
    capabilityRows->addWidget(
        new SymbolLabel(kTrustedSymbol, L10n::string("Type your transcription where your cursor is."), kit::success(), capabilities));
    auto* never = new SymbolLabel(QStringLiteral("xmark.circle.fill"),
                                  L10n::string("Read other apps, log keystrokes, or send anything online."), kit::withOpacity(kit::danger(this), 0.8), capabilities);
    // The font is copied from the label, so striking the text out keeps its family and size.
    // Together with the secondary colour it sets this line apart from the permitted use above it.
    QFont struck = never->textLabel()->font();
    struck.setStrikeOut(true);
    never->textLabel()->setFont(struck);
    setTextColour(never->textLabel(), shade(this, Shade::secondary));
    capabilityRows->addWidget(never);
    column->addWidget(capabilities);
}

void AccessibilityStep::buildTrustStatus(QVBoxLayout* column) {
    // The symbol and colour are placeholders with an empty text: showTrust replaces all three
    // according to the actual trust.
    status_ = new SymbolLabel(kTrustedSymbol, QString(), kit::success(), this);
    status_->setObjectName(QStringLiteral("accessibilityStatus"));
    status_->textLabel()->setObjectName(QStringLiteral("accessibilityStatusText"));
    column->addWidget(status_);
    // A Wayland desktop's report: what it offers, line by line.
    waylandReport_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, this);
    waylandReport_->setObjectName(QStringLiteral("accessibilityWaylandReport"));
    // Lets the user select the report and copy it elsewhere.
    waylandReport_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    waylandReport_->hide();
    column->addWidget(waylandReport_);
}

// The button and the note share one place on the page: while trust is missing showTrust displays
// exactly one of them, and with trust or a Wayland report both are hidden.
void AccessibilityStep::buildOpenSettings(QVBoxLayout* column) {
    openSettings_ = new QPushButton(symbolIcon(QStringLiteral("gearshape"), Qt::white, 16), L10n::string("Open System Settings"), this);
    openSettings_->setObjectName(QStringLiteral("accessibilityOpenSettings"));
    openSettings_->setAutoDefault(true);  // Return presses it when it has the focus
    openSettings_->setFocusPolicy(Qt::StrongFocus);
    setAccentProminentStyle(openSettings_, kit::accent(this));
    openSettings_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(openSettings_, &QPushButton::clicked, this, &AccessibilityStep::openSystemSettings);
    column->addWidget(openSettings_);
    openNote_ = makeText(QString(), false, this);
    openNote_->setObjectName(QStringLiteral("accessibilityOpenSettingsNote"));
    openNote_->hide();
    column->addWidget(openNote_);
}

void AccessibilityStep::buildInstructions(QVBoxLayout* column) {
    auto* instructions = new RoundedBox(8.0, this);
    instructions->setObjectName(QStringLiteral("accessibilityInstructions"));
    instructions->setFill(tint(shade(this, Shade::primary), 0.05));
    auto* steps = new QVBoxLayout(instructions);
    steps->setContentsMargins(12, 10, 12, 10);
    steps->setSpacing(6);
    QLabel* heading = makeLabel(L10n::string("How to enable:"), TextStyle::body, Shade::secondary, true, instructions);
    setSemibold(heading);
    steps->addWidget(heading);
    // Shown where the X server types the paste keys and cannot: an X11
    // session without XTest, or no desktop session at all.
    const bool noSession = DesktopSession::current().kind() == DesktopSession::Kind::none;
    // Only the first two steps depend on whether there is a desktop session; the third is the same
    // in both cases and relies on the poll.
    steps->addWidget(makeNumberedStep(1, L10n::string(noSession ? "onboarding.accessibility.how.session.no_session"
                                                                : "onboarding.accessibility.how.session"),
                                      kit::accent(this), instructions));
    steps->addWidget(makeNumberedStep(2, L10n::string(noSession ? "onboarding.accessibility.how.restart.no_session"
                                                                : "onboarding.accessibility.how.restart"),
                                      kit::accent(this), instructions));
    steps->addWidget(makeNumberedStep(3, L10n::string("Come back here, we'll detect it automatically"), kit::accent(this), instructions));
    // Kept as a member so that showTrust and showWaylandSession can hide the whole box, heading
    // and steps together.
    instructions_ = instructions;
    column->addWidget(instructions);
}

void AccessibilityStep::buildBusBox(QVBoxLayout* column) {
    // The accessibility bus, for the text around the caret: optional, and
    // switched on only by the user's click.
    auto* bus = new RoundedBox(8.0, this);
    bus->setObjectName(QStringLiteral("accessibilityBusBox"));
    bus->setFill(tint(shade(this, Shade::primary), 0.05));
    auto* busRows = new QVBoxLayout(bus);
    busRows->setContentsMargins(12, 10, 12, 10);
    busRows->setSpacing(6);
    QLabel* busTitle = makeLabel(L10n::string("onboarding.accessibility.bus.title"), TextStyle::body, Shade::primary, true, bus);
    setSemibold(busTitle);
    busRows->addWidget(busTitle);
    QLabel* busExplanation = makeLabel(L10n::string("onboarding.accessibility.bus.explanation"), TextStyle::caption,
                                       Shade::secondary, true, bus);
    busExplanation->setObjectName(QStringLiteral("accessibilityBusExplanation"));
    busRows->addWidget(busExplanation);
    // The text holds until the first bus answer; from then on showBus owns the symbol, the words
    // and the visibility of the command row and the button below.
    busStatus_ = new SymbolLabel(QStringLiteral("info.circle"), L10n::string("onboarding.accessibility.bus.checking"),
                                 shade(this, Shade::secondary), bus);
    busStatus_->setObjectName(QStringLiteral("accessibilityBusStatus"));
    busStatus_->textLabel()->setObjectName(QStringLiteral("accessibilityBusStatusText"));
    busStatus_->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    busRows->addWidget(busStatus_);

    // The three names identify the row, the command and the copy button. The command itself is
    // filled in by showBus, just before the row becomes visible.
    busCommandRow_ = new settings_ui::CommandLineBox(
        {QStringLiteral("accessibilityBusCommandRow"), QStringLiteral("accessibilityBusCommand"),
         QStringLiteral("accessibilityBusCopyCommand")},
        L10n::string("onboarding.accessibility.bus.command"), L10n::string("onboarding.accessibility.bus.copy"),
        L10n::string("onboarding.accessibility.bus.copied"), bus);
    busRows->addWidget(busCommandRow_);
    busCommandRow_->hide();

    busSwitch_ = new QPushButton(L10n::string("onboarding.accessibility.bus.switch_on"), bus);
    busSwitch_->setObjectName(QStringLiteral("accessibilityBusSwitchOn"));
    busSwitch_->setAutoDefault(true);
    busSwitch_->setFocusPolicy(Qt::StrongFocus);
    connect(busSwitch_, &QPushButton::clicked, this, &AccessibilityStep::switchBusOn);
    busRows->addWidget(busSwitch_, 0, Qt::AlignLeft);
    busSwitch_->hide();
    column->addWidget(bus);
}

// ---- trust ------------------------------------------------------------------------

void AccessibilityStep::showTrust() {
    // Redraws everything that depends on trust, and can be called again at any time after build.
    // Example: untrusted with a settings command shows the button and the instructions; if opening
    // then fails, openFailed_ makes canOpen false, and the button gives way to the note with the
    // "open_failed" words.
    const bool trusted = hasAccessibility_;
    badge_->setSymbol(trusted ? kTrustedSymbol : kUntrustedSymbol, trusted ? kit::success() : kit::warning());
    status_->setSymbol(trusted ? kTrustedSymbol : QStringLiteral("exclamationmark.triangle.fill"),
                       trusted ? kit::success() : kit::warning());
    const bool noSession = DesktopSession::current().kind() == DesktopSession::Kind::none;
    status_->setText(trusted     ? L10n::string("Permission granted, you're all set.")
                     : noSession ? L10n::string("onboarding.accessibility.not_granted.no_session")
                                 : L10n::string("onboarding.accessibility.not_granted"));
    setTextColour(status_->textLabel(), trusted ? kit::success() : kit::warning());
    const bool canOpen = !openFailed_ && sources_.canOpenSettings();
    openSettings_->setVisible(!trusted && canOpen);
    openNote_->setText(openFailed_ ? L10n::string("onboarding.accessibility.open_failed") : L10n::string("onboarding.accessibility.no_settings"));
    openNote_->setVisible(!trusted && !canOpen);
    instructions_->setVisible(!trusted);
    // Has to come last: it overwrites the badge and status just set and hides the button, note and
    // instructions again. Without it, a change of trust would put the general wording back over a
    // Wayland report.
    showWaylandSession();
}

void AccessibilityStep::showWaylandSession() {
    // Without a report the trust display stands as it is, which also covers a request answered
    // with an empty optional.
    if (!wayland_ || !waylandReport_) return;
    waylandReport_->setText(wayland_->lines().join(QLatin1Char('\n')));
    waylandReport_->show();
    // Nothing to grant there: either the desktop lets the paste through, or
    // the dictations open in the preview (the user may go on either way).
    instructions_->hide();
    openSettings_->hide();
    openNote_->hide();
    const bool canPaste = wayland_->canPaste();
    status_->setSymbol(canPaste ? kTrustedSymbol : QStringLiteral("exclamationmark.triangle.fill"),
                       canPaste ? kit::success() : kit::warning());
    status_->setText(canPaste ? L10n::string("onboarding.accessibility.wayland.can_paste")
                              : L10n::string("onboarding.accessibility.wayland.cannot_paste"));
    setTextColour(status_->textLabel(), canPaste ? kit::success() : kit::warning());
    badge_->setSymbol(canPaste ? kTrustedSymbol : kUntrustedSymbol, canPaste ? kit::success() : kit::warning());
}

void AccessibilityStep::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A permission there before the page came enables Continue at once.
    if (hasAccessibility_ && state_) state_->setCanContinueAccessibility(true);
    // Asking right away spares the user the wait for the first tick, a full second after the page
    // appears.
    askBus();
    timer_.start();
}

void AccessibilityStep::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden page stops asking the system. The stored trust stays, and the first tick after the
    // next showing compares against it.
    timer_.stop();
}

void AccessibilityStep::pollAccessibility() {
    askBus();
    const bool trusted = sources_.trusted();
    // Everything below runs only when trust changes, so the panel is raised once per grant and not
    // every second. The bus is asked before this return because its state can change while trust
    // does not.
    if (trusted == hasAccessibility_) return;
    hasAccessibility_ = trusted;
    showTrust();
    // Withdrawn: only the look changes; Continue stays as it was.
    if (!trusted) return;
    // Granted while the user was away in the settings: the panel comes back
    // in front of them at once.
    OnboardingPanel::shared().restoreLevel();
    if (state_) state_->setCanContinueAccessibility(true);
}

void AccessibilityStep::openSystemSettings() {
    // The panel is lowered before the launch so that it does not cover the settings window. It
    // comes back either below, when nothing opened, or from pollAccessibility once trust is
    // granted.
    OnboardingPanel::shared().lowerTemporarily();
    didOpenSettings_ = true;
    if (sources_.openSettings()) return;
    // Nothing opened: the panel stays in front, and words take the button's place.
    OnboardingPanel::shared().restoreLevel();
    openFailed_ = true;
    showTrust();
}

// ---- the accessibility bus -------------------------------------------------------

void AccessibilityStep::askBus() {
    if (busAsked_ || switching_) return;  // the answer under way serves this tick too
    busAsked_ = true;
    QPointer<AccessibilityStep> self(this);
    sources_.busStatus(this, [self](AccessibilityBus::Status status) {
        if (!self) return;
        // Cleared first, so that the next tick can ask again. If it stayed set, the page would
        // keep showing this answer.
        self->busAsked_ = false;
        self->bus_ = status;
        // Switched on since a failed switch (by the command, say): the
        // failure is over.
        if (status.isOn() && self->switchOutcome_ && !self->switchOutcome_->ok()) self->switchOutcome_.reset();
        self->showBus();
        // Sent after the redraw, so that a receiver reading the widgets finds them matching the
        // new status.
        emit self->busShown();
    });
}

void AccessibilityStep::switchBusOn() {
    if (switching_) return;
    // Set before the redraw, because showBus reads it to display the "switching" text and disable
    // the button. It also turns away a second click and keeps askBus from sending new requests
    // until the outcome is in.
    switching_ = true;
    showBus();
    QPointer<AccessibilityStep> self(this);
    sources_.switchBusOn(this, [self](AccessibilityBus::SwitchOutcome outcome) {
        if (!self) return;
        self->switching_ = false;
        // A failed outcome is kept as well: showBus takes its words from it and offers another
        // try, until a later status says the bus is on.
        self->switchOutcome_ = outcome;
        if (outcome.ok()) {
            // A successful switch is taken as a reachable, enabled bus at once, so the box need
            // not wait for the next poll, whose answer then replaces this one.
            AccessibilityBus::Status on;
            on.reachable = true;
            on.enabled = true;
            self->bus_ = on;
        }
        self->showBus();
        emit self->busShown();
    });
}

// Picks one display by priority: a switch under way, a failed switch, then the last status, and
// "checking" when there is none. The order matters: after a refused switch the bus is typically
// still reachable but off, and testing that first would hide the reason for the refusal.
void AccessibilityStep::showBus() {
    using Kind = AccessibilityBus::SwitchOutcome::Kind;
    QString text;
    QString symbol = QStringLiteral("info.circle");
    QColor colour = shade(this, Shade::secondary);
    bool offerSwitch = false;
    bool showCommand = false;
    if (switching_) {
        text = L10n::string("onboarding.accessibility.bus.switching");
    } else if (switchOutcome_ && !switchOutcome_->ok()) {
        switch (switchOutcome_->kind) {
        case Kind::refused:
            // Only a refusal carries the launcher's own words into the text; the other kinds have
            // fixed sentences.
            text = L10n::string(QStringLiteral("onboarding.accessibility.bus.refused"), {refusalWords(switchOutcome_->detail)});
            break;
        case Kind::stillOff: text = L10n::string("onboarding.accessibility.bus.still_off"); break;
        case Kind::noAnswer: text = L10n::string("onboarding.accessibility.bus.no_answer"); break;
        case Kind::unreachable:
        case Kind::switchedOn: text = L10n::string("onboarding.accessibility.bus.unreachable"); break;
        }
        symbol = QStringLiteral("exclamationmark.triangle.fill");
        colour = kit::warning();
        offerSwitch = true;
        showCommand = true;
    } else if (bus_ && bus_->isOn()) {
        // A failed outcome was dealt with above, so one present here is a success: the user
        // switched the bus on from this page. Without one, it was found on already.
        text = switchOutcome_ ? L10n::string("onboarding.accessibility.bus.switched_on") : L10n::string("onboarding.accessibility.bus.already_on");
        symbol = kTrustedSymbol;
        colour = kit::success();
    } else if (bus_ && bus_->reachable) {
        text = L10n::string("onboarding.accessibility.bus.off");
        // A bus that is off gets the button alone, an unreachable one below gets the command
        // alone, and a failed switch above gets both.
        offerSwitch = true;
    } else if (bus_) {
        text = L10n::string("onboarding.accessibility.bus.unreachable");
        symbol = QStringLiteral("exclamationmark.triangle.fill");
        colour = kit::warning();
        showCommand = true;
    } else {
        text = L10n::string("onboarding.accessibility.bus.checking");
    }
    busStatus_->setSymbol(symbol, colour);
    busStatus_->setText(text);
    // Text in the success or warning colour is drawn slightly darker than its symbol: darker(110)
    // divides the brightness by 1.1, so 220 becomes 200. The neutral grey is used unchanged.
    setTextColour(busStatus_->textLabel(), colour == shade(this, Shade::secondary) ? colour : colour.darker(110));
    if (showCommand) {
        // The command is fetched only when the row is about to be seen.
        const QString command = sources_.busSwitchOnCommand();
        busCommandRow_->setCommand(command);
    }
    busCommandRow_->setVisible(showCommand);
    // During a second attempt the earlier failure is still stored, so the button keeps its "try
    // again" label until the new outcome arrives.
    busSwitch_->setText(switchOutcome_ && !switchOutcome_->ok() ? L10n::string("onboarding.accessibility.bus.try_again")
                                                                : L10n::string("onboarding.accessibility.bus.switch_on"));
    // While switching, offerSwitch is false, yet the button stays in place and is merely disabled,
    // so the box does not jump under the pointer.
    busSwitch_->setVisible(offerSwitch || switching_);
    busSwitch_->setEnabled(!switching_);
}
