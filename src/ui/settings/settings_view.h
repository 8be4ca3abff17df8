#pragma once

#include "ui/kit/settings_section.h"

#include <QPointer>
#include <QWidget>

class AppViewModel;
class QListWidget;
class QVariant;

// The root of the settings window, 920 by 620: a sidebar of the pages on the
// left (every page but translation; its width is fixed, the user cannot drag
// it) and the selected page on the right, made
// afresh each time a page is selected. It starts at General each time it is
// created. Other code asks for a page through "openSettings" (user info
// "tab") or, when the window does not exist yet, through
// "pendingInitialSettingsTab", which the view reads and removes when it comes
// on screen; translation is never selected that way. The page on screen is
// kept in "lastSettingsSection", which the history toggle reads.
//
// The pages: GeneralSettingsView, EngineSettingsView, the history of the
// controller's history context, PersonalizationSettingsView,
// VoiceCommandsSettingsView (post-processing), ProfilesSettingsView and
// PermissionsSettingsView and AboutView.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppViewModel* viewModel, QWidget* parent = nullptr);
    ~SettingsView() override;

    AppViewModel* viewModel() const;
    SettingsSection selectedSection() const { return selectedSection_; }
    void setSelectedSection(SettingsSection section);

    // The page shown for a section while it is selected (tests look inside);
    // none for the others.
    QWidget* page(SettingsSection section) const;
    QSize sizeHint() const override;
    // The sidebar's width: 210, wider only when the font needs it.
    static constexpr int kSidebarWidth = 210;
    int sidebarWidth() const;

signals:
    void selectedSectionChanged(SettingsSection section);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitSidebar();
    void handleOpenSettings(const QVariantMap& userInfo);
    // Selects the page stored under "pendingInitialSettingsTab" when it holds
    // an integer, and removes the key; true when it held one.
    bool consumePendingTab();
    void writeLastSection();
    void showPage(SettingsSection section);
    QWidget* makePage(SettingsSection section);

    QPointer<AppViewModel> viewModel_;
    SettingsSection selectedSection_ = SettingsSection::general;
    QListWidget* list_ = nullptr;
    QWidget* pageHost_ = nullptr;
    QPointer<QWidget> page_;
    // The window last fitted to its screen.
    QPointer<QWidget> fittedWindow_;
};
