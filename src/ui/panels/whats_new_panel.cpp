/*
 * Builds the card that announces a new feature and shows it in a floating window that takes the
 * keyboard. Whether it is due is a separate question, answered by shouldShow(); show() does not
 * ask it, so the caller must. show() gives the card a factory for the view, whose two callbacks
 * lead back to the panel: one dismisses it and opens the settings, the other only dismisses it.
 * The version is stored as seen when the card appears, not when it is answered.
 */
#include "ui/panels/whats_new_panel.h"

#include "controller/follow_up_prompts.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/kit/settings_section.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Used for the panel's card and for the view's minimum size, so the two agree. The 24 px side
// margins leave 420 - 48 = 372 px for the content.
constexpr int kWidth = 420;
constexpr int kHeight = 460;


// The capsule behind the "new" label.
class Capsule : public QLabel {
public:
    explicit Capsule(const QString& text) : QLabel(text) {
        // The margins count towards the label's size hint, which makes room for the rounded ends
        // around the text.
        setContentsMargins(12, 4, 12, 4);
        setAlignment(Qt::AlignCenter);
    }

protected:
    // Paints the background first and lets QLabel draw the text over it. A radius of half the
    // height makes the ends semicircles: a label 24 px high gets 12.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = kit::accent();
        fill.setAlphaF(0.15);
        const QRectF box = rect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        // QLabel opens its own painter on this widget, and only one may be active on it at a time.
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
        // Halves the shade's own alpha instead of replacing it, so 0.1 becomes 0.05 and a shade
        // that is already faint stays in proportion. The shade is fetched at every paint, so
        // nothing here has to be refreshed when it changes.
        fill.setAlphaF(fill.alphaF() * 0.5);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, fill);
    }
};

}  // namespace

// The callbacks are moved into members and the button connections reach them through `this`. The
// view is also the context of those connections, so they end with it.
WhatsNewView::WhatsNewView(std::function<void()> onOpenSettings, std::function<void()> onClose, QWidget* parent)
    : PromptCard(parent), onOpenSettings_(std::move(onOpenSettings)), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("whatsNewView"));
    setMinimumSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    // The outer layout adds no margins or gaps; each of the three blocks below brings its own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(24, 32, 24, 24);
    top->setSpacing(12);
    auto* sparkles = settings_ui::makeSymbolLabel(QStringLiteral("sparkles"), kit::accent(), 44);
    sparkles->setAlignment(Qt::AlignCenter);
    top->addWidget(sparkles, 0, Qt::AlignHCenter);
    auto* title = settings_ui::makeLabel(L10n::string("whatsnew.title"), settings_ui::TextStyle::headline, settings_ui::Shade::primary, true);
    title->setObjectName(QStringLiteral("whatsNewTitle"));
    QFont big = title->font();
    // Relies on a font sized in points: for one sized in pixels pointSizeF() returns -1.
    big.setPointSizeF(big.pointSizeF() * 1.35);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    top->addWidget(title);
    auto* label = new Capsule(L10n::string("whatsnew.version_label"));
    settings_ui::setTextStyle(label, settings_ui::TextStyle::caption);
    settings_ui::setTextColour(label, settings_ui::shade(label, settings_ui::Shade::secondary));
    top->addWidget(label, 0, Qt::AlignHCenter);
    layout->addLayout(top);

    auto* feature = new QVBoxLayout;
    feature->setContentsMargins(24, 0, 24, 0);
    feature->setSpacing(16);
    auto* name = settings_ui::makeLabel(L10n::string("whatsnew.feature.title"), settings_ui::TextStyle::headline,
                                        settings_ui::Shade::primary, true);
    name->setObjectName(QStringLiteral("whatsNewFeatureTitle"));
    feature->addWidget(name);
    auto* description = settings_ui::makeLabel(L10n::string("whatsnew.feature.description"), settings_ui::TextStyle::body,
                                               settings_ui::Shade::secondary, true);
    description->setObjectName(QStringLiteral("whatsNewFeatureDescription"));
    feature->addWidget(description);
    auto* example = new ExampleRow;
    auto* exampleLayout = new QHBoxLayout(example);
    exampleLayout->setContentsMargins(12, 12, 12, 12);
    exampleLayout->setSpacing(8);
    exampleLayout->addWidget(settings_ui::makeSymbolLabel(QStringLiteral("lightbulb.fill"), kit::warning(), 16), 0, Qt::AlignTop);
    auto* examples = settings_ui::makeLabel(L10n::string("whatsnew.feature.examples"), settings_ui::TextStyle::body,
                                            settings_ui::Shade::secondary, true);
    examples->setObjectName(QStringLiteral("whatsNewFeatureExamples"));
    // The stretch gives the text all the width the symbol leaves. At the minimum width the row has
    // 372 - 24 - 8 = 340 px for the two together.
    exampleLayout->addWidget(examples, 1);
    feature->addWidget(example);
    // The block's widgets were created without a parent; joining its layout to the card's makes
    // the card their parent and owner.
    layout->addLayout(feature);
    // Spare height goes here, which keeps the buttons at the bottom of a taller card.
    layout->addStretch(1);

    auto* answers = new QVBoxLayout;
    answers->setContentsMargins(24, 16, 24, 24);
    answers->setSpacing(8);
    configure_ = new QPushButton(L10n::string("whatsnew.cta.configure"));
    configure_->setObjectName(QStringLiteral("whatsNewConfigure"));
    settings_ui::setAccentProminentStyle(configure_, palette().color(QPalette::Highlight));
    configure_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    configure_->setDefault(true);
    later_ = new QPushButton(L10n::string("whatsnew.cta.later"));
    later_->setObjectName(QStringLiteral("whatsNewLater"));
    later_->setFlat(true);
    settings_ui::setTextColour(later_, settings_ui::shade(this, settings_ui::Shade::secondary));
    later_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets a focused button answer Return as well as Space, which a QPushButton outside a QDialog
    // does not do by default.
    for (QPushButton* button : {configure_, later_}) button->setAutoDefault(true);
    answers->addWidget(configure_);
    answers->addWidget(later_);
    layout->addLayout(answers);

    // An empty callback is allowed and leaves the button without effect; closing the card is up to
    // the callback.
    connect(configure_, &QPushButton::clicked, this, [this] {
        if (onOpenSettings_) onOpenSettings_();
    });
    connect(later_, &QPushButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    // Accepting answer first, deferring one second, the same order as in the review card.
    setAnswers(configure_, later_);
}

WhatsNewPanel& WhatsNewPanel::shared() {
    // Created on the first call with the default clock. It is never deleted, so its destructor
    // cannot run after the application object has gone.
    static WhatsNewPanel* instance = new WhatsNewPanel();  // lives as long as the process
    return *instance;
}

WhatsNewPanel::WhatsNewPanel(AnimationClock& clock, QObject* parent)
    : QObject(parent), card_(QSize(kWidth, kHeight), PromptCardPanel::Activation::activate, clock) {}

WhatsNewPanel::~WhatsNewPanel() = default;

// Read from the constant in FollowUpPrompts, so a new announcement needs no second version string
// here.
QString WhatsNewPanel::announcedVersion() { return QString::fromLatin1(FollowUpPrompts::kWhatsNewVersion); }

bool WhatsNewPanel::shouldShow() { return FollowUpPrompts::whatsNewShouldShow(); }

// Null while the card has no content, as qobject_cast passes null through.
WhatsNewView* WhatsNewPanel::view() const { return qobject_cast<WhatsNewView*>(card_.content()); }

void WhatsNewPanel::show() {
    QPointer<WhatsNewPanel> self(this);
    // True only when this call put up a new card, which is what decides below whether the version
    // is recorded.
    const bool shown = card_.show(
        [self] {
            return new WhatsNewView(
                [self] {
                    // The card starts to leave before the settings window opens. Only the
                    // dismissal depends on the panel; the settings open even if it has been
                    // destroyed.
                    if (self) self->dismiss();
                    openSettingsWindow(SettingsSection::postProcessing);
                },
                [self] {
                    if (self) self->dismiss();
                });
        },
        L10n::string("whatsnew.title"));
    // Seen from here on, whatever the user answers; a card brought to the
    // front again records nothing.
    if (shown) UserDefaults::standard().setString(QStringLiteral("lastSeenWhatsNewVersion"), announcedVersion());
}

void WhatsNewPanel::dismiss() { card_.dismiss(); }
