/*
 * Shows whether the microphone, synthesised keys and accessibility bus work, and offers a way to
 * put right what is missing. What the page reads from the system comes mostly through the
 * callbacks in sources_, which a caller can replace. The constructor builds the rows and then
 * fills them: refresh reads the permissions directly and asks the bus for a later answer, while
 * the Wayland report is requested separately. Each later answer passes a weak pointer check before
 * it touches a row, and a flag keeps a second request of its kind from starting meanwhile. The
 * timer repeats refresh between showEvent and hideEvent.
 */
#include "ui/settings/permissions_settings_view.h"

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/permissions.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace settings_ui;

namespace {

// The sources signal no change, so a permission granted elsewhere while the page is open shows up
// at the next tick.
constexpr int kPollMilliseconds = 2000;

const QString kGranted = QStringLiteral("checkmark.circle.fill");
const QString kMissing = QStringLiteral("xmark.circle.fill");



}  // namespace

// The callbacks only wrap the calls, so nothing is read here and each use gets the state of that
// moment.
PermissionsPageSources PermissionsPageSources::system() {
    PermissionsPageSources sources;
    sources.microphone = [] { return Permissions::microphoneAuthorized(); };
    sources.soundServer = [] { return Permissions::soundServerReachable(); };
    sources.accessibility = [] { return Permissions::accessibilityTrusted(); };
    sources.accessibilityBus = [](QObject* receiver, std::function<void(AccessibilityBus::Status)> done) {
        AccessibilityBus::requestStatus(receiver, std::move(done));
    };
    sources.busSwitchOnCommand = [] { return AccessibilityBus::switchOnCommand(); };
    sources.waylandSession = [](QObject* receiver, std::function<void(std::optional<WaylandSessionReport>)> done) {
        WaylandSessionReport::request(receiver, std::move(done));
    };
    // Only looks for a command and starts nothing, so the page can ask it at each refresh.
    sources.canOpen = [](PrivacyPane pane) { return privacySettingsCommand(pane).has_value(); };
    sources.open = [](PrivacyPane pane) { return openPrivacySettings(pane); };
    return sources;
}

// ---- One row ----------------------------------------------------------------------

// A permission's row: its symbol and title (green while granted), a caption
// below, room for more below that, and on the right either the granted text
// or the button that opens the settings; where no settings program is
// installed (or it would not start) the button gives way to the words that
// say where to go instead.
class PermissionsSettingsView::Row : public QWidget {
public:
    // The name is also the prefix of the children's object names: "permissionsMicrophoneRow" gives
    // "permissionsMicrophoneRowDetail". The button gets its name from setButtonName instead.
    Row(const QString& name, const QString& titleKey, QWidget* parent) : QWidget(parent) {
        setObjectName(name);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setSpacing(12);
        auto* column = new QVBoxLayout;
        column->setSpacing(3);
        auto* label = new QHBoxLayout;
        label->setSpacing(6);
        symbol_ = new QLabel(this);
        symbol_->setObjectName(name + QStringLiteral("Symbol"));
        symbol_->setAlignment(Qt::AlignCenter);
        label->addWidget(symbol_, 0, Qt::AlignVCenter);
        title_ = makeLabel(L10n::string(titleKey), TextStyle::body, Shade::primary, true, this);
        title_->setObjectName(name + QStringLiteral("Title"));
        label->addWidget(title_, 1);
        column->addLayout(label);
        detail_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, this);
        detail_->setObjectName(name + QStringLiteral("Detail"));
        detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        detail_->hide();
        column->addWidget(detail_);
        // An empty slot between the detail and the note; the bus row puts its command box here.
        extra_ = new QVBoxLayout;
        extra_->setContentsMargins(0, 2, 0, 0);
        column->addLayout(extra_);
        note_ = makeLabel(QString(), TextStyle::caption, Shade::secondary, true, this);
        note_->setObjectName(name + QStringLiteral("Note"));
        note_->hide();
        column->addWidget(note_);
        layout->addLayout(column, 1);

        granted_ = makeLabel(L10n::string("settings.permissions.granted"), TextStyle::body, Shade::secondary, false, this);
        granted_->setObjectName(name + QStringLiteral("Granted"));
        layout->addWidget(granted_, 0, Qt::AlignTop | Qt::AlignRight);
        button_ = new QPushButton(L10n::string("settings.permissions.open_settings"), this);
        button_->setFlat(true);
        button_->setCursor(Qt::PointingHandCursor);
        button_->setAutoDefault(true);  // Return presses it when it has the focus
        setTextColour(button_, palette().color(QPalette::Link));
        layout->addWidget(button_, 0, Qt::AlignTop | Qt::AlignRight);
        // Both start hidden. setState brings up the granted text and offerSettings the button, so
        // a row for which offerSettings is never called, such as the bus row, shows no button.
        granted_->hide();
        button_->hide();
    }

    QPushButton* button() const { return button_; }
    QLabel* grantedLabel() const { return granted_; }
    QVBoxLayout* extra() const { return extra_; }
    void setButtonName(const QString& name) { button_->setObjectName(name); }
    void setGrantedText(const QString& text) { granted_->setText(text); }

    // The symbol and tint of the state (none: a row without a state).
    void setState(std::optional<bool> granted) {
        // No state and a missing permission share the primary colour; only true gives the success
        // colour. For example, false gives the cross in the primary shade and hides the granted
        // text.
        const QColor colour = granted.value_or(false) ? kit::success() : shade(this, Shade::primary);
        setSymbol(!granted ? symbolName_ : (*granted ? kGranted : kMissing), colour);
        setTextColour(title_, colour);
        granted_->setVisible(granted.value_or(false));
    }
    void setSymbol(const QString& name, const QColor& colour) {
        // The symbol follows the title's font but never goes below 16 pixels: a font height of 22
        // gives 22, one of 12 gives 16. The pixmap is requested at the screen's pixel ratio, so a
        // 16 pixel symbol at ratio 2 is asked for with 32 device pixels a side.
        const int side = std::max(16, title_->fontMetrics().height());
        symbol_->setPixmap(symbolIcon(name, colour, side).pixmap(QSize(side, side), devicePixelRatioF()));
        symbol_->setFixedSize(side, side);
        // A pixmap doesn't carry the name it was made from, so the name is kept as a property that
        // can be read back.
        symbol_->setProperty("symbol", name);
    }
    // A row that shows no state keeps this symbol.
    void setFixedSymbol(const QString& name) {
        // Must be stored first, because setState reads it when there is no state.
        symbolName_ = name;
        setState(std::nullopt);
    }
    void setDetail(const QString& text) {
        detail_->setText(text);
        // An empty text hides the label, so it takes no room in the column.
        detail_->setVisible(!text.isEmpty());
    }
    // The open button while `offered`; in its place the note `instead` when
    // it cannot be offered.
    void offerSettings(bool offered, bool available, const QString& instead) {
        // The button and the note exclude each other. Offered and available shows the button;
        // offered but unavailable shows the note, if it has a text; not offered shows neither.
        button_->setVisible(offered && available);
        note_->setText(instead);
        note_->setVisible(offered && !available && !instead.isEmpty());
    }

private:
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* granted_ = nullptr;
    QPushButton* button_ = nullptr;
    QVBoxLayout* extra_ = nullptr;
    QString symbolName_;
};

// ---- The page ---------------------------------------------------------------------

PermissionsSettingsView::PermissionsSettingsView(QWidget* parent)
    : PermissionsSettingsView(PermissionsPageSources::system(), parent) {}

// Apart from waylandSession, the callbacks are called without a check, so the caller must set
// them. build has to run before refresh, which writes to the rows at once.
PermissionsSettingsView::PermissionsSettingsView(PermissionsPageSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    timer_.setInterval(kPollMilliseconds);
    // Qt's default coarse timer may be off by about 5 percent, which is 100 ms on this interval.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &PermissionsSettingsView::refresh);
    build();
    refresh();
    askWaylandSession();
}

// A bus or Wayland answer may still be on its way here; its callback holds a QPointer, which is
// null by then.
PermissionsSettingsView::~PermissionsSettingsView() = default;

void PermissionsSettingsView::build() {
    setObjectName(QStringLiteral("PermissionsSettingsView"));
    // The rows scroll when the window is shorter than they are (a larger
    // font): none is ever squeezed over another.
    const settings_ui::ScrollingForm body = settings_ui::makeScrollingForm(
        this, QStringLiteral("permissionsPageScroll"), QStringLiteral("permissionsPageContent"));
    QWidget* content = body.content;
    QVBoxLayout* form = body.form;

    auto* section = new FormSection(QString(), QString(), content);
    section->setObjectName(QStringLiteral("permissionsSection"));
    QVBoxLayout* rows = section->contentLayout();
    QWidget* box = section->box();

    microphoneRow_ = new Row(QStringLiteral("permissionsMicrophoneRow"), QStringLiteral("settings.permissions.microphone"), box);
    microphoneRow_->setButtonName(QStringLiteral("permissionsOpenMicrophone"));
    // The row goes along with the pane so that a failed start can change that row at once.
    connect(microphoneRow_->button(), &QPushButton::clicked, this, [this] { open(PrivacyPane::microphone, microphoneRow_); });
    rows->addWidget(microphoneRow_);
    rows->addWidget(makeDivider(box));

    accessibilityRow_ = new Row(QStringLiteral("permissionsAccessibilityRow"),
                                QStringLiteral("settings.permissions.accessibility"), box);
    accessibilityRow_->setButtonName(QStringLiteral("permissionsOpenAccessibility"));
    connect(accessibilityRow_->button(), &QPushButton::clicked, this,
            [this] { open(PrivacyPane::accessibility, accessibilityRow_); });
    rows->addWidget(accessibilityRow_);
    // Kept as a member, unlike the divider above it, because it must be hidden together with its
    // row in a Wayland session.
    accessibilityDivider_ = makeDivider(box);
    rows->addWidget(accessibilityDivider_);

    // A Wayland desktop grants no keys: the row says what the compositor and
    // the portal offer instead, in the synthesised keys' place.
    waylandRow_ = new Row(QStringLiteral("permissionsWaylandRow"), QStringLiteral("settings.wayland.title"), box);
    waylandRow_->setGrantedText(L10n::string("settings.wayland.can_paste"));
    // Stays hidden until a report arrives, so a session without one never shows this row or its
    // divider.
    waylandRow_->hide();
    rows->addWidget(waylandRow_);
    waylandDivider_ = makeDivider(box);
    waylandDivider_->hide();
    rows->addWidget(waylandDivider_);

    // The accessibility bus: no settings page switches it on everywhere, so
    // the row gives the command (selectable, with a copy button).
    busRow_ = new Row(QStringLiteral("permissionsAccessibilityBusRow"), QStringLiteral("settings.permissions.accessibility_bus"),
                      box);
    busRow_->setGrantedText(L10n::string("settings.permissions.accessibility_bus.on"));
    busCommandRow_ = new CommandLineBox({QStringLiteral("permissionsAccessibilityBusCommandRow"),
                                         QStringLiteral("permissionsAccessibilityBusCommand"),
                                         QStringLiteral("permissionsCopyAccessibilityBusCommand")},
                                        L10n::string("settings.permissions.accessibility_bus.command"),
                                        L10n::string("settings.permissions.copy_command"), L10n::string("settings.permissions.copied"),
                                        busRow_);
    busRow_->extra()->addWidget(busCommandRow_);
    // Until the first bus answer the row says that it is checking, with the missing symbol and no
    // command; showBus then replaces all three as needed.
    busCommandRow_->hide();
    busRow_->setDetail(L10n::string("settings.permissions.accessibility_bus.checking"));
    busRow_->setState(false);
    rows->addWidget(busRow_);
    rows->addWidget(makeDivider(box));

    // Automation: nothing is granted per application here; the row says what
    // is used and offers the accessibility settings, where the bus is.
    automationRow_ = new Row(QStringLiteral("permissionsAutomationRow"), QStringLiteral("settings.permissions.automation"), box);
    automationRow_->setButtonName(QStringLiteral("permissionsOpenAutomation"));
    // A fixed symbol means no state, so this row never shows the granted text.
    automationRow_->setFixedSymbol(QStringLiteral("rectangle.connected.to.line.below"));
    automationRow_->setDetail(L10n::string("settings.permissions.automation.description"));
    connect(automationRow_->button(), &QPushButton::clicked, this,
            [this] { open(PrivacyPane::automation, automationRow_); });
    rows->addWidget(automationRow_);

    form->addWidget(section);
    // Takes the height left over, which keeps the section at the top of a tall window.
    form->addStretch(1);
}

// The permissions are read on each call, but the bus is asked only when no answer is outstanding.
// If a request made at 0 s is answered after 5 s, the ticks at 2 and 4 s update the permissions
// alone and the tick at 6 s asks again.
void PermissionsSettingsView::refresh() {
    showPermissions(sources_.microphone(), sources_.soundServer(), sources_.accessibility());
    if (busAsked_) return;  // the answer under way serves this refresh too
    // Set before the call, so that a source answering at once finds the flag set and clears it;
    // set afterwards, it would stay true and block later requests. Only the answer clears it, so a
    // source must always call back.
    busAsked_ = true;
    QPointer<PermissionsSettingsView> self(this);
    sources_.accessibilityBus(this, [self](AccessibilityBus::Status status) {
        if (!self) return;
        // Cleared before the signal goes out, so a receiver that calls refresh again gets a new
        // bus request.
        self->busAsked_ = false;
        self->showBus(status);
        emit self->refreshed();
    });
}

void PermissionsSettingsView::showPermissions(bool microphone, bool soundServer, bool accessibility) {
    hasMicrophone_ = microphone;
    soundServer_ = soundServer;
    hasAccessibility_ = accessibility;

    microphoneRow_->setState(microphone);
    // A granted microphone needs no explanation. Otherwise the text tells a sound server without a
    // usable source from a server that can't be reached.
    microphoneRow_->setDetail(microphone      ? QString()
                              : soundServer ? L10n::string("settings.permissions.microphone.no_source")
                                            : L10n::string("settings.permissions.microphone.no_server"));
    // The substitute text is passed in each time; offerSettings shows it only when the button
    // can't be offered.
    microphoneRow_->offerSettings(!microphone, canOpen(PrivacyPane::microphone), insteadOfOpening(PrivacyPane::microphone));

    accessibilityRow_->setState(accessibility);
    // Missing only where the X server types the paste keys (a Wayland
    // session's compositor or portal is reported below instead): an X11
    // session whose X server has no XTest, or no desktop session at all.
    const bool noSession = DesktopSession::current().kind() == DesktopSession::Kind::none;
    accessibilityRow_->setDetail(accessibility ? QString()
                                 : noSession   ? L10n::string("settings.permissions.accessibility.missing.no_session")
                                               : L10n::string("settings.permissions.accessibility.missing"));
    accessibilityRow_->offerSettings(!accessibility, canOpen(PrivacyPane::accessibility),
                                     insteadOfOpening(PrivacyPane::accessibility));

    // Automation has no granted state that could make the offer needless, so it is always offered.
    automationRow_->offerSettings(true, canOpen(PrivacyPane::automation), insteadOfOpening(PrivacyPane::automation));
}

void PermissionsSettingsView::showBus(const AccessibilityBus::Status& status) {
    bus_ = status;
    const bool on = status.isOn();
    busRow_->setState(on);
    // Three cases: on gives the description, reachable but not on gives the off text, and
    // unreachable has its own. Both of the latter leave the command visible.
    busRow_->setDetail(on                 ? L10n::string("settings.permissions.accessibility_bus.description")
                       : status.reachable ? L10n::string("settings.permissions.accessibility_bus.off")
                                          : L10n::string("settings.permissions.accessibility_bus.unreachable"));
    // Read again with each answer and set before the box is shown, so the box never appears
    // without its text.
    const QString command = sources_.busSwitchOnCommand();
    busCommandRow_->setCommand(command);
    busCommandRow_->setVisible(!on);
}

// Called by the constructor and at each showing, not by the timer. If the page is shown before the
// first answer has arrived, the flag folds both into one request. An empty callback is allowed and
// leaves the Wayland row hidden.
void PermissionsSettingsView::askWaylandSession() {
    if (waylandAsked_ || !sources_.waylandSession) return;
    // Set before the call for the same reason as busAsked_: the source may answer before it
    // returns.
    waylandAsked_ = true;
    QPointer<PermissionsSettingsView> self(this);
    sources_.waylandSession(this, [self](std::optional<WaylandSessionReport> report) {
        if (!self) return;
        self->waylandAsked_ = false;
        self->showWaylandSession(report);
        emit self->refreshed();
    });
}

// The accessibility row and the Wayland row replace each other: a report shows the second, no
// report brings back the first. refresh goes on updating the accessibility row while it is hidden,
// so it is current if it returns.
void PermissionsSettingsView::showWaylandSession(const std::optional<WaylandSessionReport>& report) {
    wayland_ = report;
    waylandRow_->setVisible(report.has_value());
    waylandDivider_->setVisible(report.has_value());
    // The keys are the compositor's business there, not a grant of XTest's.
    accessibilityRow_->setVisible(!report);
    accessibilityDivider_->setVisible(!report);
    // The visibility is settled above for both cases; below this the report is dereferenced.
    if (!report) return;
    // Only the ability to paste decides the symbol, colour and granted text; the other findings
    // appear as lines of the detail.
    waylandRow_->setState(report->canPaste());
    waylandRow_->setDetail(report->lines().join(QLatin1Char('\n')));
}

// A pane that once failed to start is refused without asking the source, so the next poll can't
// bring its button back.
bool PermissionsSettingsView::canOpen(PrivacyPane pane) const {
    return !failedToOpen_.contains(pane) && sources_.canOpen(pane);
}

// Gives a text even for a pane that can be opened, since the row decides whether to show it. A
// failed start takes precedence over the text for a settings program that isn't installed;
// accessibility and automation share the latter.
QString PermissionsSettingsView::insteadOfOpening(PrivacyPane pane) const {
    if (failedToOpen_.contains(pane)) return L10n::string("settings.permissions.open_failed");
    return L10n::string(pane == PrivacyPane::microphone ? "settings.permissions.no_sound_settings"
                                                : "settings.permissions.no_accessibility_settings");
}

// A successful start changes nothing on the page; what the user then grants is picked up by a
// later refresh. Failures are kept per pane, so a failed accessibility pane leaves the automation
// button alone.
void PermissionsSettingsView::open(PrivacyPane pane, Row* row) {
    if (sources_.open(pane)) return;
    // Found a moment ago but would not start (or went away since): the words
    // take the button's place for as long as the page lives.
    if (!failedToOpen_.contains(pane)) failedToOpen_ << pane;
    // The pane must already be in failedToOpen_ here, or the text would say that no settings
    // program is installed. The direct call swaps the button for the note without waiting for the
    // next tick.
    row->offerSettings(true, false, insteadOfOpening(pane));
}

void PermissionsSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Read at once, because the timer first fires a full interval after it starts and the state
    // may be old after a time hidden.
    refresh();
    askWaylandSession();
    timer_.start();
}

void PermissionsSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Only further ticks stop. A request already under way still updates the rows and emits
    // refreshed while the page is hidden.
    timer_.stop();
}
