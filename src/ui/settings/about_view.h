#pragma once

#include "ui/kit/app_info.h"
#include "ui/settings/diagnostics_section.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class AppViewModel;
class LinkButton;
class QLayout;
class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class SettingSwitch;

// What the About page shows of the program and the machine, read when the
// page is made.
struct AboutFacts {
    QString versionDisplay;             // "Version 0.1.0 (Build 212)"
    QString architectureName;           // "x86-64"
    bool supportedArchitecture = true;  // the processor is one the program is built for
    bool developmentServer = false;     // the information file names a development server
    QList<AppInfo::OpenSourceLicense> licenses;
    QUrl reviewURL;

    // The running program's: AppInfo, Hardware::isSupportedArchitecture(),
    // isDevelopmentAPIBaseURL().
    static AboutFacts current();
};

// Where the page's facts and the development panel's actions come from.
struct AboutPageSources {
    AboutFacts facts;
    DiagnosticsSection::Sources diagnostics;
    // The development panel's buttons: show the review prompt now, whatever
    // its thresholds say, and remove the review prompt's stored state. A
    // button without its action is left out, and the panel with both.
    std::function<void()> showReviewPrompt;
    std::function<void()> resetReviewState;

    static AboutPageSources system();
};

// The About page of the settings window: one scrolling column, centred, of
//
// - the program's icon, name, tagline and version line;
// - Check for Updates… (the update driver's check the user asked for), the
//   two update switches ("SUAutomaticallyUpdate", the update framework's
//   automatic download and install, and "receiveBetaUpdates", both off by
//   default), Report a bug… (the bug-report mail) and Review Murmela (the
//   review page in the browser); an opening that fails is told below them
//   with the way out;
// - the diagnostics section;
// - the processor architecture, in red with a note and a link to the
//   processor warning (a window-modal sheet) on a processor the program is
//   not built for;
// - the open-source models and libraries, collapsed until the heading is
//   clicked (anywhere on it) or pressed with Space or Return;
// - with a development server, the development panel;
// - a footer;
//
// with a divider between the groups. Every control is reached with Tab.
class AboutView : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(AppViewModel* viewModel, QWidget* parent = nullptr);
    AboutView(AppViewModel* viewModel, AboutPageSources sources, QWidget* parent = nullptr);

    QScrollArea* scrollArea() const { return scroll_; }
    QLabel* versionLabel() const { return version_; }
    LinkButton* checkForUpdatesButton() const { return checkUpdates_; }
    SettingSwitch* autoInstallUpdatesSwitch() const { return autoInstall_; }
    SettingSwitch* betaUpdatesSwitch() const { return beta_; }
    LinkButton* reportBugButton() const { return reportBug_; }
    LinkButton* reviewButton() const { return review_; }
    // Why a mail or the review page did not open, and what to do instead.
    QLabel* linksStatus() const { return linksStatus_; }
    DiagnosticsSection* diagnostics() const { return diagnostics_; }
    QLabel* architectureLabel() const { return architecture_; }
    // On an unsupported processor only; none otherwise.
    QLabel* unsupportedNote() const { return unsupported_; }
    LinkButton* processorWarningButton() const { return showWarning_; }
    // The processor warning while it is shown.
    QDialog* processorWarningSheet() const { return warningSheet_; }
    QAbstractButton* licensesHeading() const { return licensesHeading_; }
    QWidget* licensesList() const { return licensesList_; }
    bool licensesExpanded() const;
    // With a development server only; none otherwise.
    QWidget* developmentPanel() const { return developmentPanel_; }
    int dividerCount() const { return dividers_; }

    // What the processor-warning link does.
    void showProcessorWarning();

private:
    void build();
    QLayout* buildIdentity();
    QLayout* buildLinks();
    QLayout* buildProcessor();
    QWidget* buildCredits();
    QWidget* buildDevelopmentPanel();
    void addDivider();
    void openReviewPage();
    void tellLinkProblem(const QString& message);

    AboutPageSources sources_;
    QPointer<AppViewModel> viewModel_;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* version_ = nullptr;
    LinkButton* checkUpdates_ = nullptr;
    SettingSwitch* autoInstall_ = nullptr;
    SettingSwitch* beta_ = nullptr;
    LinkButton* reportBug_ = nullptr;
    LinkButton* review_ = nullptr;
    QLabel* linksStatus_ = nullptr;
    DiagnosticsSection* diagnostics_ = nullptr;
    QLabel* architecture_ = nullptr;
    QLabel* unsupported_ = nullptr;
    LinkButton* showWarning_ = nullptr;
    QPointer<QDialog> warningSheet_;
    QAbstractButton* licensesHeading_ = nullptr;
    QWidget* licensesList_ = nullptr;
    QWidget* developmentPanel_ = nullptr;
    int dividers_ = 0;
};
