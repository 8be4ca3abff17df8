// Normalising finished dictations of 40 and 400 words, English and French.
// Target: under 100 µs median for 40 words, and 400 words in under twelve
// times the 40-word time.
// Long unpunctuated runs of number words (10, 30 and 100 KB of "vingt " and
// of "double one "): the time grows linearly with the length (the fitted
// complexity is O(N)), well under a second for 100 KB.

#include "itn/inverse_text_normalizer.h"

#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

// Forty words each, with a mix of quantities and ordinary speech.
const char* const kEnglishSentence =
    "Meet me at five p.m. on the fifth of may, bring twenty five dollars and fifty cents, "
    "two point five kilograms and call four one five five five five one two one two "
    "at fifty percent of the third floor.";
const char* const kFrenchSentence =
    "Rendez-vous le premier janvier deux mille vingt quatre à quinze heures trente, "
    "cinq euros cinquante, deux virgule cinq kilogrammes de pommes, appelle le zéro six douze "
    "trente quatre cinquante six soixante dix huit pour le deuxième étage, vingt pour cent.";

// Words as a listener counts them: hyphenated words count once.
int wordCount(const QString& text) {
    return int(text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
}

QString repeated(const char* sentence, int times, bool punctuated) {
    QStringList parts;
    QString one = QString::fromUtf8(sentence);
    if (!punctuated) {
        one.remove(QLatin1Char(','));
        one.remove(QLatin1Char('.'));
    }
    for (int i = 0; i < times; ++i) parts << one;
    return parts.join(QLatin1Char(' '));
}

void normalizeText(benchmark::State& state, const QString& text, const QString& code) {
    for (auto _ : state) {
        auto result = itn::InverseTextNormalizer::normalize(text, code);
        benchmark::DoNotOptimize(result);
    }
    state.counters["words"] = wordCount(text);
}

void English40(benchmark::State& state) {
    normalizeText(state, repeated(kEnglishSentence, 1, true), QStringLiteral("en"));
}
void English400(benchmark::State& state) {
    normalizeText(state, repeated(kEnglishSentence, 10, true), QStringLiteral("en"));
}
// One 400-word run without punctuation: every word's window reaches the end.
void English400Unpunctuated(benchmark::State& state) {
    normalizeText(state, repeated(kEnglishSentence, 10, false), QStringLiteral("en"));
}
void French40(benchmark::State& state) {
    normalizeText(state, repeated(kFrenchSentence, 1, true), QStringLiteral("fr"));
}
void French400(benchmark::State& state) {
    normalizeText(state, repeated(kFrenchSentence, 10, true), QStringLiteral("fr"));
}
void OneWord(benchmark::State& state) {
    normalizeText(state, QStringLiteral("hello."), QStringLiteral("en"));
}
void PlainEnglish400(benchmark::State& state) {
    const QString sentence = QStringLiteral(
        "The meeting went well and everyone agreed that the plan should go ahead "
        "once the team has read the notes. ");
    normalizeText(state, sentence.repeated(20), QStringLiteral("en"));
}


// The 400-word time over the 40-word time, measured in alternation so that a
// change in machine load affects both alike. Target: below 12.
void ratioOf(benchmark::State& state, const char* sentence, const QString& code) {
    using Clock = std::chrono::steady_clock;
    const QString small = repeated(sentence, 1, true);
    const QString large = repeated(sentence, 10, true);
    std::chrono::duration<double> smallTime{0};
    std::chrono::duration<double> largeTime{0};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(itn::InverseTextNormalizer::normalize(small, code));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(itn::InverseTextNormalizer::normalize(large, code));
        const auto end = Clock::now();
        smallTime += (middle - start) / 10;
        largeTime += end - middle;
    }
    state.counters["ratio400to40"] = largeTime.count() / smallTime.count();
}

void EnglishRatio(benchmark::State& state) { ratioOf(state, kEnglishSentence, QStringLiteral("en")); }
void FrenchRatio(benchmark::State& state) { ratioOf(state, kFrenchSentence, QStringLiteral("fr")); }

// state.range(0) bytes of one phrase repeated, with no punctuation: a single
// run of words in which every word could start a telephone number.
QString longRun(const char* phrase, std::int64_t bytes) {
    const QString one = QString::fromUtf8(phrase);
    QString text = one.repeated(int(bytes / one.size()) + 1);
    text.truncate(qsizetype(bytes));
    return text;
}

void longRunOf(benchmark::State& state, const char* phrase, const QString& code) {
    const QString text = longRun(phrase, state.range(0));
    for (auto _ : state) {
        auto result = itn::InverseTextNormalizer::normalize(text, code);
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void FrenchLongRunOfVingt(benchmark::State& state) { longRunOf(state, "vingt ", QStringLiteral("fr")); }
void EnglishLongRunOfDoubleOne(benchmark::State& state) {
    longRunOf(state, "double one ", QStringLiteral("en"));
}

}  // namespace

BENCHMARK(English40)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(English400)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(English400Unpunctuated)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(French40)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(French400)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(OneWord)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(PlainEnglish400)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK(EnglishRatio)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(FrenchRatio)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK(FrenchLongRunOfVingt)
    ->Arg(10 * 1024)->Arg(30 * 1024)->Arg(100 * 1024)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(EnglishLongRunOfDoubleOne)
    ->Arg(10 * 1024)->Arg(30 * 1024)->Arg(100 * 1024)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
