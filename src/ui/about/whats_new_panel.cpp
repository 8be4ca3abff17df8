/*
 * Shows a small floating card that announces a new feature and offers two answers, opening the
 * settings or leaving it for later. The view lays out the texts and buttons and reports an answer
 * through two callbacks; the panel object owns the window around it, sizes and centres it, and
 * fades it in and out. Both answers lead to dismiss(), which deletes the window only after the
 * fade, so the view outlives the click it is handling. A flag marks a window that is fading out,
 * and show() then builds a new one instead of reusing it. Showing the card is what records its
 * version as seen.
 */
#include "ui/about/whats_new_panel.h"

#include "controller/follow_up_prompts.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/settings/settings_section.h"
#include "ui/settings/settings_widgets.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 460;
const QColor kIndigo(94, 92, 230);
const QColor kYellow(255, 204, 0);

QString text(const char* key) { return L10n::string(QString::fromLatin1(key)); }

// The capsule behind the "new" label.
class Capsule : public QLabel {
public:
    explicit Capsule(const QString& text) : QLabel(text) {
        // The margins count towards the label's size hint, which gives the painted capsule its
        // room around the text.
        setContentsMargins(12, 4, 12, 4);
        setAlignment(Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = kIndigo;
        fill.setAlphaF(0.15);
        const QRectF box = rect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        // A radius of half the height makes the ends full half circles: a label 24 high gets a
        // radius of 12.
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        // The base class opens its own painter on this widget, and only one may be active at a
        // time. The fill comes first so that the text lands on top of it.
        painter.end();
        QLabel::paintEvent(event);
    }
};

// The example's row: a faint rounded background.
class ExampleRow : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = settings_ui::shade(this, settings_ui::Shade::quaternary);
        // Scales the opacity the shade already has instead of setting a fixed one: 0.2 becomes
        // 0.1.
        fill.setAlphaF(fill.alphaF() * 0.5);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, fill);
    }
};

}  // namespace

WhatsNewView::WhatsNewView(std::function<void()> onOpenSettings, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onOpenSettings_(std::move(onOpenSettings)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("whatsNewView"));
    // With a minimum size set on the widget, the layout no longer imposes its own minimum. That is
    // why show() works out separately how much room larger fonts need.
    setMinimumSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(24, 32, 24, 24);
    top->setSpacing(12);
    auto* sparkles = settings_ui::makeSymbolLabel(QStringLiteral("sparkles"), kIndigo, 44);
    sparkles->setAlignment(Qt::AlignCenter);
    top->addWidget(sparkles, 0, Qt::AlignHCenter);
    auto* title = settings_ui::makeLabel(text("whatsnew.title"), settings_ui::TextStyle::headline, settings_ui::Shade::primary, true);
    title->setObjectName(QStringLiteral("whatsNewTitle"));
    QFont big = title->font();
    // Scaled from the headline style, so the title follows its size: 20 points become 27.
    big.setPointSizeF(big.pointSizeF() * 1.35);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    top->addWidget(title);
    auto* label = new Capsule(text("whatsnew.version_label"));
    settings_ui::setTextStyle(label, settings_ui::TextStyle::caption);
    settings_ui::setTextColour(label, settings_ui::shade(label, settings_ui::Shade::secondary));
    top->addWidget(label, 0, Qt::AlignHCenter);
    layout->addLayout(top);

    auto* feature = new QVBoxLayout;
    feature->setContentsMargins(24, 0, 24, 0);
    feature->setSpacing(16);
    auto* name = settings_ui::makeLabel(text("whatsnew.feature.title"), settings_ui::TextStyle::headline,
                                        settings_ui::Shade::primary, true);
    name->setObjectName(QStringLiteral("whatsNewFeatureTitle"));
    feature->addWidget(name);
    auto* description = settings_ui::makeLabel(text("whatsnew.feature.description"), settings_ui::TextStyle::body,
                                               settings_ui::Shade::secondary, true);
    description->setObjectName(QStringLiteral("whatsNewFeatureDescription"));
    feature->addWidget(description);
    auto* example = new ExampleRow;
    auto* exampleLayout = new QHBoxLayout(example);
    exampleLayout->setContentsMargins(12, 12, 12, 12);
    exampleLayout->setSpacing(8);
    exampleLayout->addWidget(settings_ui::makeSymbolLabel(QStringLiteral("lightbulb.fill"), kYellow, 16), 0, Qt::AlignTop);
    auto* examples = settings_ui::makeLabel(text("whatsnew.feature.examples"), settings_ui::TextStyle::body,
                                            settings_ui::Shade::secondary, true);
    examples->setObjectName(QStringLiteral("whatsNewFeatureExamples"));
    exampleLayout->addWidget(examples, 1);
    feature->addWidget(example);
    layout->addLayout(feature);
    // Takes up the spare height, which keeps the buttons at the bottom edge when the texts are
    // short.
    layout->addStretch(1);

    auto* answers = new QVBoxLayout;
    answers->setContentsMargins(24, 16, 24, 24);
    answers->setSpacing(8);
    configure_ = new QPushButton(text("whatsnew.cta.configure"));
    configure_->setObjectName(QStringLiteral("whatsNewConfigure"));
    settings_ui::setAccentProminentStyle(configure_, palette().color(QPalette::Highlight));
    configure_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    configure_->setDefault(true);
    later_ = new QPushButton(text("whatsnew.cta.later"));
    later_->setObjectName(QStringLiteral("whatsNewLater"));
    later_->setFlat(true);
    settings_ui::setTextColour(later_, settings_ui::shade(this, settings_ui::Shade::secondary));
    later_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Outside a QDialog a push button is not auto-default by itself. Set here, a focused button
    // answers Return on its own, and keyPressEvent() handles the presses that reach the view.
    for (QPushButton* button : {configure_, later_}) button->setAutoDefault(true);
    answers->addWidget(configure_);
    answers->addWidget(later_);
    layout->addLayout(answers);

    connect(configure_, &QPushButton::clicked, this, [this] {
        // Either callback may be empty, and calling an empty std::function would throw; the button
        // then does nothing.
        if (onOpenSettings_) onOpenSettings_();
    });
    connect(later_, &QPushButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    // Focus given to the view goes on to the configure button, so show() can focus the view
    // without knowing its buttons.
    setFocusProxy(configure_);
}

void WhatsNewView::keyPressEvent(QKeyEvent* event) {
    // Return chooses the focused answer (configure unless later has the
    // focus), Escape is later.
    if (event->key() == Qt::Key_Escape) {
        // click() emits the same signal as a mouse press, so keyboard and mouse answers share one
        // path to the callbacks.
        later_->click();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        (later_->hasFocus() ? later_ : configure_)->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WhatsNewView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The corners outside this path are not painted here, so the rounded outline depends on what
    // lies behind the view.
    card.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(card, palette().color(QPalette::Window));
}

WhatsNewPanel& WhatsNewPanel::shared() {
    static WhatsNewPanel* instance = new WhatsNewPanel();  // lives as long as the process
    return *instance;
}

WhatsNewPanel::WhatsNewPanel(AnimationClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

WhatsNewPanel::~WhatsNewPanel() {
    // The window is created without a parent, so no object tree deletes it and this object has to.
    if (panel_) delete panel_.data();
}

QString WhatsNewPanel::announcedVersion() { return QString::fromLatin1(FollowUpPrompts::kWhatsNewVersion); }

// show() does not ask this itself; whoever opens the card decides whether the answer matters.
bool WhatsNewPanel::shouldShow() { return FollowUpPrompts::whatsNewShouldShow(); }

// Still true while the window fades out, which is why show() also looks at the dismissing flag.
bool WhatsNewPanel::isVisible() const { return panel_ && panel_->isVisible(); }

void WhatsNewPanel::show() {
    // A card already up is brought forward, not built twice. Full opacity is set as well, since it
    // may still be at 0 and waiting for its fade-in.
    if (isVisible() && !dismissing_) {
        panel_->setAlpha(1.0);
        panel_->makeKeyAndOrderFront();
        return;
    }
    // What is left here is hidden or fading out. Deleting it empties the guarded pointer held by
    // dismiss(), whose end step then returns early and cannot touch the new window; the flag it
    // would have reset is therefore reset below.
    if (panel_) delete panel_.data();
    dismissing_ = false;
    // The callbacks live in the view and check this pointer before use. The settings open even if
    // the panel object is gone.
    QPointer<WhatsNewPanel> self(this);
    auto* view = new WhatsNewView(
        [self] {
            if (self) self->dismiss();
            openSettingsWindow(SettingsSection::postProcessing);
        },
        [self] {
            if (self) self->dismiss();
        });
    // Applies style and fonts now, because the measurements below would otherwise use the unstyled
    // sizes.
    view->ensurePolished();
    // 420 × 460, or as large as a larger font needs, the wrapped texts at
    // their full height.
    const int width = std::max(kWidth, view->minimumSizeHint().width());
    // The width is settled first, as the height of wrapped text depends on it. With a hint of 390
    // the width stays 420; if the texts then need 505, the height is 505, not 460.
    const QSize size(width, std::max(kHeight, view->layout()->totalHeightForWidth(width)));
    auto* panel = new FloatingPanelWindow(size, clock_, FloatingPanelWindow::Focus::takesFocus);
    panel->setObjectName(QStringLiteral("WhatsNewPanel"));
    panel->setWindowTitle(text("whatsnew.title"));
    panel->setContent(view);
    panel_ = panel;
    view_ = view;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size);
        // On a free area of 1920 × 1040 starting at the origin, a card of 420 × 460 gets its top
        // left corner at (750, 290).
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    // Made transparent before it is ordered to the front, so it does not flash up at full opacity
    // ahead of the fade.
    panel->setAlpha(0.0);
    panel->makeKeyAndOrderFront();
    view->setFocus(Qt::ActiveWindowFocusReason);
    // Faded in on the next turn, unless it was answered in the meantime.
    QPointer<FloatingPanelWindow> shown(panel);
    QMetaObject::invokeMethod(
        panel,
        [this, shown] {
            // The comparison with the current window covers a second show() that replaced this
            // one; the flag covers an answer given before this turn. Without it the fade-in would
            // work against the fade-out.
            if (shown && shown == panel_ && !dismissing_) shown->fadeTo(1.0, 0.2);
        },
        Qt::QueuedConnection);
    // Seen from here on, whatever the user answers.
    UserDefaults::standard().setString(QStringLiteral("lastSeenWhatsNewVersion"), announcedVersion());
}

void WhatsNewPanel::dismiss() {
    // A second answer during the fade, such as Escape after a click, is ignored, so only one
    // fade-out runs for a window.
    if (!panel_ || dismissing_) return;
    dismissing_ = true;
    QPointer<FloatingPanelWindow> fading(panel_);
    fading->fadeTo(0.0, 0.15, [this, fading] {
        if (!fading) return;
        fading->close();
        // The shared state is reset only if it still belongs to this window, so that a newer card
        // keeps its pointers.
        if (panel_ == fading) {
            panel_ = nullptr;
            view_ = nullptr;
            dismissing_ = false;
        }
        // Deferred to the event loop, because this runs inside a callback of the very window being
        // removed.
        fading->deleteLater();
    });
}
