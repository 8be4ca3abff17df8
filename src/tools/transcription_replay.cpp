/*
 * Turns a folder of recordings into two reports by passing each file through the given engine.
 * runTranscriptionReplay reads the environment and, when a folder is named, awaits replayFolder,
 * which gathers one Entry per file in memory and writes both reports only after the last file. An
 * exception thrown while transcribing becomes that file's error entry and the loop goes on, so it
 * has no effect on the exit status. Entry::toJson and jsonValue turn the gathered values into
 * JSON.
 */
#include "tools/transcription_replay.h"

#include "core/async.h"
#include "engines/fluid_audio_engine.h"
#include "engines/transcription_engine.h"
#include "text/text_chars.h"
#include "tools/failure_text.h"
#include "tools/report_file.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// UTC in whole seconds; each call reads the clock anew.
QString reportTime() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate); }

void printToStandardOutput(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    // The flush makes each progress line appear at once even when standard output is a pipe or a
    // file, where it would otherwise wait in the buffer.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A diagnostics value as JSON; none for what JSON cannot hold (a number
// that is not finite, a value of another kind), which is left out.
std::optional<QJsonValue> jsonValue(const QVariant& value) {
    // Lists and maps call this function again for their items, so nested diagnostics keep their
    // structure.
    switch (value.typeId()) {
    case QMetaType::Bool: return QJsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong: return QJsonValue(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong number = value.toULongLong();
        // Up to 9223372036854775807 the number stays an exact integer. Above that it becomes a
        // double and may be rounded: 18446744073709551615 turns into 18446744073709551616.
        if (number <= qulonglong(std::numeric_limits<qint64>::max())) return QJsonValue(qint64(number));
        return QJsonValue(double(number));
    }
    case QMetaType::Float:
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number)) return std::nullopt;
        return QJsonValue(number);
    }
    case QMetaType::QString: return QJsonValue(value.toString());
    case QMetaType::QStringList: return QJsonValue(QJsonArray::fromStringList(value.toStringList()));
    case QMetaType::QVariantList: {
        QJsonArray array;
        // An item without a JSON form is dropped and the later ones move up: 1, NaN, 3 becomes 1,
        // 3.
        for (const QVariant& item : value.toList())
            if (const std::optional<QJsonValue> converted = jsonValue(item)) array.append(*converted);
        return QJsonValue(array);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        // A hash is converted to a map here, so one loop serves both kinds.
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (const std::optional<QJsonValue> converted = jsonValue(it.value())) object.insert(it.key(), *converted);
        return QJsonValue(object);
    }
    default: return std::nullopt;
    }
}

// The outcome of one file. `ok` decides which of the other fields count, and it starts as false,
// so an entry is a failure until a transcription has finished.
struct Entry {
    QString file;
    bool ok = false;
    QString text;                            // ok
    double elapsed = 0.0;                    // ok
    std::optional<QVariantMap> diagnostics;  // ok
    QString error;                           // error

    QJsonObject toJson() const {
        QJsonObject object{{QStringLiteral("file"), file},
                           {QStringLiteral("status"), ok ? QStringLiteral("ok") : QStringLiteral("error")}};
        if (ok) {
            object.insert(QStringLiteral("text"), text);
            object.insert(QStringLiteral("elapsed_s"), elapsed);
            // Without diagnostics the key is left out, while an empty map is still written as an
            // empty object.
            if (diagnostics)
                object.insert(QStringLiteral("engineDiagnostics"),
                              jsonValue(QVariant(*diagnostics)).value_or(QJsonObject()));
        } else {
            object.insert(QStringLiteral("error"), error);
        }
        return object;
    }
};

double secondsSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e9; }

}  // namespace

namespace TranscriptionReplay {

std::optional<QString> replayFolderFromEnvironment() {
    const QString value = qEnvironmentVariable("MURMELA_REPLAY");
    if (value.isEmpty()) return std::nullopt;
    QString path = value;
    // Only "~" alone and a leading "~/" are expanded. mid(1) keeps the slash, so "~/a" becomes the
    // home folder followed by "/a"; "~name/a" is taken as an ordinary relative path.
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    // An absolute path passes through absoluteFilePath unchanged; cleanPath then removes "." and
    // ".." parts and doubled slashes.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// The parameters are taken by value because the coroutine suspends: its frame keeps the engine,
// the folder and the printer alive until it ends.
QCoro::Task<int> replayFolder(std::shared_ptr<TranscriptionEngine> engine, QString folder, Printer print) {
    if (!print) print = printToStandardOutput;
    // Also true for a path that names a file. No report is written in this case.
    if (!QFileInfo(folder).isDir()) {
        print(QStringLiteral("[REPLAY] MURMELA_REPLAY folder does not exist: ") + folder);
        co_return 1;
    }
    const QStringList files = FluidAudioEngine::wavFiles(folder);
    // Both values go into one arg call, so a folder name containing "%1" is not itself filled in.
    print(QStringLiteral("[REPLAY] %1 .wav file(s) found in %2").arg(QString::number(files.size()), folder));
    // An empty folder counts as success, and no report is written for it.
    if (files.isEmpty()) {
        print(QStringLiteral("[REPLAY] Nothing to do, exiting."));
        co_return 0;
    }

    QElapsedTimer replayClock;
    replayClock.start();
    QList<Entry> entries;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString name = QFileInfo(files.at(i)).fileName();
        print(QStringLiteral("[REPLAY] (%1/%2) %3").arg(QString::number(i + 1), QString::number(files.size()), name));
        QElapsedTimer fileClock;
        fileClock.start();
        Entry entry;
        entry.file = name;
        // Carries the exception out of the handler, so that both outcomes are dealt with after the
        // try block.
        std::exception_ptr failure;
        try {
            QCoro::Task<TranscriptionResult> work = engine->transcribe(files.at(i));
            TranscriptionResult result = co_await work;
            // The time is taken before the diagnostics are fetched, so it covers the transcription
            // alone. `ok` is set last: an exception at any earlier step leaves it false.
            entry.elapsed = secondsSince(fileClock);
            entry.text = result.text;
            entry.ok = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (entry.ok) {
            // Asked for before the next file is started, and only after a successful
            // transcription.
            QCoro::Task<std::optional<QVariantMap>> taking = engine->takeDiagnostics();
            std::optional<QVariantMap> diagnostics = co_await taking;
            entry.diagnostics = std::move(diagnostics);
            // The console shows at most 80 characters, counted as graphemes so that a combined
            // character is not split; the reports keep the whole text.
            const QString shown = TextChars::graphemes(entry.text).mid(0, 80).join(QString());
            print(QStringLiteral("  \u2192 \"%1\" (%2)").arg(shown, QString::asprintf("%.2fs", entry.elapsed)));
        } else {
            entry.error = FailureText::of(failure);
            print(QStringLiteral("  \u2192 ERROR: ") + entry.error);
        }
        entries.append(std::move(entry));
    }
    // Taken before the reports are written, so their writing is not part of the total.
    const double total = secondsSince(replayClock);

    int status = 0;
    // Colons are not allowed in file names on every system, so 09:30:05 becomes 09-30-05. One
    // stamp serves both names, which keeps the pair together.
    const QString stamp = reportTime().replace(QLatin1Char(':'), QLatin1Char('-'));
    const QString jsonPath = QDir(folder).filePath(QStringLiteral("replay_") + stamp + QStringLiteral(".json"));
    const QString textPath = QDir(folder).filePath(QStringLiteral("replay_") + stamp + QStringLiteral(".txt"));

    QJsonArray results;
    for (const Entry& entry : entries) results.append(entry.toJson());
    const QJsonObject report{{QStringLiteral("count"), qint64(entries.size())},
                             {QStringLiteral("folder"), folder},
                             {QStringLiteral("results"), results},
                             {QStringLiteral("timestamp"), reportTime()},
                             {QStringLiteral("total_elapsed_s"), total}};
    // writeReportFile returns the reason for a failure and none on success. A failure here only
    // sets the status; the text report is still attempted.
    if (const std::optional<QString> failed =
            writeReportFile(jsonPath, QJsonDocument(report).toJson(QJsonDocument::Indented))) {
        print(QStringLiteral("[REPLAY] ERROR: the JSON report %1 cannot be written: %2").arg(jsonPath, *failed));
        status = 1;
    } else {
        print(QStringLiteral("[REPLAY] JSON \u2192 ") + jsonPath);
    }

    QString text = QStringLiteral("# Murmela replay \u2014 ") + reportTime() + QLatin1Char('\n');
    text += QStringLiteral("Folder: ") + folder + QLatin1Char('\n');
    text += QStringLiteral("Files: ") + QString::number(entries.size()) + QLatin1Char('\n');
    text += QStringLiteral("Total elapsed: ") + QString::asprintf("%.1fs", total) + QStringLiteral("\n\n");
    for (const Entry& entry : entries) {
        text += QStringLiteral("## ") + entry.file + QLatin1Char('\n');
        // The prefix belongs to the error branch alone: the conditional chooses between the
        // transcript and "ERROR: " joined with the reason.
        text += (entry.ok ? entry.text : QStringLiteral("ERROR: ") + entry.error) + QStringLiteral("\n\n");
    }
    if (const std::optional<QString> failed = writeReportFile(textPath, text.toUtf8())) {
        print(QStringLiteral("[REPLAY] ERROR: the text report %1 cannot be written: %2").arg(textPath, *failed));
        status = 1;
    } else {
        print(QStringLiteral("[REPLAY] TXT  \u2192 ") + textPath);
    }

    print(QStringLiteral("[REPLAY] Done in %1. Exiting.").arg(QString::asprintf("%.1fs", total)));
    co_return status;
}

QCoro::Task<> runTranscriptionReplay(std::shared_ptr<TranscriptionEngine> engine,
                                     std::function<void(int status)> exit) {
    const std::optional<QString> folder = replayFolderFromEnvironment();
    // An ordinary start of the program ends here, before the engine is used.
    if (!folder) co_return;
    QCoro::Task<int> replay = replayFolder(std::move(engine), *folder);
    const int status = co_await replay;
    if (exit) {
        exit(status);
        co_return;
    }
    // This only asks the event loop to stop and then returns, so the coroutine has to be held back
    // below.
    QCoreApplication::exit(status);
    // The process ends when the event loop returns: whatever awaited this
    // hook (the engine initialisation and its callers) never goes on.
    auto never = std::make_unique<async::Event>();
    // The event is known only to this coroutine and nothing sets it, so the wait has nothing to
    // wake it.
    QCoro::Task<bool> endless = async::anyOf({never.get()}, std::chrono::milliseconds(-1));
    co_await endless;
}

}  // namespace TranscriptionReplay
