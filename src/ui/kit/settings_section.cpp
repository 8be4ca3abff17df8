/*
 * Maps the settings pages to their stored numbers, title keys and symbol names, asks for the
 * settings window at a page, and repairs the width of its sidebar. The list in
 * `allSettingsSections` is the base: reading a stored number searches it, and the sidebar's list
 * is a filtered copy. A request for the window goes out twice, as a stored value and as a
 * notification, both carrying the same number.
 */
#include "ui/kit/settings_section.h"
#include "platform/settings_keys.h"

#include "core/l10n.h"
#include "core/notification_center.h"
#include "platform/user_defaults.h"

#include <QApplication>
#include <QSplitter>
#include <QTimer>
#include <QWidget>

int rawValue(SettingsSection section) { return static_cast<int>(section); }

// Searches the known pages instead of casting, so 7 or a stray number never becomes a page the
// switches below have no case for. The comparison is done in 64 bits, so a large number is not cut
// down to a valid one.
std::optional<SettingsSection> settingsSectionFromRawValue(qint64 raw) {
    for (SettingsSection section : allSettingsSections())
        if (rawValue(section) == raw) return section;
    return std::nullopt;
}

// Kept by hand beside the enum: a new page has to be added here too, or its stored number reads
// back as none and the sidebar leaves it out.
const QList<SettingsSection>& allSettingsSections() {
    static const QList<SettingsSection> sections = {
        SettingsSection::general,         SettingsSection::engine,   SettingsSection::translation,
        SettingsSection::history,         SettingsSection::personalization,
        SettingsSection::postProcessing,  SettingsSection::profiles, SettingsSection::permissions,
        SettingsSection::about,
    };
    return sections;
}

const QList<SettingsSection>& sidebarSettingsSections() {
    static const QList<SettingsSection> sections = [] {
        // A copy, so removing translation leaves the full list as it is.
        QList<SettingsSection> list = allSettingsSections();
        list.removeAll(SettingsSection::translation);
        return list;
    }();
    return sections;
}

QString titleKey(SettingsSection section) {
    switch (section) {
    case SettingsSection::general: return QStringLiteral("settings.section.general");
    case SettingsSection::engine: return QStringLiteral("settings.section.engine");
    case SettingsSection::translation: return QStringLiteral("settings.section.translation");
    case SettingsSection::history: return QStringLiteral("settings.section.history");
    case SettingsSection::personalization: return QStringLiteral("settings.section.personalization");
    // Two titles are their English words used as keys.
    case SettingsSection::postProcessing: return QStringLiteral("Post-processing");
    case SettingsSection::profiles: return QStringLiteral("Profiles");
    case SettingsSection::permissions: return QStringLiteral("settings.section.permissions");
    case SettingsSection::about: return QStringLiteral("settings.section.about");
    }
    // Reached only with a value outside the enum. There is no default case, so that a compiler can
    // warn when a new page lacks one.
    return {};
}

QString localizedTitle(SettingsSection section) { return L10n::string(titleKey(section)); }

QString symbolName(SettingsSection section) {
    switch (section) {
    case SettingsSection::general: return QStringLiteral("gearshape");
    case SettingsSection::engine: return QStringLiteral("cpu");
    case SettingsSection::translation: return QStringLiteral("translate");
    case SettingsSection::history: return QStringLiteral("clock");
    case SettingsSection::personalization: return QStringLiteral("paintbrush");
    case SettingsSection::postProcessing: return QStringLiteral("waveform.and.mic");
    case SettingsSection::profiles: return QStringLiteral("person.crop.rectangle.stack");
    case SettingsSection::permissions: return QStringLiteral("lock.shield");
    case SettingsSection::about: return QStringLiteral("info.circle");
    }
    return {};
}

void openSettingsWindow(SettingsSection section) {
    // Stored before posting, so the value is already in place when an observer of the notification
    // runs.
    UserDefaults::standard().setInteger(SettingsKeys::pendingInitialSettingsTab, rawValue(section));
    NotificationCenter::defaultCenter().post(QStringLiteral("openSettings"), {{QStringLiteral("tab"), rawValue(section)}});
}

namespace {

// The first splitter in the widget's tree, the widget itself first, then its
// children in order, depth first.
QSplitter* firstSplitter(QWidget* widget) {
    if (auto* splitter = qobject_cast<QSplitter*>(widget)) return splitter;
    for (QObject* child : widget->children()) {
        auto* childWidget = qobject_cast<QWidget*>(child);
        // Skips child dialogs, which are windows of their own: a splitter in one of them is not
        // the sidebar's.
        if (!childWidget || childWidget->isWindow()) continue;
        if (QSplitter* found = firstSplitter(childWidget)) return found;
    }
    return nullptr;
}

}  // namespace

void fixSettingsSidebarWidth() {
    QTimer::singleShot(0, qApp, [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->objectName().contains(QLatin1String("Settings"))) continue;
            QSplitter* splitter = firstSplitter(window);
            if (!splitter) continue;
            // The first matching window that has a splitter ends the search, whether or not its
            // sidebar needs repair; windows without one are passed over.
            if (splitter->count() == 0) return;
            const int width = splitter->widget(0)->width();
            if (width >= 150 && width <= 400) return;
            QList<int> sizes = splitter->sizes();
            int total = 0;
            for (int size : sizes) total += size;
            // The second pane takes what is left: 100 and 700 become 210 and 590. Further panes
            // get 0, and a total below 210 leaves the second at 0 rather than negative.
            sizes = {210, std::max(0, total - 210)};
            while (sizes.size() < splitter->count()) sizes.append(0);
            splitter->setSizes(sizes);
            return;
        }
    });
}
