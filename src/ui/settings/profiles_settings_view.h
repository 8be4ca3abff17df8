#pragma once

#include "ui/settings/add_rule_sheet.h"

#include <QUrl>
#include <QWidget>

class AppRulesSettingsView;
class QLabel;
class QPushButton;
class TonesManagementSection;
namespace settings_ui {
class FormSection;
}

// The page of the settings window for profiles and tones, a grouped form of
// three sections: the notice that rewriting uses on-device AI, the tone
// library, and the profiles with their switch, default action and list.
class ProfilesSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit ProfilesSettingsView(ProfileEditorServices services = ProfileEditorServices::system(),
                                  QWidget* parent = nullptr);

    settings_ui::FormSection* noticeSection() const { return notice_; }
    settings_ui::FormSection* tonesSection() const { return tones_; }
    settings_ui::FormSection* profilesSection() const { return profiles_; }
    QLabel* disclaimer() const { return disclaimer_; }
    TonesManagementSection* toneLibrary() const { return library_; }
    AppRulesSettingsView* rulesView() const { return rules_; }

private:
    settings_ui::FormSection* notice_ = nullptr;
    settings_ui::FormSection* tones_ = nullptr;
    settings_ui::FormSection* profiles_ = nullptr;
    QLabel* disclaimer_ = nullptr;
    TonesManagementSection* library_ = nullptr;
    AppRulesSettingsView* rules_ = nullptr;
};

// A small notice that says why the platform's on-device language model
// cannot be used, with a link to the program's help page on its language
// models. Its caller passes the explanation and shows it only when there is one.
class AppleIntelligenceUnavailableBanner : public QWidget {
    Q_OBJECT
public:
    explicit AppleIntelligenceUnavailableBanner(const QString& detail, QWidget* parent = nullptr);

    // The text service's help address (TextProcessingService::appleIntelligenceHelpURL()).
    static QUrl helpURL();
    QLabel* detailLabel() const { return detail_; }
    QPushButton* link() const { return link_; }

private:
    QLabel* detail_ = nullptr;
    QPushButton* link_ = nullptr;
};
