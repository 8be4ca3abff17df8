// The whole deterministic clean-up of one 200-word dictation, as the
// dictation pipeline runs it: language of the text, fillers and duplicates,
// voice commands from the shipped command set, vocabulary correction,
// casing and French spacing. Target: well under 2 ms per dictation. The
// chain over long texts (1 to 100 KB, plain and accented) must grow
// linearly: 100 KB within ten times the cost of 10 KB.

#include "platform/user_defaults.h"
#include "text/text_cleanup_chain.h"
#include "text/voice_command_registry.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// About 200 spoken words with hesitations, stutters and spoken commands.
QString dictation() {
    const QString sentence = QStringLiteral(
        "um so I think I think we should deploy the new service on kubernetis comma and then "
        "uh check the grafanna dashboards before the meeting on friday full stop "
        "the the team agreed that the rollout can start next week question mark new paragraph ");
    QStringList words;
    while (words.size() < 200) words += sentence.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.mid(0, 200).join(QLatin1Char(' '));
}

// Each benchmark function keeps its own static Fixture, built on its first call: the library may
// call a function several times while it settles the iteration count, and the set-up need not be
// repeated. The folder is declared first and so destroyed last, after the registry whose user file
// has its path in it.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<VoiceCommandRegistry> registry;
    TextCleanup::Settings settings;
    QString raw = dictation();

    Fixture() {
        // Each new Fixture replaces the process-wide defaults with ones over a file in its own
        // temporary folder, so that the settings of whoever runs the benchmark do not influence
        // the times.
        UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("settings.json"))));
        // The folder is new and holds no user command file, which leaves the shipped commands as
        // the ones to match.
        registry = std::make_unique<VoiceCommandRegistry>(VoiceCommandRegistry::defaultBuiltInFilePath(),
                                                          dir.filePath(QStringLiteral("UserVoiceCommands.json")));
        settings.voiceCommandsEnabled = true;
        settings.vocabulary = QStringLiteral("Kubernetes, Grafana, Prometheus");
        settings.casingFixEnabled = true;
        settings.capitalizeStart = true;
    }
};

void BM_CleanupChain200Words(benchmark::State& state) {
    static Fixture fixture;
    for (auto _ : state) {
        // Detection sits inside the loop because a dictation pays for it too; the benchmarks by
        // size fix the language beforehand instead.
        const std::optional<QString> language =
            TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), fixture.raw);
        TextCleanup::Result result =
            TextCleanup::run(fixture.raw, language, fixture.settings, fixture.registry->activeCommands());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CleanupChain200Words)->Unit(benchmark::kMicrosecond);

// A dictation of about `kilobytes` KB made of the same spoken sentences;
// the accented one is French with its commands.
QString longDictation(int kilobytes, bool accented) {
    const QString sentence = accented
        ? QStringLiteral("euh alors je pense qu'on déploiera le service à Genève virgule puis "
                         "on vérifiera les tableaux de bord très tôt vendredi point à la ligne ")
        : QStringLiteral("um so I think we should deploy the new service on kubernetis comma and then "
                         "check the grafanna dashboards before the meeting on friday full stop new line ");
    QString text;
    // The loop stops at the first length that reaches the target, so it overshoots by less than
    // one sentence and this reserve spares it from reallocating. Lengths count UTF-16 units: 10 KB
    // here means 10,240 characters, whatever their accents.
    text.reserve(kilobytes * 1024 + sentence.size());
    while (text.size() < kilobytes * 1024) text += sentence;
    return text.trimmed();
}

void cleanupChainBySize(benchmark::State& state, bool accented) {
    // Both the plain and the accented benchmark come through this function, so they share this one
    // fixture.
    static Fixture fixture;
    const QString raw = longDictation(int(state.range(0)), accented);
    // A fixed language keeps detection out of these times, so they cover only the chain itself.
    const std::optional<QString> language = accented ? std::optional<QString>(QStringLiteral("fr"))
                                                     : std::optional<QString>(QStringLiteral("en"));
    for (auto _ : state) {
        TextCleanup::Result result = TextCleanup::run(raw, language, fixture.settings, fixture.registry->activeCommands());
        benchmark::DoNotOptimize(result);
    }
    // QString stores two bytes per UTF-16 unit, hence the factor 2: the argument 10 counts as
    // about 20 KB per iteration. With linear growth the reported byte rate stays about level from
    // one size to the next.
    state.SetBytesProcessed(int64_t(state.iterations()) * raw.size() * 2);
}

// A registered function takes only the state, so the accent flag is bound in a wrapper.
void BM_CleanupChainBySize(benchmark::State& state) { cleanupChainBySize(state, false); }
BENCHMARK(BM_CleanupChainBySize)->Arg(1)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_CleanupChainBySizeAccented(benchmark::State& state) { cleanupChainBySize(state, true); }
BENCHMARK(BM_CleanupChainBySizeAccented)->Arg(1)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

// The voice-command step alone over the same long texts.
void BM_VoiceCommandsBySize(benchmark::State& state) {
    static Fixture fixture;
    // The text goes in with its "um" fillers still present, unlike in BM_VoiceCommands, which
    // strips them first as the chain's order has it.
    const QString raw = longDictation(int(state.range(0)), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(TextCleanup::applyVoiceCommands(raw, fixture.registry->activeCommands()));
    state.SetBytesProcessed(int64_t(state.iterations()) * raw.size() * 2);
}
// The same two sizes as in the chain's growth target, so the ratio of the two times shows whether
// this step alone grows linearly.
BENCHMARK(BM_VoiceCommandsBySize)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The steps alone, to see where the time goes.
void BM_Language(benchmark::State& state) {
    static Fixture fixture;
    for (auto _ : state)
        benchmark::DoNotOptimize(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), fixture.raw));
}
BENCHMARK(BM_Language)->Unit(benchmark::kMicrosecond);

void BM_FillersAndDuplicates(benchmark::State& state) {
    static Fixture fixture;
    for (auto _ : state)
        benchmark::DoNotOptimize(TextCleanup::stripFillersAndDuplicates(fixture.raw, QStringLiteral("en")));
}
BENCHMARK(BM_FillersAndDuplicates)->Unit(benchmark::kMicrosecond);

void BM_VoiceCommands(benchmark::State& state) {
    static Fixture fixture;
    // Stripped once, ahead of the loop, so that only the command step is timed.
    const QString cleaned = TextCleanup::stripFillersAndDuplicates(fixture.raw, QStringLiteral("en")).text;
    for (auto _ : state)
        benchmark::DoNotOptimize(TextCleanup::applyVoiceCommands(cleaned, fixture.registry->activeCommands()));
}
BENCHMARK(BM_VoiceCommands)->Unit(benchmark::kMicrosecond);

void BM_VocabularyAndCasing(benchmark::State& state) {
    static Fixture fixture;
    const QString cleaned = TextCleanup::stripFillersAndDuplicates(fixture.raw, QStringLiteral("en")).text;
    TextCleanup::Commanded commanded = TextCleanup::applyVoiceCommands(cleaned, fixture.registry->activeCommands());
    for (auto _ : state) {
        // Each pass starts from the segments as the command step left them, whatever the
        // vocabulary step does with its argument. The copy is timed as well, but a QList shares
        // its data until one side writes to it.
        std::optional<QList<TextCleanup::Segment>> segments = commanded.segments;
        const QString text = TextCleanup::applyVocabulary(commanded.text, segments, fixture.settings.vocabulary);
        benchmark::DoNotOptimize(TextCleanup::applyCasingAndSpacing(text, QStringLiteral("en"), true));
    }
}
BENCHMARK(BM_VocabularyAndCasing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Fixtures are built only once a benchmark runs, so the application object exists before any
    // of them; BENCHMARK_MAIN would not create one.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
