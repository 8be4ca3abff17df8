// The rewrite replay's run: its settings, its fixtures (a text file, or a
// folder of recordings), the rewrites and the controller's hook.

#include "tools/rewrite_replay.h"
#include "platform/settings_keys.h"

#include "core/async.h"
#include "core/murmela_error.h"
#include "engines/transcription_engine.h"
#include "llm/mlx_llm_engine.h"
#include "llm/text_processing_service.h"
#include "platform/user_defaults.h"
#include "profiles/tones_registry.h"
#include "text/text_chars.h"
#include "tools/transcription_replay.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

const QString kTag = QStringLiteral("[REWRITE-REPLAY] ");
const QString kLocalModel = QStringLiteral("mlxGemma4");
const QString kSystemModel = QStringLiteral("appleIntelligence");

// Flushes after each line, because output to a pipe or a file is otherwise held back in a buffer
// and a long replay would show nothing for minutes.
void printToStandardOutput(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

double secondsSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e9; }

// Empty when nothing was stored; the comparison in rewritesOnSystemModel() is then false, which
// selects the local model.
std::optional<QString> storedRewriteEngine() {
    return UserDefaults::standard().stringForKey(SettingsKeys::selectedRewriteEngine);
}

// The service rewrites on the system model only when it is chosen by name;
// any other choice, none included, is the local Gemma model.
bool rewritesOnSystemModel() { return storedRewriteEngine() == kSystemModel; }

// Spaces (every Unicode space separator) and tabs, not line breaks.
bool isSpaceOrTab(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// Moves both ends inwards. Text made only of blanks ends with start equal to end and gives an
// empty string, which the callers test for.
QString trimmedSpacesAndTabs(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isSpaceOrTab(text.at(start))) ++start;
    while (end > start && isSpaceOrTab(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

// Ascending by name, code point by code point (upper-case ASCII before lower case).
void sortByName(QFileInfoList& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        // Compares whole code points, since a comparison of UTF-16 units would put characters
        // beyond U+FFFF before those from U+E000 to U+FFFF. "B.wav" comes before "a.wav".
        const QList<uint> left = a.fileName().toUcs4();
        const QList<uint> right = b.fileName().toUcs4();
        return std::lexicographical_compare(left.cbegin(), left.cend(), right.cbegin(), right.cend());
    });
}

// Includes hidden and system entries as well as subfolders, in no particular order; a caller that
// depends on the order must sort.
QFileInfoList directEntries(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Unsorted);
}

// Expands only "~" and "~/...": for "~/rec", mid(1) keeps "/rec" and the home folder goes in
// front. "~name/rec" is taken as a path relative to the current folder.
QString expandedPath(const QString& value) {
    QString path = value;
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    // cleanPath also drops a trailing slash. resolveSource() needs that, as QFileInfo::fileName()
    // is empty for "/a/rec/" but "rec" for "/a/rec".
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// What resolveSource() found. The fixtures may still be cut to the limit by replay() before they
// are rewritten and reported.
struct Source {
    QStringList fixtures;
    QString label;   // "fixtures.txt", "audio folder recordings"
    QString base;    // the report names' start
    QString folder;  // where the reports go
};

// The single run: one fixture in one tone, on the service a dictation uses.
QCoro::Task<RewriteReplayRunner::OneRun> rewriteOnce(QString fixture, RewriteTone tone) {
    // The clock covers the whole service call, waiting included, and is read before the outcome is
    // looked at, so a failed run reports its time too.
    QElapsedTimer clock;
    clock.start();
    // Read again for each run. A bad value would silently count as unset here, which is why
    // replay() checks it beforehand.
    const std::optional<QString> language = RewriteReplayRunner::languageFromEnvironment();
    RewriteReplayRunner::OneRun run;
    std::exception_ptr failure;
    try {
        QCoro::Task<TextProcessingService::ProcessingResult> rewriting =
            TextProcessingService::shared().rewrite(fixture, tone, language, std::nullopt, std::nullopt);
        const TextProcessingService::ProcessingResult result = co_await rewriting;
        run.output = result.processedText;
    } catch (...) {
        // Kept and turned into a result below, so that one failed rewrite doesn't end the whole
        // replay.
        failure = std::current_exception();
    }
    run.elapsed = secondsSince(clock);
    if (failure) {
        // A failed run still fills every field: the message stands in the output, and expansion is
        // 0.0 since there is no rewritten text to measure.
        run.output = QStringLiteral("ERROR: ") + describeFailure(failure);
        run.rejected = true;
        run.expansion = 0.0;
        run.failed = true;
        co_return run;
    }
    // An output that equals its fixture, outer whitespace aside, counts as rejected: "Hello. " for
    // "Hello." is a rejection, "Hello!" is not.
    run.rejected =
        TextChars::trimmedWhitespaceAndNewlines(run.output) == TextChars::trimmedWhitespaceAndNewlines(fixture);
    // Expansion is output words over fixture words: 10 words rewritten to 15 give 1.5. Fixtures
    // under 3 words get a fixed 1.0, because one added word would swing the ratio widely; this
    // also keeps a zero out of the divisor.
    const qsizetype fixtureWords = TextProcessingService::words(fixture).size();
    run.expansion =
        fixtureWords >= 3 ? double(TextProcessingService::words(run.output).size()) / double(fixtureWords) : 1.0;
    co_return run;
}

}  // namespace

namespace RewriteReplayRunner {

// ---- Settings ----------------------------------------------------------------

std::optional<QString> replayURL() {
    // An empty variable counts as unset, and without a value replay() and run() do nothing.
    const QString value = qEnvironmentVariable("MURMELA_REWRITE_REPLAY");
    if (value.isEmpty()) return std::nullopt;
    return expandedPath(value);
}

// Unset and "nothing usable" differ: unset gives nullopt and so all built-in tones, while a value
// such as "," gives an empty list, with which the replay stops for lack of tones. " a, ,b" gives
// "a" and "b".
std::optional<QStringList> toneIdsFromEnvironment() {
    const QString value = qEnvironmentVariable("MURMELA_REWRITE_REPLAY_TONES");
    if (value.isEmpty()) return std::nullopt;
    QStringList ids;
    for (const QString& piece : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString id = trimmedSpacesAndTabs(piece);
        if (!id.isEmpty()) ids << id;
    }
    return ids;
}

// Returns nullopt both for an unset variable and for a bad one; only the text put into `problem`
// tells them apart. `problem` may be null and is left untouched when the value is fine.
std::optional<qint64> limitFromEnvironment(QString* problem) {
    const QString value = qEnvironmentVariable("MURMELA_REWRITE_REPLAY_LIMIT");
    if (value.isEmpty()) return std::nullopt;
    // The pattern admits nothing but an optional sign and ASCII digits, so " 5" and "5k" are
    // refused before the conversion.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    // "+5" gives 5. "0" and "-3" convert but fail the test above zero, and a number too large for
    // 64 bits leaves `ok` false, so all three end in the message.
    const qint64 limit = decimal.match(value).hasMatch() ? value.toLongLong(&ok) : 0;
    if (ok && limit > 0) return limit;
    if (problem)
        *problem = QStringLiteral("MURMELA_REWRITE_REPLAY_LIMIT must be a whole number above 0 (the number of "
                                  "fixtures to rewrite), not \"%1\"; unset it to rewrite them all")
                       .arg(value);
    return std::nullopt;
}

// Returns the value exactly as typed, without normalising case or separator. As with the limit,
// nullopt means unset or bad, and `problem` tells which.
std::optional<QString> languageFromEnvironment(QString* problem) {
    const QString value = qEnvironmentVariable("MURMELA_REWRITE_REPLAY_LANG");
    if (value.isEmpty()) return std::nullopt;
    // "auto", or a code the locale database knows ("fr", "en-GB", "pt_BR").
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})*$"));
    // QLocale falls back to the C locale for a code it doesn't know, hence the comparison. The
    // shape is checked first, as QLocale alone could accept the start of a malformed value.
    const bool known = value == QLatin1String("auto") ||
                       (shape.match(value).hasMatch() && QLocale(value).language() != QLocale::C);
    if (known) return value;
    if (problem)
        *problem = QStringLiteral("MURMELA_REWRITE_REPLAY_LANG is not a language code: \"%1\"; use one such as "
                                  "en, fr or auto, or unset it to keep each fixture's own language")
                       .arg(value);
    return std::nullopt;
}

// Describes the state at the moment of the call, so replay() asks only after the model load was
// tried: a local model that failed to load then shows as pending. replay() compares one of these
// strings literally, so a renamed label must be changed there too.
QString engineLabel() {
    if (rewritesOnSystemModel())
        return TextProcessingService::availability().isAvailable() ? QStringLiteral("apple_intelligence")
                                                                    : QStringLiteral("apple_intelligence_unavailable");
    return MLXLLMEngine::shared().loadState().kind == MLXLLMEngine::LoadState::Kind::loaded
               ? QStringLiteral("mlx_gemma4")
               : QStringLiteral("mlx_gemma4_pending");
}

// ---- Fixtures ------------------------------------------------------------------

QStringList parseFixtures(const QString& text) {
    QStringList fixtures;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // A file written with carriage returns ends its lines with one too.
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        // Trimmed before the "#" test, so an indented comment line is dropped as well. Lines that
        // remain keep their order, and repeated ones stay repeated.
        const QString trimmed = trimmedSpacesAndTabs(line);
        if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#'))) fixtures << trimmed;
    }
    return fixtures;
}

// Maps a recording's file name to its text, from the most recently modified transcription report.
// Any trouble, be it no report, an unreadable file or an unexpected shape, gives an empty map, and
// the caller then transcribes everything.
QMap<QString, QString> loadLatestReplayTranscripts(const QString& folder) {
    QFileInfoList candidates;
    for (const QFileInfo& entry : directEntries(folder)) {
        const QString name = entry.fileName();
        // The rewrite replay's own reports ("<base>_rewrite_replay_<stamp>.json")
        // hold no transcripts, also where the base is "replay".
        if (name.startsWith(QLatin1String("replay_")) && entry.suffix().toLower() == QLatin1String("json") &&
            !name.contains(QLatin1String("_rewrite_replay_")))
            candidates << entry;
    }
    if (candidates.isEmpty()) return {};
    // Newest first, with entries lacking a valid time at the end. Two invalid times compare as
    // equal, which keeps this the strict ordering that the sort requires.
    std::stable_sort(candidates.begin(), candidates.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime left = a.lastModified(), right = b.lastModified();
        if (!right.isValid()) return left.isValid();
        return left.isValid() && left > right;
    });
    // Only the newest report is tried; when it cannot be used, older ones are not consulted.
    QFile file(candidates.first().filePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // object() on a document that isn't an object yields an empty one, so this lookup is harmless
    // before the check that follows.
    const QJsonValue results = document.object().value(QStringLiteral("results"));
    if (!document.isObject() || !results.isArray()) return {};
    QMap<QString, QString> transcripts;
    for (const QJsonValue& element : results.toArray()) {
        const QJsonObject entry = element.toObject();
        const QJsonValue name = entry.value(QStringLiteral("file"));
        const QJsonValue text = entry.value(QStringLiteral("text"));
        // Entries without both strings are skipped. If a file name occurs twice, the later text
        // replaces the earlier.
        if (name.isString() && text.isString()) transcripts.insert(name.toString(), text.toString());
    }
    return transcripts;
}

// Gives one fixture per recording that has text, in file name order. The engine is used without a
// null check, so the caller must supply one; resolveSource() refuses folder mode otherwise.
QCoro::Task<QStringList> fixturesFromAudioFolder(QString folder, std::shared_ptr<TranscriptionEngine> engine,
                                                 Printer print) {
    if (!print) print = printToStandardOutput;
    QFileInfoList recordings;
    for (const QFileInfo& entry : directEntries(folder))
        if (entry.suffix().toLower() == QLatin1String("wav")) recordings << entry;
    const QMap<QString, QString> cached = loadLatestReplayTranscripts(folder);
    // The folder listing is unsorted. The sort fixes the fixture numbers and decides which
    // fixtures a limit keeps.
    sortByName(recordings);
    if (recordings.isEmpty()) {
        print(kTag + QStringLiteral("no .wav files found in ") + folder);
        co_return QStringList();
    }
    QStringList fixtures;
    int reused = 0;
    for (qsizetype i = 0; i < recordings.size(); ++i) {
        const QString name = recordings[i].fileName();
        // A recording missing from the map gives an empty string, just like one whose stored text
        // is empty, so both are transcribed now.
        const QString known = cached.value(name);
        if (!known.isEmpty()) {
            fixtures << known;
            ++reused;
            continue;
        }
        // The file name is filled in last; a "%1" within it would otherwise be replaced by a later
        // arg().
        print(kTag + QStringLiteral("transcribing (%1/%2) %3\u2026").arg(i + 1).arg(recordings.size()).arg(name));
        std::exception_ptr failure;
        QString text;
        try {
            QCoro::Task<TranscriptionResult> work = engine->transcribe(recordings[i].filePath());
            const TranscriptionResult result = co_await work;
            text = TextChars::trimmedWhitespaceAndNewlines(result.text);
        } catch (...) {
            failure = std::current_exception();
        }
        // A recording that fails is reported and left out, and the rest go on.
        if (failure) {
            print(kTag + QStringLiteral("  transcription failed: ") + describeFailure(failure) +
                  QStringLiteral(" \u2014 skipping"));
            continue;
        }
        // A recording without speech text adds no fixture, so there can be fewer fixtures than
        // recordings and their numbers need not match.
        if (!text.isEmpty()) fixtures << text;
    }
    if (reused > 0)
        print(kTag + QStringLiteral("reused %1 cached transcription(s) from latest replay_*.json").arg(reused));
    co_return fixtures;
}

// ---- The run -------------------------------------------------------------------

namespace {

// The fixtures of a text file; none when it cannot be read (printed).
std::optional<Source> sourceFromFile(const QString& path, const QFileInfo& info, const Printer& print) {
    QFile file(path);
    std::optional<QString> text;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // Stateless makes a character cut off at the end of the file an error, where a stateful
        // decoder would wait for more bytes.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // decode() returns a lazy object and the conversion happens on assignment to a QString.
        // With `auto` here, hasError() below would be asked before anything was decoded.
        QString decoded = decoder.decode(bytes);
        // readAll() returns what it got even when reading broke off, so the file's error state is
        // checked too; a partial list is never replayed.
        if (file.error() == QFile::NoError && !decoder.hasError()) text = std::move(decoded);
    }
    if (!text) {
        print(kTag + QStringLiteral("cannot read fixtures file: ") + path);
        return std::nullopt;
    }
    Source source;
    source.label = info.fileName();
    // Drops only the last suffix: "calls.en.txt" gives reports that start with "calls.en".
    source.base = info.completeBaseName();
    source.folder = info.absolutePath();
    source.fixtures = parseFixtures(*text);
    return source;
}

// The fixtures the path names: a folder's recordings transcribed, or a text
// file's lines. None when there are none to replay (the reason printed).
QCoro::Task<std::optional<Source>> resolveSource(QString path, std::shared_ptr<TranscriptionEngine> transcriptionEngine,
                                                 Printer print) {
    const QFileInfo info(path);
    std::optional<Source> source;
    if (!info.exists()) {
        print(kTag + QStringLiteral("path does not exist: ") + path);
        co_return std::nullopt;
    }
    if (info.isDir()) {
        // Only a folder needs an engine; a text file is replayed without one.
        if (!transcriptionEngine) {
            print(kTag + QStringLiteral("folder mode requires a transcription engine; none was provided"));
            co_return std::nullopt;
        }
        source.emplace();
        source->label = QStringLiteral("audio folder ") + info.fileName();
        source->base = info.fileName();
        source->folder = path;
        QCoro::Task<QStringList> transcribing = fixturesFromAudioFolder(path, transcriptionEngine, print);
        source->fixtures = co_await transcribing;
    } else {
        source = sourceFromFile(path, info, print);
        if (!source) co_return std::nullopt;
    }
    // Covers both kinds of source: a file with only blank and comment lines, and a folder where no
    // recording gave text.
    if (source->fixtures.isEmpty()) {
        print(kTag + QStringLiteral("no fixtures resolved from ") + source->label);
        co_return std::nullopt;
    }
    co_return source;
}

// The tones: built-in ones only, in the order asked for (the unknown ids
// printed), else all of them.
QList<RewriteTone> chosenTones(const Printer& print) {
    QList<RewriteTone> builtIns;
    for (const RewriteTone& tone : TonesRegistry::shared().tones())
        if (tone.isBuiltIn) builtIns << tone;
    // An id given twice is matched twice, so that tone runs twice for each fixture.
    const std::optional<QStringList> requested = toneIdsFromEnvironment();
    if (!requested) return builtIns;
    QList<RewriteTone> tones;
    QSet<QString> found;
    for (const QString& id : *requested) {
        const auto match =
            std::find_if(builtIns.cbegin(), builtIns.cend(), [&id](const RewriteTone& t) { return t.id == id; });
        if (match == builtIns.cend()) continue;
        tones << *match;
        found.insert(id);
    }
    // Fewer tones than ids means that at least one id matched nothing. Each such id is listed
    // once, sorted; the known ones still run, and replay() stops only when none is left.
    if (tones.size() < requested->size()) {
        QStringList unknown;
        for (const QString& id : *requested)
            if (!found.contains(id) && !unknown.contains(id)) unknown << id;
        std::sort(unknown.begin(), unknown.end());
        if (!unknown.isEmpty()) print(kTag + QStringLiteral("unknown tone ids: ") + unknown.join(QStringLiteral(", ")));
    }
    return tones;
}

// The local model, when the rewrites will run on it. A load that fails is
// printed and the replay goes on: its rewrites then keep their fixtures.
QCoro::Task<> loadLocalModelIfUsed(Printer print) {
    if (rewritesOnSystemModel() || MLXLLMEngine::shared().loadState().kind == MLXLLMEngine::LoadState::Kind::loaded)
        co_return;
    print(kTag + QStringLiteral("loading MLX Gemma 4 model\u2026"));
    std::exception_ptr failure;
    try {
        QCoro::Task<> loading = MLXLLMEngine::shared().load();
        co_await loading;
    } catch (...) {
        // Nothing is thrown to the caller, so replay() goes on to engineLabel(), which reads the
        // load state left behind.
        failure = std::current_exception();
    }
    if (failure) {
        print(kTag + QStringLiteral("MLX load failed: ") + describeFailure(failure));
        print(kTag + QStringLiteral("continuing without the local model: every rewrite keeps its fixture as it "
                                    "is (download the Gemma model in Settings, then replay again)"));
    } else {
        print(kTag + QStringLiteral("MLX model loaded"));
    }
}

// Every fixture in every tone, one at a time, a line printed for each run.
QCoro::Task<QList<ReplayResult>> rewriteAll(QStringList fixtures, QList<RewriteTone> tones, Printer print) {
    // Ordered by fixture and then by tone: 3 fixtures in 4 tones give 12 results, the first four
    // for fixture 0. Each rewrite is awaited before the next begins, so their timings don't
    // overlap.
    QList<ReplayResult> results;
    results.reserve(fixtures.size() * tones.size());
    for (qsizetype i = 0; i < fixtures.size(); ++i) {
        // The list is a by-value parameter and so lives in the coroutine's frame; the reference
        // stays valid across the awaits as long as the list isn't changed.
        const QString& fixture = fixtures[i];
        // Cuts after 60 graphemes, not 60 code units, so that an emoji or an accented letter isn't
        // split. The fixture text goes in last, which leaves any "%1" in it alone.
        print(kTag + QStringLiteral("(%1/%2) \"%3\u2026\"")
                         .arg(i + 1)
                         .arg(fixtures.size())
                         .arg(TextChars::graphemes(fixture).mid(0, 60).join(QString())));
        for (const RewriteTone& tone : tones) {
            QCoro::Task<OneRun> rewriting = rewriteOnce(fixture, tone);
            const OneRun run = co_await rewriting;
            const QStringList labels = flags(fixture, tone.id, run);
            // Pads the id to 14 characters and cuts longer ones, so the columns line up. A run
            // without flags gets the check mark.
            print(QStringLiteral("  [") + tone.id.leftJustified(14, QLatin1Char(' '), true) + QStringLiteral("] ") +
                  (labels.isEmpty() ? QStringLiteral("\u2705") : labels.join(QLatin1Char(' '))) + QLatin1Char(' ') +
                  QString::asprintf("%.2fs", run.elapsed) + QStringLiteral(" exp=") +
                  QString::asprintf("%.2f", run.expansion));
            // Stores the index from 0, although the progress line above counts from 1.
            results.append(ReplayResult{int(i), fixture, tone.id, run.output, run.rejected, run.expansion,
                                        run.elapsed, labels});
        }
    }
    co_return results;
}

// The JSON and Markdown reports beside the fixtures, and the closing lines.
// The status: 0 when both were written, else 1.
int writeReports(const QList<ReplayResult>& results, const Source& source, const QList<RewriteTone>& tones,
                 const QString& engine, double total, const Printer& print) {
    QStringList toneIds;
    for (const RewriteTone& tone : tones) toneIds << tone.id;
    // Colons are not allowed in Windows file names, so 03:04:05Z becomes 03-04-05Z. The stamp is
    // in UTC and counts whole seconds.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).replace(QLatin1Char(':'), QLatin1Char('-'));
    // loadLatestReplayTranscripts() recognises these reports by the "_rewrite_replay_" part and
    // passes over them, so the two places must change together.
    const QString name = source.base + QStringLiteral("_rewrite_replay_") + stamp;
    const QString jsonPath = QDir(source.folder).filePath(name + QStringLiteral(".json"));
    const QString markdownPath = QDir(source.folder).filePath(name + QStringLiteral(".md"));
    const std::optional<QString> jsonFailure =
        writeJSONReport(results, source.fixtures, toneIds, engine, jsonPath, total);
    // Tried even if the JSON report failed, so one of the two may still be left to read.
    const std::optional<QString> markdownFailure =
        writeMarkdownReport(results, source.fixtures, toneIds, engine, source.label, total, markdownPath);
    const SummaryCounts counts = summaryCounts(results);

    print(kTag + QStringLiteral("done in %1 \u2014 \u2705 %2 \u00B7 \u26A0\uFE0F %3 \u00B7 \u274C %4")
                     .arg(QString::asprintf("%.1fs", total))
                     .arg(counts.ok)
                     .arg(counts.warned)
                     .arg(counts.rejected));
    // A report that cannot be written is printed and makes the status 1, but the summary above is
    // shown in either case.
    if (jsonFailure)
        print(kTag + QStringLiteral("ERROR: the JSON report %1 cannot be written: %2").arg(jsonPath, *jsonFailure));
    else
        print(kTag + QStringLiteral("JSON \u2192 ") + jsonPath);
    if (markdownFailure)
        print(kTag + QStringLiteral("ERROR: the Markdown report %1 cannot be written: %2").arg(markdownPath, *markdownFailure));
    else
        print(kTag + QStringLiteral("MD   \u2192 ") + markdownPath);
    return (jsonFailure || markdownFailure) ? 1 : 0;
}

}  // namespace

// Returns the exit status: 0 when no replay was asked for or both reports were written, 1 when it
// stopped early or a report failed. Rewrites that fail or are rejected don't change the status.
QCoro::Task<int> replay(std::shared_ptr<TranscriptionEngine> transcriptionEngine, Printer print) {
    const std::optional<QString> path = replayURL();
    if (!path) co_return 0;
    if (!print) print = printToStandardOutput;

    // Settings first: a bad one stops the replay before any long work.
    QString problem;
    // Called for `problem` alone; the value itself is read again where it is used. The language is
    // checked only if the limit was fine, so one message is printed at a time.
    limitFromEnvironment(&problem);
    if (problem.isEmpty()) languageFromEnvironment(&problem);
    if (!problem.isEmpty()) {
        print(kTag + problem);
        co_return 1;
    }

    QCoro::Task<std::optional<Source>> resolving = resolveSource(*path, transcriptionEngine, print);
    std::optional<Source> source = co_await resolving;
    if (!source) co_return 1;
    // Tones are settled before the model is loaded, so a list with no known id doesn't cost a
    // load.
    const QList<RewriteTone> tones = chosenTones(print);
    if (tones.isEmpty()) {
        print(kTag + QStringLiteral("no tones to test"));
        co_return 1;
    }
    QCoro::Task<> loading = loadLocalModelIfUsed(print);
    co_await loading;

    // Taken after the load attempt, since the label depends on whether the local model is loaded.
    const QString engine = engineLabel();
    // Only a notice: the run continues, and its reports then record the failures.
    if (engine == QLatin1String("apple_intelligence_unavailable"))
        print(kTag + QStringLiteral("the system language model cannot rewrite here: ") +
              TextProcessingService::unavailabilityMessage().value_or(QString()) +
              QStringLiteral(" Every rewrite fails; choose the local Gemma model as the rewrite engine to measure it."));
    // The limit applies to resolved fixtures, so a folder is transcribed in full even with a small
    // limit. With 20 fixtures a limit of 5 keeps the first 5, while 20 or more changes nothing and
    // prints nothing. Being below the list's size, the value fits the cast.
    if (const std::optional<qint64> limit = limitFromEnvironment(); limit && *limit < source->fixtures.size()) {
        print(kTag + QStringLiteral("limiting to first %1 of %2 fixtures").arg(*limit).arg(source->fixtures.size()));
        source->fixtures = source->fixtures.mid(0, qsizetype(*limit));
    }
    print(kTag + QStringLiteral("source=%1 fixtures=%2 tones=%3 engine=%4")
                     .arg(source->label)
                     .arg(source->fixtures.size())
                     .arg(tones.size())
                     .arg(engine));

    // Started after transcription and model loading, so the reported total covers the rewrites
    // only.
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<QList<ReplayResult>> rewriting = rewriteAll(source->fixtures, tones, print);
    const QList<ReplayResult> results = co_await rewriting;
    // The elapsed time is an argument, so it is taken before writeReports() begins and leaves out
    // the writing of the reports.
    co_return writeReports(results, *source, tones, engine, secondsSince(clock), print);
}

namespace {

// With a callback, hands it the status and returns normally. Without one, asks the application to
// quit and then never completes, so a caller must not count on code after its await.
QCoro::Task<> endWith(int status, std::function<void(int)> exit) {
    if (exit) {
        exit(status);
        co_return;
    }
    // This only asks the event loop to stop and returns at once, which is why the wait below is
    // needed.
    QCoreApplication::exit(status);
    // The process ends when the event loop returns: whatever awaited this
    // hook (the engine initialisation and its callers) never goes on.
    auto never = std::make_unique<async::Event>();
    // The event belongs to this frame and nothing sets it, so the wait has no end.
    QCoro::Task<bool> endless = async::anyOf({never.get()}, std::chrono::milliseconds(-1));
    co_await endless;
}

}  // namespace

// Returns at once when no replay is set, which lets an ordinary start go through this hook
// unchanged. Otherwise it passes the status of replay() to endWith().
QCoro::Task<> run(std::shared_ptr<TranscriptionEngine> transcriptionEngine, std::function<void(int status)> exit) {
    if (!replayURL()) co_return;
    QCoro::Task<int> replaying = replay(std::move(transcriptionEngine));
    const int status = co_await replaying;
    QCoro::Task<> ending = endWith(status, std::move(exit));
    co_await ending;
}

}  // namespace RewriteReplayRunner

// Runs at most one replay. With an engine and a transcription replay folder set, that one runs and
// the rewrite replay is skipped, even if its variable is set too. Without an engine the rewrite
// replay gets its turn, as it can work from a text file.
QCoro::Task<> runReplaysAfterEngineLoad(std::shared_ptr<TranscriptionEngine> engine, std::function<void(int status)> exit) {
    if (engine && TranscriptionReplay::replayFolderFromEnvironment()) {
        QCoro::Task<> replaying = TranscriptionReplay::runTranscriptionReplay(std::move(engine), std::move(exit));
        co_await replaying;
        co_return;
    }
    QCoro::Task<> rewriting = RewriteReplayRunner::run(std::move(engine), std::move(exit));
    co_await rewriting;
}
