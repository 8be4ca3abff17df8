/*
 * Builds the warning's title, wrapped message and default button, and answers the button by
 * storing the shown flag and then calling the owner's `dismiss`. The flag lives in the user
 * defaults, so warningShown() can be asked without a view.
 */
#include "ui/about/intel_arch_warning_view.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QString kShown = SettingsKeys::intelArchWarningShown;
}

IntelArchWarningView::IntelArchWarningView(std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("IntelArchWarningView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    auto* title = new QLabel(L10n::string(QStringLiteral("intel_warning.title")));
    QFont font = title->font();
    font.setBold(true);
    // Scaled from the label's own font, so the title follows the desktop's text size: 10 points
    // become 13.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    title->setFont(font);
    auto* message = new QLabel(L10n::string(QStringLiteral("intel_warning.message")));
    message->setWordWrap(true);
    message->setFixedWidth(380);
    acknowledgeButton_ = new QPushButton(L10n::string(QStringLiteral("intel_warning.acknowledge")));
    acknowledgeButton_->setObjectName(QStringLiteral("intelWarningAcknowledge"));
    acknowledgeButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(acknowledgeButton_);
    layout->addWidget(title);
    layout->addWidget(message);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    connect(acknowledgeButton_, &QPushButton::clicked, this, &IntelArchWarningView::acknowledge);
}

bool IntelArchWarningView::warningShown() { return UserDefaults::standard().boolForKey(kShown); }

void IntelArchWarningView::acknowledge() {
    // Stored before the callback runs, so the record does not depend on what the callback does
    // with the window; an empty callback leaves only the record.
    UserDefaults::standard().setBool(kShown, true);
    if (dismiss_) dismiss_();
}
