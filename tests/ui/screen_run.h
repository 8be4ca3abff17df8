#pragma once

// What every screen renderer here starts with: its options
//
//   <tool> <folder> [--scale N] [--font-scale F]
//
// (--scale renders at that device pixel ratio, --font-scale with the
// application font that many times larger; the file names then carry both:
// "history-rows@2x-font1.5.png"), a temporary home of its own so that
// nothing of the real user's settings, history or models is read or
// written, the offscreen platform, and the look the screenshots share.

#include "core/l10n.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

struct ScreenRun {
    QString folder;
    double scale = 1.0;
    double fontScale = 1.0;

    // "@2x-font1.5", "" at the plain scale and font.
    QString suffix() const {
        QString text;
        if (scale != 1.0) text += QStringLiteral("@%1x").arg(scale);
        if (fontScale != 1.0) text += QStringLiteral("-font%1").arg(fontScale);
        return text;
    }
    // The file of a screenshot: "<folder>/<name><suffix>.png".
    QString file(const char* name) const {
        return folder + QLatin1Char('/') + QLatin1String(name) + suffix() + QStringLiteral(".png");
    }
};

// The options; none, after printing the usage or the option it does not know.
inline std::optional<ScreenRun> parseScreenRun(int argc, char** argv, const char* tool) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--scale N] [--font-scale F]\n", tool);
        return std::nullopt;
    }
    ScreenRun run;
    run.folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        const double value = QByteArray(argv[i + 1]).toDouble();
        if (option == "--scale" && value > 0) run.scale = value;
        else if (option == "--font-scale" && value > 0) run.fontScale = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return std::nullopt;
        }
    }
    return run;
}

// Before the QApplication: the process in `home` (HOME and the XDG folders)
// on the offscreen platform at the run's scale. False when `home` could not
// be made.
inline bool useScreenHome(const ScreenRun& run, const QTemporaryDir& home) {
    if (!home.isValid()) return false;
    if (run.scale != 1.0) qputenv("QT_SCALE_FACTOR", QByteArray::number(run.scale));
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
    // A screen of 1920 x 1200 at the run's scale, as a desktop's (the
    // offscreen platform's own is 800 x 800 pixels, which a window at 2x
    // would be shrunk to fit).
    const QString config = home.path() + QStringLiteral("/offscreen-screen.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QStringLiteral("{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": %1, "
                              "\"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}")
                   .arg(qRound(1920 * run.scale))
                   .arg(qRound(1200 * run.scale))
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", (QStringLiteral("offscreen:configfile=") + config).toLocal8Bit());
    return true;
}

// After the QApplication: DejaVu Sans at 10 points times the font scale,
// English, and the output folder made.
inline void useScreenLook(const ScreenRun& run) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10 * run.fontScale);
    QApplication::setFont(font);
    L10n::setLanguage(QStringLiteral("en"));
    QDir().mkpath(run.folder);
}

// Lets the event loop run for `ms` milliseconds (layouts, timers, fades).
inline void screenSettle(int ms = 50) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done`, for `ms` milliseconds at most.
inline bool screenWaitUntil(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; waited < ms && !done(); waited += 10) screenSettle(10);
    return done();
}

// Sized to its content, wrapped texts at their full height (the offscreen
// screen is too small for a sheet at a larger font and scale).
inline void fitToContent(QWidget& widget) {
    screenSettle();
    QLayout* layout = widget.layout();
    if (!layout) return;
    layout->activate();
    const int width = std::max(widget.sizeHint().width(), widget.minimumSizeHint().width());
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : widget.sizeHint().height();
    widget.resize(width, std::max(height, widget.minimumSizeHint().height()));
}

// A page that scrolls, `width` wide and as tall as its content, so that the
// screenshot shows all of it.
inline void fitScrollingPage(QWidget& page, QScrollArea& area, int width) {
    page.resize(width, 600);
    page.show();
    screenSettle();
    if (QWidget* content = area.widget(); content && content->layout()) {
        content->layout()->activate();
        const int height = content->layout()->hasHeightForWidth() ? content->layout()->totalHeightForWidth(width)
                                                                   : content->sizeHint().height();
        page.resize(width, height + 4);
        screenSettle();
    }
    // Taller until nothing is left to scroll to.
    for (int round = 0; round < 5 && area.verticalScrollBar()->maximum() > 0; ++round) {
        page.resize(width, page.height() + area.verticalScrollBar()->maximum());
        screenSettle();
    }
}

// The widget as drawn now into `path`, with a line saying so.
inline bool saveScreen(QWidget& widget, const QString& path) {
    screenSettle();
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}
