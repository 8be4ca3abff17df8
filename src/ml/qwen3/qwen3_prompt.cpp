// The fixed prompt and reply of the Qwen3 speech model (see qwen3_speech.h).

#include "ml/qwen3/qwen3_speech.h"

#include <algorithm>

namespace qwen3_prompt {

namespace {

// Builds the token ids the decoder is prompted with and takes the ids it generates apart again.
// frameCount turns a sample count into frames, audioTokenCount turns those into the number of pads
// for promptIds, and languageIds supplies its optional suffix. For a reply, splitReply cuts off
// the header, whose ids languageName can look up. The tables are function-local statics, built on
// first use and only read afterwards.
struct Language {
    const char* name;
    std::vector<std::int64_t> ids;  // after "language"
};

// The ids of " <Name>" in the export's vocabulary.
const std::vector<Language>& languages() {
    static const std::vector<Language> table{
        {"Chinese", {8453}},      {"English", {6364}},     {"Cantonese", {72366, 2367}}, {"Arabic", {34117}},
        {"German", {5938}},       {"French", {8585}},      {"Spanish", {15154}},         {"Portuguese", {42188}},
        {"Indonesian", {58829}},  {"Italian", {14811}},    {"Korean", {16134}},          {"Russian", {8522}},
        {"Thai", {26392}},        {"Vietnamese", {48477}}, {"Japanese", {10769}},        {"Turkish", {23734}},
        {"Hindi", {43980}},       {"Malay", {79140}},      {"Dutch", {23234}},           {"Swedish", {30109}},
        {"Danish", {43680}},      {"Finnish", {57853}},    {"Polish", {31984}},          {"Czech", {33150}},
        {"Filipino", {62417}},    {"Persian", {49861}},    {"Greek", {17860}},           {"Romanian", {73597}},
        {"Hungarian", {56769}},   {"Macedonian", {56452, 75491}},
    };
    return table;
}

}  // namespace

const std::vector<std::int64_t>& idsBeforeAudio() {
    // A literal id added here also needs an entry in plainTokens(), since Qwen3Tokenizer::load
    // checks just the ids listed there and in addedTokens().
    static const std::vector<std::int64_t> ids{kImStart, 8948, 198, kImEnd, 198, kImStart, 872, 198, kAudioStart};
    return ids;
}

const std::vector<std::int64_t>& idsAfterAudio() {
    static const std::vector<std::int64_t> ids{kAudioEnd, kImEnd, 198, kImStart, 77091, 198};
    return ids;
}

const std::vector<std::pair<std::int64_t, QString>>& plainTokens() {
    // The texts are in vocab.json's written form: byte 10 is not printable, so it is written as
    // 256 + 10 = 266, U+010A.
    static const std::vector<std::pair<std::int64_t, QString>> tokens{
        {8948, QStringLiteral("system")},
        {198, QStringLiteral("\u010a")},  // "\n" in the byte table
        {872, QStringLiteral("user")},
        {77091, QStringLiteral("assistant")},
        {kLanguageWord, QStringLiteral("language")},
    };
    return tokens;
}

const std::vector<std::pair<std::int64_t, QString>>& addedTokens() {
    static const std::vector<std::pair<std::int64_t, QString>> tokens{
        {kEndOfText, QStringLiteral("<|endoftext|>")}, {kImStart, QStringLiteral("<|im_start|>")},
        {kImEnd, QStringLiteral("<|im_end|>")},        {kAudioStart, QStringLiteral("<|audio_start|>")},
        {kAudioEnd, QStringLiteral("<|audio_end|>")},  {kAudioPad, QStringLiteral("<|audio_pad|>")},
        {kAsrText, QStringLiteral("<asr_text>")},
    };
    return tokens;
}

int frameCount(std::size_t samples) {
    const std::size_t padded = std::max(samples, kMinimumSamples);
    // Rounds up, so a partial hop counts as a frame: 8001 samples give (8001 + 159) / 160 = 51.
    const std::size_t frames = (padded + std::size_t(kHopLength) - 1) / std::size_t(kHopLength);
    // The cap is applied before narrowing, so a huge count cannot overflow the int.
    return int(std::min(frames, std::size_t(kMaximumFrames)));
}

int audioTokenCount(int frames) {
    if (frames <= 0) return 0;
    int rest = frames % 100;
    int tokens = 13 * (frames / 100);
    // Without this test a remainder of 0 would come out as 1 and add a row to every full block.
    if (rest > 0) {
        // Each pass halves and rounds up: 50 becomes 25, 13, then 7, so 150 frames give 13 + 7 =
        // 20.
        for (int i = 0; i < 3; ++i) rest = (rest - 1) / 2 + 1;
        tokens += rest;
    }
    return tokens;
}

std::optional<std::vector<std::int64_t>> languageIds(const QString& name) {
    for (const Language& language : languages()) {
        if (name.compare(QLatin1String(language.name), Qt::CaseInsensitive) != 0) continue;
        std::vector<std::int64_t> ids{kLanguageWord};
        ids.insert(ids.end(), language.ids.begin(), language.ids.end());
        return ids;
    }
    return std::nullopt;
}

std::optional<QString> languageName(const std::vector<std::int64_t>& ids) {
    // The size test comes first because front() on an empty vector is undefined.
    if (ids.size() < 2 || ids.front() != kLanguageWord) return std::nullopt;
    const std::vector<std::int64_t> rest(ids.begin() + 1, ids.end());
    // The whole remainder must match: 72366 without 2367 is not Cantonese, and kNone matches no
    // entry.
    for (const Language& language : languages())
        if (language.ids == rest) return QString::fromLatin1(language.name);
    return std::nullopt;
}

std::vector<std::int64_t> promptIds(int audioTokens, const std::vector<std::int64_t>& languageSuffix) {
    std::vector<std::int64_t> ids = idsBeforeAudio();
    // A negative count is clamped first, as the cast would turn it into an enormous size.
    ids.insert(ids.end(), std::size_t(std::max(audioTokens, 0)), kAudioPad);
    ids.insert(ids.end(), idsAfterAudio().begin(), idsAfterAudio().end());
    // An empty suffix ends the prompt right after the assistant line, leaving the header to the
    // model.
    if (!languageSuffix.empty()) {
        ids.insert(ids.end(), languageSuffix.begin(), languageSuffix.end());
        ids.push_back(kAsrText);
    }
    return ids;
}

Reply splitReply(const std::vector<std::int64_t>& reply) {
    Reply out;
    const auto marker = std::find(reply.begin(), reply.end(), kAsrText);
    if (marker == reply.end()) {
        out.text = reply;
        return out;
    }
    out.hasHeader = true;
    out.header.assign(reply.begin(), marker);
    // A marker at the very end gives an empty text; later markers stay in the text.
    out.text.assign(marker + 1, reply.end());
    return out;
}

}  // namespace qwen3_prompt
