// How fast the local language model's own loop runs, on one thread, over
// the generated Gemma export of the tests (tests/platform/fixtures/gemma_model),
// whose sessions cost next to nothing, so that what is measured is the
// loop's cost:
//   - tokens per second of an endless answer over the key-value cache, and
//     without the cache (the whole sequence again each step);
//   - the first-token latency after a prompt of the size of a rewrite
//     request (the chat prompt built and tokenized, the prefill, the first
//     choice);
//   - the choice of one token at a real model's vocabulary (262,144 logits),
//     greedy and sampled;
//   - tokenizing the rewrite system prompt.
//
// "tokens_per_second" counts generated tokens; "first_token_ms" is the mean
// time to the first text chunk.

#include "llm/mlx_llm_engine.h"
#include "ml/gemma/json_bpe_tokenizer.h"
#include "ml/gemma/language_model.h"
#include "support/gemma_fixture.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

struct Loaded {
    std::shared_ptr<JsonBpeTokenizer> tokenizer;
    std::shared_ptr<LanguageModel> model;
};

const Loaded& generated() {
    static const Loaded loaded = [] {
        Loaded l;
        l.tokenizer = JsonBpeTokenizer::load(gemma_fixture::modelFolder());
        l.model = LanguageModel::load(gemma_fixture::modelFolder(), *l.tokenizer);
        return l;
    }();
    return loaded;
}

std::vector<int> prompt(const QString& user) {
    const Loaded& l = generated();
    const QList<ChatMessage> messages{{ChatMessage::Role::system, MLXLLMEngine::rewriteSystemPrompt()},
                                      {ChatMessage::Role::user, user}};
    return chatPromptTokens(l.model->turnMarkers(), *l.tokenizer, messages);
}

void BM_LanguageModelTokensPerSecond(benchmark::State& state) {
    const Loaded& l = generated();
    const std::vector<int> tokens = prompt(QStringLiteral("Go on forever"));
    GenerationParameters parameters;
    parameters.maxTokens = int(state.range(0));
    parameters.useCache = state.range(1) != 0;
    double generatedTokens = 0;
    double firstToken = 0;
    for (auto _ : state) {
        const GenerationOutcome outcome = generateTokens(*l.model, *l.tokenizer, tokens, parameters);
        generatedTokens += double(outcome.tokens.size());
        firstToken += outcome.timeToFirstToken;
        benchmark::DoNotOptimize(outcome.text.size());
    }
    state.counters["tokens_per_second"] = benchmark::Counter(generatedTokens, benchmark::Counter::kIsRate);
    state.counters["first_token_ms"] = benchmark::Counter(1000.0 * firstToken / double(state.iterations()));
    state.counters["prompt_tokens"] = double(tokens.size());
}
BENCHMARK(BM_LanguageModelTokensPerSecond)
    ->ArgNames({"tokens", "cache"})
    ->Args({64, 1})
    ->Args({600, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LanguageModelFirstTokenLatency(benchmark::State& state) {
    const Loaded& l = generated();
    const QString user = MLXLLMEngine::rewriteUserPrompt(
        QStringLiteral("so um I wanted to say that the meeting tomorrow is moved to three and please send the report "
                       "before noon, thanks, and say hello to the team"),
        QStringLiteral("Voice: a senior business writer\nRegister: formal\nFormat: a single tight paragraph"),
        QStringLiteral("English"));
    GenerationParameters parameters;
    parameters.maxTokens = 1;
    std::size_t promptTokens = 0;
    for (auto _ : state) {
        const std::vector<int> tokens = prompt(user);
        promptTokens = tokens.size();
        const GenerationOutcome outcome = generateTokens(*l.model, *l.tokenizer, tokens, parameters);
        benchmark::DoNotOptimize(outcome.tokens.data());
    }
    state.counters["prompt_tokens"] = double(promptTokens);
}
BENCHMARK(BM_LanguageModelFirstTokenLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SampleTokenAtGemmaVocabulary(benchmark::State& state) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(262144);
    for (float& v : logits) v = normal(random);
    GenerationParameters parameters;
    parameters.temperature = float(state.range(0)) / 10.0f;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::function<double()> draw = [&] { return uniform(random); };
    for (auto _ : state) benchmark::DoNotOptimize(sampleToken(logits, parameters, draw));
}
BENCHMARK(BM_SampleTokenAtGemmaVocabulary)->ArgName("temperature_tenths")->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_TokenizeRewriteSystemPrompt(benchmark::State& state) {
    const Loaded& l = generated();
    const QString text = MLXLLMEngine::rewriteSystemPrompt();
    for (auto _ : state) benchmark::DoNotOptimize(l.tokenizer->encodePlainText(text).size());
    state.counters["characters"] = double(text.size());
}
BENCHMARK(BM_TokenizeRewriteSystemPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
