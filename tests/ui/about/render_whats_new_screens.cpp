// Renders the what's-new card offscreen into PNG files, for review
// (docs/screens/):
//
//   render_whats_new_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "whats-new-panel" in English, "whats-new-panel-fr" in French.

#include "core/l10n.h"
#include "ui/about/whats_new_panel.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QLayout>

namespace {

// The language is set before the view is built, so its texts are laid out and measured in that
// language.
bool save(const QString& language, const QString& path) {
    L10n::setLanguage(language);
    WhatsNewView view([] {}, [] {});
    view.ensurePolished();
    // A hint of 450 gives a card 450 wide, and one of 380 keeps 420. The height is asked for at
    // that final width, because wrapped text gets shorter as the card widens.
    const int width = std::max(420, view.minimumSizeHint().width());
    view.resize(width, std::max(460, view.layout()->totalHeightForWidth(width)));
    view.show();
    return saveScreen(view, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_whats_new_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = save(QStringLiteral("en"), run->file("whats-new-panel"));
    // The &= does not short-circuit, so the French card is still rendered when saving the English
    // one failed.
    ok &= save(QStringLiteral("fr"), run->file("whats-new-panel-fr"));
    return ok ? 0 : 1;
}
