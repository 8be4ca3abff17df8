#include "ui/menubar/menu_bar_view.h"

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "ui/menubar/input_device_menu.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

MenuBarView::MenuBarView(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("MenuBarView"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("Murmela"));
    QFont font = name->font();
    font.setBold(true);
    name->setFont(font);
    stateLabel_ = new QLabel;
    stateLabel_->setObjectName(QStringLiteral("menuBarStateTitle"));
    fallbackLabel_ = new QLabel;
    fallbackLabel_->setObjectName(QStringLiteral("menuBarInputFallbackNotice"));
    fallbackLabel_->setWordWrap(true);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    settingsButton_ = new QPushButton(L10n::string(QStringLiteral("menubar.settings")));
    settingsButton_->setObjectName(QStringLiteral("menuBarSettings"));
    settingsButton_->setFlat(true);
    quitButton_ = new QPushButton(L10n::string(QStringLiteral("menubar.quit")));
    quitButton_->setObjectName(QStringLiteral("menuBarQuit"));
    quitButton_->setFlat(true);
    layout->addWidget(name);
    layout->addWidget(stateLabel_);
    layout->addWidget(fallbackLabel_);
    layout->addWidget(line);
    inputDevice_ = new InputDeviceMenu(viewModel ? viewModel->audioInputDeviceStore() : nullptr, this);
    layout->addWidget(inputDevice_);
    layout->addWidget(settingsButton_);
    layout->addWidget(quitButton_);
    setMinimumWidth(240);

    connect(settingsButton_, &QPushButton::clicked, this, [this] {
        emit dismissRequested();
        NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"));
    });
    connect(quitButton_, &QPushButton::clicked, this, [] { QCoreApplication::quit(); });
    if (viewModel) {
        connect(viewModel, &AppViewModel::stateChanged, this, &MenuBarView::updateState);
        connect(viewModel, &AppViewModel::transcriptionProgressChanged, this, &MenuBarView::updateState);
    }
    if (AudioInputDeviceStore* store = viewModel ? viewModel->audioInputDeviceStore() : nullptr)
        connect(store, &AudioInputDeviceStore::fallbackNoticeChanged, this, &MenuBarView::updateFallbackNotice);
    updateState();
    updateFallbackNotice();
}

QString MenuBarView::fallbackNotice() const { return fallbackLabel_->isHidden() ? QString() : fallbackLabel_->text(); }

void MenuBarView::updateFallbackNotice() {
    AudioInputDeviceStore* store = viewModel_ ? viewModel_->audioInputDeviceStore() : nullptr;
    const std::optional<QString> notice = store ? store->fallbackNotice() : std::nullopt;
    fallbackLabel_->setText(notice.value_or(QString()));
    fallbackLabel_->setVisible(notice.has_value());
}

QString MenuBarView::stateTitle() const { return stateLabel_->text(); }

void MenuBarView::updateState() {
    const AppState state = viewModel_ ? viewModel_->state() : AppState();
    // A long transcription says how far it has come.
    const std::optional<double> progress = viewModel_ ? viewModel_->transcriptionProgress() : std::nullopt;
    stateLabel_->setText(state == AppState::transcribing && progress
                             ? ProcessingStep(ProcessingStep::transcribing).localizedTitle(progress)
                             : state.localizedTitle());
}

AppViewModel* MenuBarView::viewModel() const { return viewModel_; }
