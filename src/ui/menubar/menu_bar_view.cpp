#include "ui/menubar/menu_bar_view.h"

#include "audio/audio_input_device_store.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "ui/menubar/input_device_menu.h"

#include "ui/settings/settings_widgets.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

MenuBarView::MenuBarView(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("MenuBarView"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("Murmela"));
    QFont font = name->font();
    font.setBold(true);
    name->setFont(font);
    stateLabel_ = new QLabel;
    stateLabel_->setObjectName(QStringLiteral("menuBarStateTitle"));
    // The download under way: the bar, and under it its text and percentage.
    downloadRow_ = new QWidget;
    downloadRow_->setObjectName(QStringLiteral("menuBarDownload"));
    auto* download = new QVBoxLayout(downloadRow_);
    download->setContentsMargins(0, 4, 0, 4);
    download->setSpacing(6);
    downloadBar_ = new QProgressBar;
    downloadBar_->setRange(0, 1000);
    downloadBar_->setTextVisible(false);
    downloadLabel_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary);
    downloadLabel_->setObjectName(QStringLiteral("menuBarDownloadText"));
    downloadPercent_ = settings_ui::makeLabel(QString(), settings_ui::TextStyle::caption, settings_ui::Shade::secondary);
    downloadPercent_->setObjectName(QStringLiteral("menuBarDownloadPercent"));
    // As wide as the widest figure, so that the text beside it stays put.
    downloadPercent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    downloadPercent_->setMinimumWidth(downloadPercent_->fontMetrics().horizontalAdvance(
        L10n::string(QStringLiteral("%lld%%"), {qlonglong(100)})));
    auto* downloadLine = new QHBoxLayout;
    downloadLine->addWidget(downloadLabel_, 1);
    downloadLine->addWidget(downloadPercent_);
    download->addWidget(downloadBar_);
    download->addLayout(downloadLine);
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
    layout->addWidget(downloadRow_);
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
        connect(viewModel, &AppViewModel::activeDownloadChanged, this, &MenuBarView::updateDownload);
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
    updateDownload();
}

void MenuBarView::updateDownload() {
    const AppState state = viewModel_ ? viewModel_->state() : AppState();
    std::optional<double> progress;
    QString text;
    if (state.kind() == AppState::Kind::downloadingModel) {
        progress = state.progress();
        text = L10n::string(QStringLiteral("menu.downloading_model"));
    } else if (const std::optional<ActiveDownload> download =
                   viewModel_ ? viewModel_->activeDownload() : std::nullopt) {
        // Another download the controller reports: which model, how far.
        progress = download->progress;
        text = L10n::string(QStringLiteral("menu.downloading_named %@"), {download->modelName});
    }
    downloadRow_->setVisible(progress.has_value());
    if (!progress) return;
    const double value = std::clamp(*progress, 0.0, 1.0);
    downloadBar_->setValue(int(std::lround(value * 1000)));
    downloadLabel_->setText(text);
    downloadPercent_->setText(L10n::string(QStringLiteral("%lld%%"), {qlonglong(std::floor(value * 100.0))}));
}

bool MenuBarView::showsDownload() const { return !downloadRow_->isHidden(); }
QString MenuBarView::downloadText() const { return showsDownload() ? downloadLabel_->text() : QString(); }
QString MenuBarView::downloadPercent() const { return showsDownload() ? downloadPercent_->text() : QString(); }
int MenuBarView::downloadProgressValue() const { return downloadBar_->value(); }

AppViewModel* MenuBarView::viewModel() const { return viewModel_; }
