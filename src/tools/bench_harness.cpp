#include "tools/bench_harness.h"

#include "core/console.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace BenchHarness {

std::optional<QString> requestedConfiguration(const QStringList& arguments) {
    const qsizetype index = arguments.indexOf(QStringLiteral("--bench"));
    if (index < 0 || index + 1 >= arguments.size()) return std::nullopt;
    const QString path = arguments.at(index + 1);
    if (path.startsWith(QStringLiteral("--"))) return std::nullopt;
    return path;
}

void runIfRequested() {
    const auto configuration = requestedConfiguration(QCoreApplication::arguments());
    if (!configuration) return;
    Console::printLine(QStringLiteral("[BENCH] Murmela benchmark, configuration: ") + *configuration);
    QTimer::singleShot(0, qApp, [path = *configuration] {
        // The benchmark runner over engines and fixtures joins this mode with
        // the engines; until then the mode says so and ends with a failure.
        if (!QFileInfo(path).isFile())
            std::fprintf(stderr, "[BENCH] Configuration not found: %s\n", qPrintable(path));
        else
            std::fprintf(stderr, "[BENCH] This build has no benchmark runner yet\n");
        QCoreApplication::exit(2);
    });
}

}  // namespace BenchHarness
