#pragma once

#include "ui/settings/settings_section.h"

#include <QPointer>
#include <QWidget>

class AppViewModel;
class QListWidget;
class QStackedWidget;
class QVariant;

// The root of the settings window: a list of the pages on the left and the
// selected page on the right. It starts at General each time it is created.
// Other code asks for a page through "openSettings" (user info "tab") or,
// when the window does not exist yet, through "pendingInitialSettingsTab",
// which the view reads and removes when it comes on screen. The page on
// screen is kept in "lastSettingsSection", which the history toggle reads.
//
// The personalisation page is PersonalizationSettingsView, the profiles page
// ProfilesSettingsView; the other pages are placeholders for now: each shows
// its title.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppViewModel* viewModel, QWidget* parent = nullptr);
    ~SettingsView() override;

    AppViewModel* viewModel() const;
    SettingsSection selectedSection() const { return selectedSection_; }
    void setSelectedSection(SettingsSection section);

    // The page widget shown for a section (tests look inside).
    QWidget* page(SettingsSection section) const;

signals:
    void selectedSectionChanged(SettingsSection section);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void handleOpenSettings(const QVariantMap& userInfo);
    // Selects the page stored under "pendingInitialSettingsTab" when it holds
    // an integer, and removes the key; true when it held one.
    bool consumePendingTab();
    void writeLastSection();

    QPointer<AppViewModel> viewModel_;
    SettingsSection selectedSection_ = SettingsSection::general;
    QListWidget* list_ = nullptr;
    QStackedWidget* pages_ = nullptr;
};
