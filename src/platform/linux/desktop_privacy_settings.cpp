// The permissions still missing and the desktop settings programs that open
// the pages where they are granted.

#include "platform/permissions.h"
#include "platform/privacy_settings.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>

#include <vector>

namespace {

// One settings program with its page arguments. `kde` puts it in one of the two groups that
// privacySettingsCommand() tries one after the other.
struct Candidate {
    const char* program;
    const char* sound;          // the argument of its sound page
    const char* accessibility;  // of its accessibility page
    bool kde;
};

// Most fitting first within each desktop: a KDE session's own System
// Settings before the single-module shells.
const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> list{
        {"gnome-control-center", "sound", "universal-access", false},
        {"systemsettings", "kcm_pulseaudio", "kcm_access", true},
        {"kcmshell6", "kcm_pulseaudio", "kcm_access", true},
        {"kcmshell5", "kcm_pulseaudio", "kcm_access", true},
    };
    return list;
}

// The variable is a colon-separated list such as "ubuntu:GNOME", so each item is compared whole
// and without regard to case. Unset, it gives no match.
bool runningKde() {
    const QList<QByteArray> desktops = qgetenv("XDG_CURRENT_DESKTOP").split(':');
    for (const QByteArray& desktop : desktops)
        if (desktop.trimmed().compare("KDE", Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace

QStringList missingPermissions(bool microphone, bool accessibility) {
    QStringList names;
    if (!microphone) names << QStringLiteral("Microphone");
    if (!accessibility) names << QStringLiteral("Accessibilité");
    return names;
}

QStringList missingPermissions() {
    return missingPermissions(Permissions::microphoneAuthorized(), Permissions::accessibilityTrusted());
}

// Two rounds go over the same list, the first for programs of the running desktop's kind and the
// second for the others, so a desktop without its own settings program can still use a foreign
// one. None when no candidate is installed.
std::optional<DesktopSettingsCommand> privacySettingsCommand(PrivacyPane pane) {
    const bool kdeFirst = runningKde();
    for (int round = 0; round < 2; ++round) {
        // In a KDE session this is true in round 0 and false in round 1; elsewhere it is false
        // first, then true.
        const bool wantKde = (round == 0) == kdeFirst;
        for (const Candidate& candidate : candidates()) {
            if (candidate.kde != wantKde) continue;
            const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
            if (path.isEmpty()) continue;
            // Every pane other than the microphone, automation included, leads to the
            // accessibility page.
            const char* page = pane == PrivacyPane::microphone ? candidate.sound : candidate.accessibility;
            return DesktopSettingsCommand{path, {QString::fromLatin1(page)}};
        }
    }
    return std::nullopt;
}

// True means only that the program was started; it is not waited for, and whether it shows the
// page is not known here.
bool openPrivacySettings(PrivacyPane pane) {
    const std::optional<DesktopSettingsCommand> command = privacySettingsCommand(pane);
    if (!command) return false;
    return QProcess::startDetached(command->program, command->arguments);
}

bool openMicrophonePrivacySettings() { return openPrivacySettings(PrivacyPane::microphone); }

bool openAccessibilityPrivacySettings() { return openPrivacySettings(PrivacyPane::accessibility); }

bool openAutomationPrivacySettings() { return openPrivacySettings(PrivacyPane::automation); }
