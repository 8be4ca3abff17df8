// The rewrite replay's checks of one run and its two reports.

#include "tools/rewrite_replay.h"

#include "tools/report_file.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace RewriteReplayRunner {

// ---- Checks ----------------------------------------------------------------

const QStringList& slangWords() {
    // Built on the first call and kept for the rest of the process, so the returned reference
    // stays valid. Entries must be lower case, because the callers here lower-case the text and
    // the match itself is case-sensitive. A phrase that contains another entry, such as "yo bro"
    // beside "bro", changes no label, since flags() only asks whether some entry occurs.
    static const QStringList words = {
        QStringLiteral("wesh"),    QStringLiteral("mon frère"), QStringLiteral("frère"),        QStringLiteral("bro"),
        QStringLiteral("yo bro"),  QStringLiteral("du coup"),   QStringLiteral("genre"),        QStringLiteral("tu vois"),
        QStringLiteral("t'sais"),  QStringLiteral("tu sais quoi"), QStringLiteral("ouais"),     QStringLiteral("grave"),
        QStringLiteral("chelou"),  QStringLiteral("tranquille"), QStringLiteral("mec"),         QStringLiteral("meuf"),
        QStringLiteral("dude"),    QStringLiteral("man"),       QStringLiteral("kinda"),        QStringLiteral("sorta"),
    };
    return words;
}

const QStringList& fillerWords() {
    // Read only for a rejected run, where a filler in the fixture shows that the unchanged text
    // still had something to remove.
    static const QStringList words = {QStringLiteral("euh"), QStringLiteral("heu"), QStringLiteral("hum"),
                                      QStringLiteral("hmm"), QStringLiteral("ben"), QStringLiteral("bah"),
                                      QStringLiteral("um"),  QStringLiteral("uh"),  QStringLiteral("er")};
    return words;
}

const QStringList& boilerplateWords() {
    // Unlike the slang list, these entries are compared between fixture and output, so a formula
    // the speaker dictated is not held against the rewrite.
    static const QStringList words = {
        QStringLiteral("bonjour"),
        QStringLiteral("salut"),
        QStringLiteral("hello"),
        QStringLiteral("hi"),
        QStringLiteral("cher"),
        QStringLiteral("chère"),
        QStringLiteral("dear"),
        QStringLiteral("cordialement"),
        QStringLiteral("bien à vous"),
        QStringLiteral("best regards"),
        QStringLiteral("kind regards"),
        QStringLiteral("warm regards"),
        QStringLiteral("sincerely"),
        QStringLiteral("merci d'avance"),
        QStringLiteral("thanks in advance"),
        QStringLiteral("thank you in advance"),
        QStringLiteral("j'espère que vous allez bien"),
        QStringLiteral("i hope this email finds you well"),
        QStringLiteral("hope this finds you well"),
        QStringLiteral("je me permets de"),
        QStringLiteral("i am writing to"),
    };
    return words;
}

// The entry is escaped and so matched literally, and the boundaries on both sides keep "man" from
// matching inside "demain". The search is case-sensitive: pass a lower-cased text. Without the
// Unicode option "è" would not count as a word character, and "man" would be found in "manège".
bool containsWholeWord(const QString& text, const QString& entry) {
    // Word boundaries in the Unicode sense, so that "chère" and "frère" end
    // at their last letter.
    const QRegularExpression pattern(QStringLiteral("\\b") + QRegularExpression::escape(entry) + QStringLiteral("\\b"),
                                     QRegularExpression::UseUnicodePropertiesOption);
    if (!pattern.isValid()) return false;
    return pattern.match(text).hasMatch();
}

namespace {

bool containsAny(const QString& lowered, const QStringList& entries) {
    for (const QString& entry : entries)
        if (containsWholeWord(lowered, entry)) return true;
    return false;
}

}  // namespace

// Entries are compared one by one, so swapping one greeting for another counts as an addition: the
// fixture "hello, on part" with the output "bonjour, on part" gives true, because "bonjour" is
// missing from the fixture. An output that keeps "hello" gives false.
bool addsBoilerplate(const QString& fixture, const QString& output) {
    const QString out = output.toLower();
    const QString in = fixture.toLower();
    for (const QString& entry : boilerplateWords())
        if (containsWholeWord(out, entry) && !containsWholeWord(in, entry)) return true;
    return false;
}

QStringList flags(const QString& fixture, const QString& toneId, const OneRun& run) {
    // Must come before the test of `rejected`, which is also set for a rewrite that threw.
    // Returning here also keeps its expansion of 0.0 from earning a COLLAPSE label.
    if (run.failed) return {kError};
    if (run.rejected) {
        const QString lowered = fixture.toLower();
        // A kept fixture is judged by its own words: "euh je viens" gives REJECTED because of
        // "euh", while "je viens demain" holds no listed word and gives NOOP-CLEAN. Either way the
        // run carries exactly one label.
        if (containsAny(lowered, slangWords()) || containsAny(lowered, fillerWords())) return {kRejected};
        return {kNoopClean};
    }
    QStringList labels;
    // Both limits are strict. For a fixture of 10 words, 15 output words give 1.5 and no label, 16
    // give 1.6 and BLOAT; 3 words give 0.3 and no label, 2 give 0.2 and COLLAPSE. Fixtures under 3
    // words have an expansion fixed at 1.0 and so get neither.
    if (run.expansion > 1.5) labels << kBloat;
    if (run.expansion < 0.3 && toneId != QLatin1String("concise")) labels << kCollapse;
    // Looks at the output alone, so slang carried over from the fixture is labelled just like
    // slang the rewrite brought in.
    if (containsAny(run.output.toLower(), slangWords())) labels << kSlang;
    if (addsBoilerplate(fixture, run.output)) labels << kBoiler;
    return labels;
}

// ---- Reports ---------------------------------------------------------------

SummaryCounts summaryCounts(const QList<ReplayResult>& results) {
    SummaryCounts counts;
    for (const ReplayResult& result : results) {
        // Each result lands in exactly one counter, so the three add up to the number of results.
        // A run labelled both BLOAT and SLANG counts once, as warned.
        if (result.flags.contains(kRejected) || result.flags.contains(kError))
            ++counts.rejected;
        else if (result.flags.isEmpty() || result.flags.contains(kNoopClean))
            ++counts.ok;
        else
            ++counts.warned;
    }
    return counts;
}

namespace {

// A Markdown table cell: bars escaped, line breaks as <br/>.
QString cell(const QString& text) {
    // An unescaped bar would start a new column and a raw line feed would end the table row, so
    // free text has to pass through here before it reaches row().
    QString escaped = text;
    escaped.replace(QLatin1Char('|'), QStringLiteral("\\|"));
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
    return escaped;
}

// Joins the cells as they are, escaping nothing: "a" and "b" become "| a | b |" and a line feed.
QString row(const QStringList& cells) { return QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n"); }

QString code(const QString& text) { return QLatin1Char('`') + text + QLatin1Char('`'); }

QString status(const ReplayResult& result) {
    if (result.rejected) return result.flags.contains(kError) ? kError : kRejected;
    // An accepted run can carry several labels; they share one cell, separated by spaces.
    if (!result.flags.isEmpty()) return result.flags.join(QLatin1Char(' '));
    return QStringLiteral("\u2705 OK");
}

}  // namespace

std::optional<QString> writeJSONReport(const QList<ReplayResult>& results, const QStringList& fixtures,
                                       const QStringList& toneIds, const QString& engine, const QString& path,
                                       double elapsed) {
    QJsonArray entries;
    // Entries keep the order of `results`, and "fixture_index" stays 0-based here, whereas the
    // Markdown headings count from 1.
    for (const ReplayResult& result : results)
        entries.append(QJsonObject{{QStringLiteral("fixture_index"), result.fixtureIndex},
                                   {QStringLiteral("fixture"), result.fixture},
                                   {QStringLiteral("tone"), result.toneId},
                                   {QStringLiteral("output"), result.output},
                                   {QStringLiteral("rejected"), result.rejected},
                                   {QStringLiteral("expansion"), result.expansion},
                                   {QStringLiteral("elapsed_s"), result.elapsed},
                                   {QStringLiteral("flags"), QJsonArray::fromStringList(result.flags)}});
    // QJsonObject keeps its keys sorted, so the document comes out sorted at every level.
    const QJsonObject report{{QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                             {QStringLiteral("engine"), engine},
                             {QStringLiteral("fixtures_count"), qint64(fixtures.size())},
                             {QStringLiteral("tones"), QJsonArray::fromStringList(toneIds)},
                             {QStringLiteral("total_elapsed_s"), elapsed},
                             {QStringLiteral("results"), entries}};
    return writeReportFile(path, QJsonDocument(report).toJson(QJsonDocument::Indented));
}

std::optional<QString> writeMarkdownReport(const QList<ReplayResult>& results, const QStringList& fixtures,
                                           const QStringList& toneIds, const QString& engine, const QString& source,
                                           double elapsed, const QString& path) {
    const SummaryCounts counts = summaryCounts(results);
    QString text = QStringLiteral("# Rewrite replay\n\n");
    // Source and engine are appended rather than passed through arg(), so a "%1" inside a path is
    // never taken for a placeholder.
    text += QStringLiteral("- **Source:** ") + source + QLatin1Char('\n');
    text += QStringLiteral("- **Engine:** ") + engine + QLatin1Char('\n');
    text += QStringLiteral("- **Fixtures:** %1 \u00B7 **Tones:** %2 \u00B7 **Total runs:** %3\n")
                .arg(fixtures.size())
                .arg(toneIds.size())
                .arg(results.size());
    text += QStringLiteral("- **Elapsed:** ") + QString::asprintf("%.1fs", elapsed) + QLatin1Char('\n');
    text += QStringLiteral("- **Summary:** \u2705 %1 \u00B7 \u26A0\uFE0F %2 \u00B7 \u274C %3\n\n")
                .arg(counts.ok)
                .arg(counts.warned)
                .arg(counts.rejected);

    text += QStringLiteral("## Results by fixture\n\n");
    // Results are picked by their index for each fixture, so they need not be grouped beforehand;
    // within a table they keep their order in `results`. A fixture without results still gets its
    // heading and an empty table.
    for (qsizetype k = 0; k < fixtures.size(); ++k) {
        text += QStringLiteral("### Fixture %1\n\n").arg(k + 1);
        text += QStringLiteral("> ") + fixtures[k] + QStringLiteral("\n\n");
        text += QStringLiteral("| Tone | Status | Exp | Time | Output |\n|------|--------|-----|------|--------|\n");
        for (const ReplayResult& result : results) {
            if (result.fixtureIndex != k) continue;
            text += row({code(result.toneId), status(result), QString::asprintf("%.2f", result.expansion),
                         QString::asprintf("%.1fs", result.elapsed), cell(result.output)});
        }
        text += QLatin1Char('\n');
    }

    text += QStringLiteral("## Per-tone summary\n\n");
    text += QStringLiteral(
        "| Tone | OK | Warned | Rejected | Avg exp | Avg time |\n|------|----|--------|----------|---------|----------|\n");
    // Rows follow the order of `toneIds`, and a tone without results still gets a row of zeros.
    for (const QString& id : toneIds) {
        int ok = 0, warned = 0, rejected = 0, runs = 0;
        double expansion = 0.0, time = 0.0;
        for (const ReplayResult& result : results) {
            if (result.toneId != id) continue;
            ++runs;
            // Failed runs are summed too, with their expansion of 0.0: one run at 1.2 and one that
            // threw average 0.60.
            expansion += result.expansion;
            time += result.elapsed;
            if (result.rejected)
                ++rejected;
            else if (result.flags.isEmpty())
                ++ok;
            else
                ++warned;
        }
        // The test for zero runs avoids a division by zero, which would print "nan" in the table.
        const double meanExpansion = runs ? expansion / runs : 0.0;
        const double meanTime = runs ? time / runs : 0.0;
        text += row({code(id), QString::number(ok), QString::number(warned), QString::number(rejected),
                     QString::asprintf("%.2f", meanExpansion), QString::asprintf("%.1fs", meanTime)});
    }
    text += QLatin1Char('\n');
    return writeReportFile(path, text.toUtf8());
}

}  // namespace RewriteReplayRunner
