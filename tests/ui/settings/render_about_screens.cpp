// Renders the About page offscreen into PNG files, for review (docs/screens/):
//
//   render_about_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "about-page": a supported processor, debug logging on (its hint shown) and
// the open-source list opened; "about-page-fr": the same in French;
// "about-page-unsupported": a processor the program is not built for, with
// the development panel of a development server and the line a clearing
// leaves; "about-page-export-refused": an export whose chosen folder cannot
// be written to, told with the way out. The facts are made up and the logs live in the temporary home;
// nothing of the machine's is read.

#include "base/debug_logger.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/kit/app_info.h"
#include "ui/screen_run.h"
#include "ui/settings/about_view.h"
#include "ui/settings/about_widgets.h"
#include "ui/settings/save_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>
#include <optional>

namespace {

AboutFacts madeUpFacts(bool supported, bool development) {
    AboutFacts facts;
    facts.versionDisplay = AppInfo::versionDisplay(QStringLiteral("0.1.0"), QStringLiteral("212"),
                                                   development ? std::optional(QStringLiteral("dev")) : std::nullopt);
    facts.architectureName = supported ? AppInfo::architectureName(QStringLiteral("x86_64"), QStringLiteral("x86_64"))
                                       : AppInfo::architectureName(QStringLiteral("arm64"), QStringLiteral("x86_64"));
    facts.supportedArchitecture = supported;
    facts.developmentServer = development;
    facts.licenses = AppInfo::openSourceLicenses();
    facts.reviewURL = AppInfo::reviewURL();
    return facts;
}

// Answers with a place inside a file, which no one can write to.
class RefusedPlace : public SavePanel {
public:
    std::optional<QString> runModal(const Request&, QWidget*) override {
        return QStringLiteral("/etc/hostname/Murmela-logs.zip");
    }
};

bool save(bool supported, bool development, bool expanded, bool cleared, DebugLogger& logger, double fontScale,
          const QString& path, bool refusedExport = false) {
    AboutPageSources sources;
    sources.facts = madeUpFacts(supported, development);
    sources.diagnostics.logger = &logger;
    sources.diagnostics.reveal = [](const QStringList&) {};
    sources.showReviewPrompt = [] {};
    sources.resetReviewState = [] {};
    if (refusedExport) sources.diagnostics.savePanel = std::make_shared<RefusedPlace>();
    AboutView page(nullptr, sources);
    if (expanded) page.licensesHeading()->click();
    if (refusedExport) {
        page.diagnostics()->exportButton()->click();
    }
    if (cleared) {
        page.diagnostics()->clearButton()->click();
        logger.flush();
    }
    fitScrollingPage(page, *page.scrollArea(), int(640 * std::max(1.0, fontScale)));
    return saveScreen(page, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_about_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    // The exported archives stay in the temporary home too.
    QDir().mkpath(home.path() + QStringLiteral("/tmp"));
    qputenv("TMPDIR", (home.path() + QStringLiteral("/tmp")).toLocal8Bit());
    QApplication app(argc, argv);
    useScreenLook(*run);
    DebugLogger logger(home.path() + QStringLiteral("/logs/Murmela"));
    bool ok = true;
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    ok &= save(true, false, true, false, logger, run->fontScale, run->file("about-page"));
    L10n::setLanguage(QStringLiteral("fr"));
    ok &= save(true, false, true, false, logger, run->fontScale, run->file("about-page-fr"));
    L10n::setLanguage(QStringLiteral("en"));
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), false);
    ok &= save(false, true, false, true, logger, run->fontScale, run->file("about-page-unsupported"));
    UserDefaults::standard().setBool(QStringLiteral("debugLoggingEnabled"), true);
    logger.log(QStringLiteral("a line to export"));
    ok &= save(true, false, false, false, logger, run->fontScale, run->file("about-page-export-refused"), true);
    return ok ? 0 : 1;
}
