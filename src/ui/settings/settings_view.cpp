#include "ui/settings/settings_view.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"
#include "ui/kit/window_fit.h"
#include "ui/settings/about_view.h"
#include "ui/settings/engine_settings_view.h"
#include "ui/settings/general_settings_view.h"
#include "ui/settings/history_view.h"
#include "ui/settings/permissions_settings_view.h"
#include "ui/settings/personalization_settings_view.h"
#include "ui/kit/symbols.h"
#include "ui/settings/profiles_settings_view.h"
#include "ui/settings/voice_commands_settings_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr QSize kPreferredSize(920, 620);
constexpr QSize kMinimumSize(600, 400);

const QString kPendingTab = SettingsKeys::pendingInitialSettingsTab;
const QString kLastSection = SettingsKeys::lastSettingsSection;

// A page number as the notification or the settings file carries it: any
// integer type, or a floating-point value without a fraction (a JSON number
// may come back that way). Text, Booleans and the rest are no page number.
std::optional<qint64> integerValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort: return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return qint64(d);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

QWidget* makePlaceholderPage(SettingsSection section) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(localizedTitle(section));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.4);
    title->setFont(font);
    auto* note = new QLabel(L10n::string(QStringLiteral("settings.page.placeholder")));
    note->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(note);
    layout->addStretch(1);
    return page;
}

}  // namespace

SettingsView::SettingsView(AppViewModel* viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("SettingsView"));
    // The sidebar keeps one width and cannot be dragged: 210, or what its
    // longest title needs when the desktop font is larger.
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("settingsSectionList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setIconSize(QSize(16, 16));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (SettingsSection section : sidebarSettingsSections()) {
        auto* item = new QListWidgetItem(Symbols::icon(symbolName(section), palette().color(QPalette::WindowText)),
                                         localizedTitle(section), list_);
        item->setData(Qt::UserRole, rawValue(section));
    }
    pageHost_ = new QWidget(this);
    pageHost_->setObjectName(QStringLiteral("settingsPageHost"));
    auto* host = new QVBoxLayout(pageHost_);
    host->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(list_);
    layout->addWidget(pageHost_, 1);
    fitSidebar();
    setMinimumSize(kMinimumSize);

    // Escape and Ctrl+W close the window, as the title bar's close does.
    QList<QKeySequence> closeKeys{QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)};
    for (const QKeySequence& keys : QKeySequence::keyBindings(QKeySequence::Close))
        if (!closeKeys.contains(keys)) closeKeys << keys;
    for (const QKeySequence& keys : closeKeys) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { window()->close(); });
    }

    list_->setCurrentRow(0);
    showPage(SettingsSection::general);
    // The user picking a row; an empty selection (deselecting) keeps the page.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0) return;
        if (const auto section = settingsSectionFromRawValue(list_->item(row)->data(Qt::UserRole).toLongLong()))
            setSelectedSection(*section);
    });

    NotificationCenter::defaultCenter().addObserver(QStringLiteral("openSettings"), this,
                                                    [this](const QVariantMap& userInfo) { handleOpenSettings(userInfo); });
}

SettingsView::~SettingsView() = default;

int SettingsView::sidebarWidth() const { return list_->width(); }

void SettingsView::fitSidebar() {
    // The widest row, its frame and room for a vertical scroll bar, which a
    // large font may bring.
    const int rows = list_->sizeHintForColumn(0) + 2 * list_->frameWidth() +
                     list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_) + 8;
    list_->setFixedWidth(std::max(kSidebarWidth, rows));
}

void SettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitSidebar();
}

void SettingsView::setSelectedSection(SettingsSection section) {
    // Translation has no page of its own here.
    if (section == SettingsSection::translation) return;
    {
        const QSignalBlocker blocker(list_);
        list_->setCurrentRow(int(sidebarSettingsSections().indexOf(section)));
    }
    if (section == selectedSection_) return;
    selectedSection_ = section;
    showPage(section);
    writeLastSection();
    emit selectedSectionChanged(section);
}

void SettingsView::showPage(SettingsSection section) {
    // Each selection builds the page anew: its own state starts afresh.
    if (page_) {
        page_->hide();
        page_->deleteLater();
    }
    page_ = makePage(section);
    pageHost_->layout()->addWidget(page_);
}

QWidget* SettingsView::makePage(SettingsSection section) {
    if (section == SettingsSection::general) return new GeneralSettingsView(viewModel_, pageHost_);
    if (section == SettingsSection::engine) return new EngineSettingsView(viewModel_, pageHost_);
    if (section == SettingsSection::history)
        return new HistoryView(viewModel_, viewModel_ ? viewModel_->historyContext() : nullptr, pageHost_);
    if (section == SettingsSection::profiles) return new ProfilesSettingsView(ProfileEditorServices::system(), pageHost_);
    if (section == SettingsSection::personalization) return new PersonalizationSettingsView(AnimationClock::steady(), pageHost_);
    if (section == SettingsSection::postProcessing) return new VoiceCommandsSettingsView(viewModel_, pageHost_);
    if (section == SettingsSection::permissions) return new PermissionsSettingsView(pageHost_);
    if (section == SettingsSection::about) return new AboutView(viewModel_, pageHost_);
    return makePlaceholderPage(section);
}

QWidget* SettingsView::page(SettingsSection section) const { return section == selectedSection_ ? page_.data() : nullptr; }

QSize SettingsView::sizeHint() const { return kPreferredSize; }

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;  // a window coming back from being minimised
    // Once per window: 920 x 620 where the screen holds it, smaller where it
    // does not (the pages scroll); the user may resize it from then on, and
    // no page changes its size.
    if (QWidget* host = window(); host != fittedWindow_) {
        fittedWindow_ = host;
        kit::fitWindowToScreen(host, kPreferredSize, kMinimumSize);
    }
    consumePendingTab();
    writeLastSection();
    fixSettingsSidebarWidth();
}

void SettingsView::handleOpenSettings(const QVariantMap& userInfo) {
    if (const auto tab = integerValue(userInfo.value(QStringLiteral("tab")))) {
        if (const auto section = settingsSectionFromRawValue(*tab)) setSelectedSection(*section);
        UserDefaults::standard().removeObject(kPendingTab);
        return;
    }
    if (consumePendingTab()) return;
    // Nobody asked for a page: the window shows General.
    setSelectedSection(SettingsSection::general);
}

bool SettingsView::consumePendingTab() {
    UserDefaults& defaults = UserDefaults::standard();
    const auto pending = integerValue(defaults.object(kPendingTab));
    if (!pending) return false;
    if (const auto section = settingsSectionFromRawValue(*pending)) setSelectedSection(*section);
    defaults.removeObject(kPendingTab);
    return true;
}

void SettingsView::writeLastSection() {
    UserDefaults::standard().setInteger(kLastSection, rawValue(selectedSection_));
}

AppViewModel* SettingsView::viewModel() const { return viewModel_; }
