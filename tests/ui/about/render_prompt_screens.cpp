// Renders the what's-new and review cards offscreen into PNG files, for
// review (docs/screens/):
//
//   render_prompt_screens <folder> [--scale 2] [--font-scale 1.5]
//
// "whats-new-panel" and "review-prompt" in English, with "-fr" in French.

#include "core/l10n.h"
#include "ui/panels/review_prompt_panel.h"
#include "ui/panels/whats_new_panel.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QLayout>

namespace {

// Lays a card out at its nominal size, or larger where the font needs it.
bool saveCard(QWidget& view, int width, int height, const QString& path) {
    view.ensurePolished();
    width = std::max(width, view.minimumSizeHint().width());
    view.resize(width, std::max(height, view.layout()->totalHeightForWidth(width)));
    view.show();
    return saveScreen(view, path);
}

bool save(const QString& language, const ScreenRun& run, const QString& suffix) {
    L10n::setLanguage(language);
    WhatsNewView whatsNew([] {}, [] {});
    bool ok = saveCard(whatsNew, 420, 460, run.file((QStringLiteral("whats-new-panel") + suffix).toUtf8().constData()));
    ReviewPromptView review([] {}, [] {}, [] {});
    ok &= saveCard(review, 400, 300, run.file((QStringLiteral("review-prompt") + suffix).toUtf8().constData()));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "render_prompt_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    bool ok = save(QStringLiteral("en"), *run, QString());
    ok &= save(QStringLiteral("fr"), *run, QStringLiteral("-fr"));
    return ok ? 0 : 1;
}
