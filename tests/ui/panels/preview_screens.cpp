// Renders the preview panel, as a real dictation brings it up, into PNG
// files for review (docs/screens/):
//
//   preview_screens <folder> [--scale N] [--font-scale F]
//
// preview-window.png (the preview of the styles drawn in the bar but the
// pulse badge), preview-window-banner.png (after a paste that failed),
// preview-window-banner-accessibility.png (after the desktop refused the
// paste keys) and pulse-preview.png (the pulse badge's dark preview), each
// the panel window over a plain backdrop, as a compositing desktop shows
// its translucency. It runs in a temporary home of its own; nothing of the
// real user's is touched.

#include "core/l10n.h"
#include "ui/panels/floating_panel_window.h"
#include "ui/panels/preview_scenes.h"
#include "ui/screen_run.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

namespace {

bool save(const ScreenRun& run, const char* name) {
    FloatingPanelWindow* window = PreviewWindowController::shared().panel();
    if (!window) {
        std::fprintf(stderr, "no panel for %s\n", name);
        return false;
    }
    screenSettle(300);
    const QPixmap grab = window->grab();
    const double scale = grab.devicePixelRatio();
    const int margin = 24;
    const QSizeF area(window->width() + 2 * margin, window->height() + 2 * margin);
    QImage image((area * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    {
        QPainter painter(&image);
        QLinearGradient backdrop(0, 0, 0, area.height());
        backdrop.setColorAt(0, QColor(0x5B, 0x6E, 0x80));
        backdrop.setColorAt(1, QColor(0x9A, 0xA8, 0xB4));
        painter.fillRect(QRectF(QPointF(0, 0), area), backdrop);
        painter.drawPixmap(QPointF(margin, margin), grab);
    }
    const QString path = run.file(name);
    const bool ok = image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ScreenRun> run = parseScreenRun(argc, argv, "preview_screens");
    if (!run) return 2;
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murmela-screens-XXXXXX"));
    if (!useScreenHome(*run, home)) return 2;
    QApplication app(argc, argv);
    useScreenLook(*run);
    FloatingPanelWindow::setCompositingForTests(true);
    // A user who translates into French.
    UserDefaults::standard().setString(QStringLiteral("targetLanguage"), QStringLiteral("fr"));

    using previewscene::Banner;
    struct Shot {
        const char* name;
        const char* style;
        Banner banner;
    };
    const Shot shots[] = {
        {"preview-window", "microBars", Banner::none},
        {"preview-window-banner", "microBars", Banner::pasteFailed},
        {"preview-window-banner-accessibility", "microBars", Banner::pasteKeysRefused},
        {"pulse-preview", "pulseBadge", Banner::none},
    };
    const QString spoken = QStringLiteral("so the meeting starts at nine tomorrow morning and we bring the minutes "
                                          "of the last one with us");
    bool ok = true;
    for (const Shot& shot : shots) {
        previewscene::Scene scene;
        QTemporaryDir folder;
        if (!scene.open(folder.path(), QString::fromLatin1(shot.style), spoken, shot.banner)) {
            std::fprintf(stderr, "the dictation did not reach the preview for %s\n", shot.name);
            ok = false;
            continue;
        }
        ok = save(*run, shot.name) && ok;
    }
    return ok ? 0 : 1;
}
