/*
 * Builds the closing page of the first run: a check disc, a title, a box of tips and the start
 * button, centred by a stretch above and below. Sizes and colours are taken from the application
 * font and the palette once, in the constructor. The first tip is different: hotkeyHint works it
 * out from the stored settings when the page is built and again at each show. The start button
 * reports to the flow state, which the page holds as a plain pointer and does not own.
 */
#include "ui/onboarding/all_set_step.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"
#include "platform/global_keys.h"
#include "platform/user_defaults.h"
#include "ui/onboarding/onboarding_flow_state.h"
#include "ui/onboarding/onboarding_v2_view.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {



// The green check on its pale green disc.
class CheckDisc : public QWidget {
public:
    explicit CheckDisc(int side, QWidget* parent = nullptr) : QWidget(parent), side_(side) {
        setObjectName(QStringLiteral("allSetSymbol"));
        setProperty("symbol", QStringLiteral("checkmark.circle.fill"));
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor pale = kit::success();
        // Only this copy is made translucent; the check mark below is drawn in the full colour.
        pale.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(pale);
        painter.drawEllipse(QRectF(rect()));
        // Whole-number arithmetic: a side of 76 gives 228 / 5 = 45 pixels. Dividing by 2.0 further
        // down then centres it at 15.5 from the left and the top, where integer division would
        // shift it by half a pixel.
        const int symbol = side_ * 3 / 5;
        const QPixmap pixmap = settings_ui::symbolIcon(QStringLiteral("checkmark.circle.fill"), kit::success(), symbol)
                                   .pixmap(symbol, symbol);
        painter.drawPixmap(QPointF((side_ - symbol) / 2.0, (side_ - symbol) / 2.0), pixmap);
    }

private:
    int side_;
};

// One tip: the symbol in the accent colour in a narrow column of one width
// for all rows, at the top, then the text wrapped onto as many lines as it
// needs.
QWidget* tipRow(const QString& symbol, QLabel* text, int column, const QColor& accent) {
    // Row and holder start without a parent. The layouts hand the holder and the given label to
    // the row, and the caller has to add the row to a layout in turn, or nobody owns it.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* holder = new QWidget;
    holder->setFixedWidth(column);
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    // Three quarters of the column, but at least 16 pixels: a column of 21 gives 15 and is raised
    // to 16, one of 28 gives 21.
    holderLayout->addWidget(settings_ui::makeSymbolLabel(symbol, accent, std::max(16, column * 3 / 4)), 0,
                            Qt::AlignHCenter | Qt::AlignTop);
    text->setWordWrap(true);
    // Each tip gets this shared name here, so a caller that wants a name of its own must set it
    // after this call, or it is overwritten.
    text->setObjectName(QStringLiteral("allSetTip"));
    layout->addWidget(holder, 0, Qt::AlignTop);
    layout->addWidget(text, 1, Qt::AlignTop);
    return row;
}

}  // namespace

QString AllSetStep::hotkeyHint(const UserDefaults& defaults) {
    const QString name = OnboardingV2View::hotkeyName(defaults);
    // Only a stored false means tapping. With no stored value the optional is empty, which does
    // not equal false, so the hint describes holding.
    const bool toggles = defaults.booleanIfPresent(SettingsKeys::recordingModeHold) == std::optional<bool>(false);
    // Where the desktop gives no keys, the key is the compositor's binding.
    if (KeyboardShortcuts::shared().desktopGivesNoKeys())
        return L10n::string(toggles ? QStringLiteral("session.no_keys.all_set.toggle")
                                    : QStringLiteral("session.no_keys.all_set.hold"));
    return toggles ? L10n::string(QStringLiteral("Tap %@ to start recording, tap again to paste."), {name})
                   : L10n::string(QStringLiteral("Press %@, hold to record, release to paste."), {name});
}

AllSetStep::AllSetStep(OnboardingFlowState* state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("allSetStep"));
    // The line height of the application's font is the measure for the disc and the tips' symbol
    // column, so both grow with the font. A height of 17 gives a disc of 17 * 4 + 8 = 76 and a
    // column of 21.
    const int line = QFontMetrics(QApplication::font()).height();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(14);
    layout->addStretch(1);

    layout->addWidget(new CheckDisc(line * 4 + 8), 0, Qt::AlignHCenter);

    auto* title = new QLabel(L10n::string("You're all set."));
    title->setObjectName(QStringLiteral("allSetTitle"));
    QFont titleFont = QApplication::font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);

    auto* box = new settings_ui::RoundedBox(10.0);
    box->setObjectName(QStringLiteral("allSetTips"));
    // The text colour at 5 percent sets the box off from the background in light and dark palettes
    // alike.
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.05);
    box->setFill(tint);
    auto* tips = new QVBoxLayout(box);
    tips->setContentsMargins(16, 14, 16, 14);
    tips->setSpacing(12);
    // The Active group is named so that the accent does not depend on whether the window is active
    // while the page is built.
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    const int column = line + 4;
    hint_ = new QLabel(hotkeyHint(UserDefaults::standard()));
    tips->addWidget(tipRow(QStringLiteral("command.square"), hint_, column, accent));
    // Set after tipRow, which has just given the label the common name.
    hint_->setObjectName(QStringLiteral("allSetHotkeyHint"));
    tips->addWidget(tipRow(QStringLiteral("gearshape"),
                           new QLabel(L10n::string("Tweak the engine, hotkey or vocabulary anytime in Settings.")), column,
                           accent));
    tips->addWidget(tipRow(QStringLiteral("person.crop.rectangle.stack"),
                           new QLabel(L10n::string("Set up per-app profiles (tone, rewrite, translate) anytime in "
                                                "Settings, under Profiles.")),
                           column, accent));
    tips->addWidget(tipRow(QStringLiteral("menubar.arrow.up.rectangle"),
                           new QLabel(L10n::string("Murmela lives in the tray of your desktop's panel (mic icon). Click "
                                                "it anytime to open Settings or History.")),
                           column, accent));
    // Finishing turns the start at login on: the page says so, and where
    // to turn it off.
    auto* login = new QLabel(L10n::string(QStringLiteral("onboarding.all_set.launch_at_login %@"),
                                          {L10n::string("settings.launch_at_login")}));
    tips->addWidget(tipRow(QStringLiteral("power"), login, column, accent));
    // As with the hint, the label's own name has to follow tipRow.
    login->setObjectName(QStringLiteral("allSetLaunchAtLogin"));
    layout->addWidget(box);

    start_ = new QPushButton(L10n::string("Start using Murmela"));
    start_->setObjectName(QStringLiteral("onboardingStart"));
    // What Return presses on this page.
    start_->setDefault(true);
    start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    settings_ui::setAccentProminentStyle(start_, accent);
    QFont startFont = start_->font();
    startFont.setPointSizeF(startFont.pointSizeF() * 1.1);
    start_->setFont(startFont);
    // Measured last, since the size hint depends on the style and the larger font set above.
    start_->setMinimumHeight(start_->sizeHint().height() + 6);
    layout->addWidget(start_);
    layout->addStretch(1);

    connect(start_, &QPushButton::clicked, this, [this] {
        // A page made without a state still shows, and its button then does nothing.
        if (state_) state_->setDidFinishAllSet(true);
    });
}

// This is the only refresh of the hint: the page does not listen for changed settings while it is
// visible.
void AllSetStep::showEvent(QShowEvent* event) {
    // The hotkey page just before may have changed the key or the mode.
    hint_->setText(hotkeyHint(UserDefaults::standard()));
    QWidget::showEvent(event);
}
