#include "ui/onboarding/welcome_step.h"

#include "core/l10n.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {


// The greeting's symbol, filled with an orange gradient from top to bottom.
QLabel* gradientSymbol(const QString& name, int size) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = settings_ui::symbolIcon(name, Qt::black, size).pixmap(QSize(size, size), ratio);
    pixmap.setDevicePixelRatio(ratio);
    {
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QLinearGradient gradient(0, 0, 0, size);
        gradient.setColorAt(0.0, kit::warning().lighter(125));
        gradient.setColorAt(1.0, kit::warning().darker(105));
        painter.fillRect(QRectF(0, 0, size, size), gradient);
    }
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("welcomeSymbol"));
    label->setProperty("symbol", name);
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// One line of the feature box: the symbol in the accent colour in a column
// of one width for all rows, so that the texts line up, then the text.
QWidget* featureRow(const QString& symbol, const QString& text, int column, const QColor& accent) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const int size = std::max(16, column * 3 / 4);
    auto* holder = new QWidget;
    holder->setFixedWidth(column);
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(settings_ui::makeSymbolLabel(symbol, accent, size), 0, Qt::AlignCenter);
    auto* label = settings_ui::makeLabel(text, settings_ui::TextStyle::body, settings_ui::Shade::primary, true);
    label->setObjectName(QStringLiteral("welcomeFeature"));
    layout->addWidget(holder, 0, Qt::AlignVCenter);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

WelcomeStep::WelcomeStep(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("welcomeStep"));
    const int line = QFontMetrics(QApplication::font()).height();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(14);
    layout->addStretch(1);

    layout->addWidget(gradientSymbol(QStringLiteral("hand.wave.fill"), line * 3 + 8), 0, Qt::AlignHCenter);

    auto* title = new QLabel(L10n::string("Type at the speed of speech."));
    title->setObjectName(QStringLiteral("welcomeTitle"));
    QFont titleFont = QApplication::font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    layout->addWidget(title);

    auto* intro = settings_ui::makeLabel(
        L10n::string("Murmela turns your voice into text in any app on your computer. Fully offline. Private by design."),
        settings_ui::TextStyle::body, settings_ui::Shade::secondary, true);
    intro->setObjectName(QStringLiteral("welcomeIntro"));
    intro->setAlignment(Qt::AlignCenter);
    layout->addWidget(intro);

    auto* box = new settings_ui::RoundedBox(10.0);
    box->setObjectName(QStringLiteral("welcomeFeatures"));
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.05);
    box->setFill(tint);
    auto* features = new QVBoxLayout(box);
    features->setContentsMargins(16, 14, 16, 14);
    features->setSpacing(10);
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    const int column = line + 8;
    features->addWidget(featureRow(QStringLiteral("mic.fill"),
                                   L10n::string("Speak instead of type, anywhere on your computer."), column, accent));
    features->addWidget(featureRow(QStringLiteral("bolt.fill"), L10n::string("Works offline, even on a plane."), column, accent));
    features->addWidget(featureRow(QStringLiteral("lock.shield.fill"),
                                   L10n::string("Your voice never leaves your machine."), column, accent));
    layout->addWidget(box);

    auto* setup = settings_ui::makeLabel(L10n::string("Setup takes about 90 seconds."), settings_ui::TextStyle::caption,
                                         settings_ui::Shade::secondary, true);
    setup->setObjectName(QStringLiteral("welcomeSetupTime"));
    setup->setAlignment(Qt::AlignCenter);
    layout->addWidget(setup);
    layout->addStretch(1);
}
