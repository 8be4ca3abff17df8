#include "ui/onboarding/verify_step.h"

#include "controller/app_view_model.h"
#include "controller/onboarding_demo.h"
#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "platform/privacy_settings.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_step_widgets.h"
#include "ui/onboarding/onboarding_panel.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

using namespace settings_ui;
using namespace onboarding_ui;

namespace {


// Gives the activation and the focus time to settle before the paste keys.
constexpr std::chrono::milliseconds kSettleBeforePaste(200);
// Gives the pasted text time to arrive in the field before it is read.
constexpr std::chrono::milliseconds kFieldCheckDelay(400);

constexpr int kButtonSide = 96;
constexpr int kHaloDiameter = 76;
constexpr int kCircleDiameter = 64;

}  // namespace

// ---- the microphone button -------------------------------------------------------

VerifyRecordButton::VerifyRecordButton(QWidget* parent) : HoldButton(parent) {
    setAccessibleName(L10n::string("verify.record.accessible"));
}

QSize VerifyRecordButton::sizeHint() const { return QSize(kButtonSide, kButtonSide); }

void VerifyRecordButton::setRecording(bool recording, double level) {
    if (recording_ == recording && qFuzzyCompare(level_ + 1.0, level + 1.0)) return;
    recording_ = recording;
    level_ = std::clamp(level, 0.0, 1.0);
    update();
}

bool VerifyRecordButton::hitButton(const QPoint& pos) const {
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= (kButtonSide / 2.0) * (kButtonSide / 2.0);
}

void VerifyRecordButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const QColor accentColour = kit::accent(this);
    if (recording_) {
        const double halo = kHaloDiameter * (1.0 + 0.6 * level_) / 2.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint(accentColour, 0.25));
        painter.drawEllipse(centre, std::min(halo, kButtonSide / 2.0), std::min(halo, kButtonSide / 2.0));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(recording_ ? kit::danger(this) : accentColour);
    painter.drawEllipse(centre, kCircleDiameter / 2.0, kCircleDiameter / 2.0);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(tint(accentColour, 0.8), 2.0));
        painter.drawEllipse(centre, kCircleDiameter / 2.0 + 4, kCircleDiameter / 2.0 + 4);
    }
    const int side = 28;
    const QPixmap mic = symbolIcon(recording_ ? QStringLiteral("mic.fill") : QStringLiteral("mic"), Qt::white, side)
                            .pixmap(QSize(side, side), devicePixelRatioF());
    painter.drawPixmap(QRectF(centre.x() - side / 2.0, centre.y() - side / 2.0, side, side), mic, QRectF(mic.rect()));
}

// ---- the page ------------------------------------------------------------------------

namespace {

RoundedBox* makeCard(const QColor& colour, const QString& name, QWidget* parent) {
    auto* card = new RoundedBox(10.0, parent);
    card->setObjectName(name);
    card->setFill(tint(colour, 0.12));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(6);
    return card;
}

SymbolLabel* makeCardTitle(const QString& symbol, const QString& text, const QColor& colour, QWidget* parent) {
    auto* title = new SymbolLabel(symbol, text, colour, parent);
    QFont f = title->textLabel()->font();
    f.setWeight(QFont::DemiBold);
    title->textLabel()->setFont(f);
    setTextColour(title->textLabel(), colour.darker(110));
    return title;
}

}  // namespace

VerifyStep::VerifyStep(AppViewModel* viewModel, OnboardingFlowState* state, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), state_(state) {
    openSettings_ = [] { return openAccessibilityPrivacySettings(); };
    build();
    if (viewModel_) connect(viewModel_, &AppViewModel::onboardingDemoChanged, this, &VerifyStep::refresh);
    refresh();
}

VerifyStep::~VerifyStep() = default;

void VerifyStep::build() {
    QVBoxLayout* column = makePageColumn(this, QStringLiteral("VerifyStep"));
    buildHeading(column);
    buildRecordButton(column);
    buildTestField(column);
    column->addWidget(buildResultArea());
    buildDemoError(column);
    column->addStretch(1);
}

void VerifyStep::buildHeading(QVBoxLayout* column) {
    auto* symbol = new RoundBadge(72, this);
    symbol->setSymbol(QStringLiteral("checklist.checked"), kit::accent(this));
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(makeTitle(L10n::string("verify.title"), this));
    column->addWidget(makeText(L10n::string("verify.subtitle"), true, this));
}

void VerifyStep::buildRecordButton(QVBoxLayout* column) {
    record_ = new VerifyRecordButton(this);
    record_->setObjectName(QStringLiteral("verifyRecordButton"));
    connect(record_, &VerifyRecordButton::holdStarted, this, &VerifyStep::pressChanged);
    connect(record_, &VerifyRecordButton::holdEnded, this, &VerifyStep::pressEnded);
    column->addWidget(record_, 0, Qt::AlignHCenter);
    caption_ = makeText(QString(), true, this);
    caption_->setObjectName(QStringLiteral("verifyRecordCaption"));
    column->addWidget(caption_);
}

void VerifyStep::buildTestField(QVBoxLayout* column) {
    fieldFrame_ = new RoundedBox(6.0, this);
    fieldFrame_->setObjectName(QStringLiteral("verifyTextFieldFrame"));
    fieldFrame_->setFill(palette().color(QPalette::Base));
    auto* frameLayout = new QVBoxLayout(fieldFrame_);
    frameLayout->setContentsMargins(6, 4, 6, 4);
    field_ = new QPlainTextEdit(fieldFrame_);
    field_->setObjectName(QStringLiteral("verifyTextField"));
    field_->setFrameShape(QFrame::NoFrame);
    field_->setPlaceholderText(L10n::string("verify.field.placeholder"));
    field_->setTabChangesFocus(true);
    field_->setAccessibleName(L10n::string("verify.field.placeholder"));
    field_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    field_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(field_->document(), &QTextDocument::contentsChanged, this, &VerifyStep::fitFieldHeight);
    frameLayout->addWidget(field_);
    column->addWidget(fieldFrame_);
    fitFieldHeight();
}

QWidget* VerifyStep::buildResultArea() {
    // The result area: nothing, the progress of a test, or its card.
    result_ = new QWidget(this);
    result_->setObjectName(QStringLiteral("verifyResult"));
    auto* resultRows = new QVBoxLayout(result_);
    resultRows->setContentsMargins(0, 0, 0, 0);
    resultRows->setSpacing(0);
    testing_ = new QProgressBar(result_);
    testing_->setObjectName(QStringLiteral("verifyTesting"));
    static_cast<QProgressBar*>(testing_)->setRange(0, 0);
    static_cast<QProgressBar*>(testing_)->setTextVisible(false);
    testing_->setMaximumWidth(120);
    resultRows->addWidget(testing_, 0, Qt::AlignHCenter);
    // What stands in the way of a paste depends on the session: the X
    // server's XTest, or what the Wayland compositor and the desktop portal
    // offer.
    const bool wayland = DesktopSession::current().isWayland();
    resultRows->addWidget(buildSuccessCard());
    resultRows->addWidget(buildPermissionCard(wayland));
    resultRows->addWidget(buildStuckCard(wayland));
    return result_;
}

QWidget* VerifyStep::buildSuccessCard() {
    auto* success = makeCard(kit::success(), QStringLiteral("verifySuccessCard"), result_);
    success->layout()->addWidget(
        makeCardTitle(QStringLiteral("checkmark.circle.fill"), L10n::string("verify.success.title"), kit::success(), success));
    static_cast<QVBoxLayout*>(success->layout())->itemAt(0)->setAlignment(Qt::AlignHCenter);
    success->layout()->addWidget(makeText(L10n::string("verify.success.body"), true, success));
    successCard_ = success;
    return successCard_;
}

QWidget* VerifyStep::buildPermissionCard(bool wayland) {
    auto* permission = makeCard(kit::warning(), QStringLiteral("verifyPermissionCard"), result_);
    permission->layout()->addWidget(makeCardTitle(QStringLiteral("lock.shield"), L10n::string("verify.fail.permission_off.title"),
                                                  kit::warning(), permission));
    permission->layout()->addWidget(makeText(
        L10n::string(wayland ? "verify.fail.permission_off.body.wayland" : "verify.fail.permission_off.body"), false,
        permission));
    addFailureActions(permission);
    permissionCard_ = permission;
    return permissionCard_;
}

QWidget* VerifyStep::buildStuckCard(bool wayland) {
    auto* stuck = makeCard(kit::warning(), QStringLiteral("verifyStuckCard"), result_);
    stuck->layout()->addWidget(
        makeCardTitle(QStringLiteral("arrow.clockwise"), L10n::string("verify.fail.stuck.title"), kit::warning(), stuck));
    stuck->layout()->addWidget(makeText(L10n::string("verify.fail.stuck.body"), false, stuck));
    stuck->layout()->addWidget(makeNumberedStep(1, L10n::string("verify.fail.stuck.step1"), kit::warning(), stuck));
    stuck->layout()->addWidget(makeNumberedStep(
        2, L10n::string(wayland ? "verify.fail.stuck.step2.wayland" : "verify.fail.stuck.step2"), kit::warning(), stuck));
    stuck->layout()->addWidget(makeNumberedStep(3, L10n::string("verify.fail.stuck.step3"), kit::warning(), stuck));
    addFailureActions(stuck);
    stuckCard_ = stuck;
    return stuckCard_;
}

void VerifyStep::addFailureActions(QWidget* card) {
    // Open Settings and Retry, and the note shown when the settings could
    // not be opened.
    auto* open = new QPushButton(symbolIcon(QStringLiteral("gearshape"), Qt::white, 14),
                                 L10n::string("verify.button.open_settings"), card);
    open->setObjectName(card->objectName() + QStringLiteral("OpenSettings"));
    open->setAutoDefault(true);
    setAccentProminentStyle(open, kit::accent(this));
    connect(open, &QPushButton::clicked, this, &VerifyStep::openAccessibilitySettings);
    auto* retryButton = new QPushButton(L10n::string("verify.button.retry"), card);
    retryButton->setObjectName(card->objectName() + QStringLiteral("Retry"));
    retryButton->setAutoDefault(true);
    connect(retryButton, &QPushButton::clicked, this, &VerifyStep::retry);
    // Side by side where the card has the room (a larger font may not
    // leave it), else one below the other.
    const int spacing = 8;
    const bool sideBySide = fitSideBySide({open, retryButton}, spacing, columnRoom(this) - 28);
    auto* row = new QBoxLayout(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    row->setSpacing(spacing);
    row->addWidget(open, 0, sideBySide ? Qt::Alignment() : Qt::AlignLeft);
    row->addWidget(retryButton, 0, sideBySide ? Qt::Alignment() : Qt::AlignLeft);
    if (sideBySide) row->addStretch(1);
    static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
    QLabel* note = makeText(L10n::string("onboarding.accessibility.open_failed"), false, card);
    note->setObjectName(card->objectName() + QStringLiteral("OpenSettingsNote"));
    note->hide();
    card->layout()->addWidget(note);
    openNotes_ << note;
}

void VerifyStep::buildDemoError(QVBoxLayout* column) {
    error_ = makeLabel(QString(), TextStyle::body, Shade::primary, true, this);
    error_->setObjectName(QStringLiteral("verifyDemoError"));
    error_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    error_->setTextFormat(Qt::PlainText);
    setTextColour(error_, kit::warning().darker(110));
    column->addWidget(error_);
}

QString VerifyStep::testFieldText() const { return field_->toPlainText(); }

void VerifyStep::fitFieldHeight() {
    // From 2 to at most 4 lines, growing downwards with what the field holds.
    const QFontMetrics metrics(field_->font());
    int lines = 0;
    for (QTextBlock block = field_->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 2, 4);
    const int margins = int(field_->document()->documentMargin() * 2) + field_->contentsMargins().top() +
                        field_->contentsMargins().bottom() + 2;
    field_->setFixedHeight(lines * metrics.lineSpacing() + margins);
}

void VerifyStep::setVerdict(Verdict verdict) {
    if (verdict_ == verdict) return;
    verdict_ = verdict;
    refresh();
    emit verdictChanged(verdict);
}

void VerifyStep::refresh() {
    const bool recording = viewModel_ && viewModel_->demo().recording();
    record_->setRecording(recording, viewModel_ ? viewModel_->demo().level() : 0.0);
    caption_->setText(recording || verdict_ == Verdict::testing ? L10n::string("verify.recording") : L10n::string("verify.record.hint"));

    QColor outline = palette().color(QPalette::Mid);
    if (verdict_ == Verdict::success) outline = tint(kit::success(), 0.6);
    else if (verdict_ == Verdict::permissionOff || verdict_ == Verdict::stuck) outline = tint(kit::warning(), 0.6);
    fieldFrame_->setBorder(outline);
    fieldFrame_->update();

    result_->setVisible(verdict_ != Verdict::idle);
    testing_->setVisible(verdict_ == Verdict::testing);
    successCard_->setVisible(verdict_ == Verdict::success);
    permissionCard_->setVisible(verdict_ == Verdict::permissionOff);
    stuckCard_->setVisible(verdict_ == Verdict::stuck);
    for (QLabel* note : openNotes_) note->setVisible(openFailed_);

    const std::optional<QString> message =
        viewModel_ && !demoMessageDismissed_ ? viewModel_->demo().error() : std::nullopt;
    error_->setText(message.value_or(QString()));
    error_->setVisible(verdict_ == Verdict::idle && message.has_value());
}

void VerifyStep::pressChanged() {
    if (isPressing_) return;
    // No recording starts while a test runs.
    if (verdict_ == Verdict::testing) return;
    isPressing_ = true;
    demoMessageDismissed_ = false;
    setVerdict(Verdict::idle);
    startDemo();
}

QCoro::Task<> VerifyStep::startDemo() {
    if (!viewModel_) co_return;
    QPointer<AppViewModel> viewModel = viewModel_;
    QCoro::Task<> starting = viewModel->demo().startRecording();
    co_await starting;
}

void VerifyStep::pressEnded() {
    if (!isPressing_) return;
    isPressing_ = false;
    finishPress();
}

QCoro::Task<> VerifyStep::finishPress() {
    if (!viewModel_) co_return;
    QPointer<VerifyStep> self(this);
    QPointer<AppViewModel> viewModel = viewModel_;
    QCoro::Task<> stopping = viewModel->demo().stopRecording();
    co_await stopping;
    if (!self || !viewModel) co_return;
    const std::optional<QString> transcript = viewModel->demo().transcript();
    // No transcript: the controller's message shows under the result area.
    if (!transcript || transcript->isEmpty()) {
        refresh();
        co_return;
    }
    QCoro::Task<> test = runInjectionTest(*transcript);
    co_await test;
}

QCoro::Task<> VerifyStep::runInjectionTest(QString transcript) {
    QPointer<VerifyStep> self(this);
    setVerdict(Verdict::testing);
    field_->clear();
    // This program comes to the front with the field focused, so that the
    // paste keys land in it.
    if (OnboardingPanel::shared().panel() && OnboardingPanel::shared().panel() == window())
        OnboardingPanel::shared().bringToFront();
    else {
        window()->raise();
        window()->activateWindow();
    }
    field_->setFocus(Qt::OtherFocusReason);

    QCoro::Task<> settling = QCoro::sleepFor(kSettleBeforePaste);
    co_await settling;
    if (!self || !viewModel_) co_return;
    QPointer<AppViewModel> viewModel = viewModel_;
    QCoro::Task<int> pasting = viewModel->injectOnboardingTestText(transcript);
    const int result = co_await pasting;
    if (!self) co_return;
    if (result == 1) {
        setVerdict(Verdict::permissionOff);
        co_return;
    }
    if (result != 0) {
        setVerdict(Verdict::stuck);
        co_return;
    }
    QCoro::Task<> arriving = QCoro::sleepFor(kFieldCheckDelay);
    co_await arriving;
    if (!self) co_return;
    // Any non-blank text passes: the field is not compared with the transcript.
    if (field_->toPlainText().trimmed().isEmpty()) {
        setVerdict(Verdict::stuck);
        co_return;
    }
    setVerdict(Verdict::success);
    if (state_) state_->setCanContinueVerify(true);
}

void VerifyStep::retry() {
    if (state_) state_->setCanContinueVerify(false);
    field_->clear();
    // The last test's transcript and error go with it, not only from view.
    if (viewModel_) viewModel_->demo().clearResult();
    demoMessageDismissed_ = true;
    openFailed_ = false;
    if (verdict_ == Verdict::idle) refresh();
    setVerdict(Verdict::idle);
    record_->setFocus(Qt::OtherFocusReason);
}

void VerifyStep::openAccessibilitySettings() {
    OnboardingPanel::shared().lowerTemporarily();
    if (openSettings_ && openSettings_()) return;
    // Nothing opened: the panel stays in front, and the cards say where to go.
    OnboardingPanel::shared().restoreLevel();
    openFailed_ = true;
    refresh();
}
