// The chunked road's decisions and recoveries, through a real Parakeet engine
// over a scripted recogniser and a scripted Whisper fallback: every decision
// label of a segment arises from the first pass, retry pieces and Whisper
// answers that lead to it, with its reason, its record keys, what it ships
// into the merge and its log line; then the sub-chunk retry, the language
// gate, the Whisper language and the voice-activity step on their own.

#include "engines/fluid_audio_language.h"
#include "engines/rescue_attempt.h"
#include "engines/prechunk_fixture.h"

#include "engines/engine_log_reader.h"
#include "models/model_hub_downloader.h"
#include "engines/whisper_kit_chunk_fallback.h"
#include "engines/whisper_model_manager.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/whisper_fixture.h"
#include "platform/language_identifier.h"

#include <QMap>

using namespace prechunktest;

namespace {

// The reason that goes with each decision.
const QMap<QString, QString>& reasons() {
    // The map is built on the first call and handed out by reference afterwards. The label
    // skipped-silence has no entry, because its reason quotes the measured level; a case with that
    // label carries its reason in LabelCase::values instead. A label without an entry looks up as
    // an empty string, so a new decision needs a line here or the reason check compares against an
    // empty text.
    static const QMap<QString, QString> map = {
        {QStringLiteral("kept"), QStringLiteral("above confidence threshold, no lang-flip")},
        {QStringLiteral("kept-recovered-empty"), QStringLiteral("empty original, sub-chunk recovery yielded text")},
        {QStringLiteral("kept-fallback-whisper-empty"),
         QStringLiteral("empty + RMS above silence, sub-chunk recovery failed, whisper base fallback succeeded")},
        {QStringLiteral("skipped-empty-recovery-failed"),
         QStringLiteral("empty + RMS above silence but sub-chunk recovery yielded nothing")},
        {QStringLiteral("kept-recovered-lowconf"),
         QStringLiteral("low confidence or lang-flip, sub-chunk recovery succeeded")},
        {QStringLiteral("kept-flip-suspect-unrepaired"),
         QStringLiteral("windowed flip suspect, retry yielded no gate repair — original preserved")},
        {QStringLiteral("kept-noisy-recovery-failed"),
         QStringLiteral("low confidence or lang-flip, sub-chunk recovery failed, kept anyway (no silent drop)")},
        {QStringLiteral("kept-fallback-whisper"),
         QStringLiteral("low conf or lang-flip, sub-chunk recovery failed, whisper base fallback succeeded")},
        {QStringLiteral("kept-rescued-truncation"),
         QStringLiteral("high-conf Parakeet output truncated; whisper produced more content")},
        {QStringLiteral("kept-suspected-truncation-no-rescue"),
         QStringLiteral("high conf + monolingual but density below 50% of expected; rescue did not help")},
    };
    return map;
}

// One scripted answer of the recogniser. A brace with the text alone gets confidence 0.9, which
// lies above the 0.85 limit, so such an answer counts as sure. With fails set, the text and the
// confidence are not used.
struct Heard {
    QString text;
    float confidence = 0.9f;
    bool fails = false;
};

// The throw happens during the pass itself, before any result exists. Its message comes back word
// for word in the firstPassError key and in the log lines that say why a retry failed, so a change
// of the wording here has to be repeated in those cases.
ParakeetRecognition answerWith(const Heard& heard, const Pass& pass) {
    if (heard.fails) throw ParakeetRuntimeError(QStringLiteral("the recogniser failed"));
    return said(heard.text, heard.confidence, pass);
}

// The text of the first segment. Its 16 words are enough for 9.5 s, where 2.5 words a second
// expect 23.75 and half of that is 11.9, so the first segment stays "kept" and does not disturb
// the case. As the earlier text it also decides the Whisper language when the setting is
// automatic: from English text there is none.
const QString priorEnglish =
    QStringLiteral("we walked along the river in the morning and talked about our plans for the summer");
// The French counterpart has 17 words, again above the 11.9 that 9.5 s need. Cases that choose
// French use it so that the first segment is no language flip, and cases on "auto" use it so that
// the fallback language comes out as "fr".
const QString priorFrench =
    QStringLiteral("nous avons marché le long de la rivière ce matin et parlé de nos projets pour l'été");
// With 15 words this passes the density check of the 10.5 s segment: 10.5 × 2.5 = 26.25 words are
// expected and fewer than half, 13.125, make a truncation suspect. Shortening it below 14 words
// would turn the "kept" case into a suspected truncation.
const QString english15 = QStringLiteral("the quick brown fox jumps over the lazy dog and then it runs far away");
// 17 words, so at 10.5 s the density check is satisfied and only the language or the confidence
// can flag the segment. Under English it reads as a flip; under French it is plain text.
const QString french17 =
    QStringLiteral("le chat est sur la table avec les enfants et nous sommes dans la maison ce soir");

// Neighbouring pieces share words as overlapping audio would: "brown fox" and "jumps over" occur
// twice. The merge drops the repeats, which gives "the quick brown fox jumps over the lazy dog",
// the 43 characters that the log lines of the recovered cases count.
std::vector<Heard> goodPieces() {
    return {{QStringLiteral("the quick brown fox")},
            {QStringLiteral("brown fox jumps over")},
            {QStringLiteral("jumps over the lazy dog")}};
}
// The middle piece is unsure: the retry gives up. Words of no language.
std::vector<Heard> failingPieces() {
    // 0.5 lies under the 0.85 limit and the piece is not the last one, so the retry gives nothing
    // back and the segment goes on to its next step. Were the weak piece the last, the retry would
    // keep the pieces before it and the Whisper cases would not be reached.
    return {{QStringLiteral("alpha beta gamma delta")}, {QStringLiteral("gamma delta"), 0.5f}, {QStringLiteral("epsilon")}};
}
// Each piece is sure of itself but reads as French, so under a chosen English each is a candidate
// for the language gate. One Whisper answer for all three then leaves three equal texts, which
// merge into a single copy.
std::vector<Heard> frenchPieces() {
    return {{QStringLiteral("le chat est sur la table")},
            {QStringLiteral("sur la table avec les enfants")},
            {QStringLiteral("et nous sommes dans la maison ce soir")}};
}

using Detected = std::pair<QString, std::optional<QString>>;

// The cases name only what they set; every other field keeps its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct LabelCase {
    const char* name;
    // With none, runCase leaves the setting unwritten. "auto" also means that no language was
    // chosen: the gate then has nothing to compare with, and the fallback language comes from the
    // earlier text.
    std::optional<QString> language;
    bool whisper = true;
    QString prior = priorEnglish;
    // The answer to the pass over the whole second segment. Its text, its confidence or its
    // failure selects the branch: empty or failed, unsure, flipped, too short for its length, or
    // kept.
    Heard first;
    // A 10.5 s segment is retried in three pieces, so a list given here needs three entries; the
    // lookup with at() throws on a shorter one. The default is a retry that succeeds, so a case
    // that has to get past the retry must replace it.
    std::vector<Heard> pieces = goodPieces();
    // The empty branch and the truncation rescue ask for this plain answer even when a language is
    // chosen. An unsure pass asks for it only when no language is chosen; otherwise it goes
    // through the gate and needs whisperHeard. A case that sets the wrong one of the two sees
    // Whisper fail.
    std::optional<QString> whisperText;   // Whisper's plain answer; none: it fails
    std::optional<Detected> whisperHeard;  // its answer with detection; none: it fails
    // The second segment then holds zeros instead of a tone. An empty pass over it is skipped at
    // once, without a retry or Whisper.
    bool silent = false;
    // Here no Whisper is to be had at all, while with both answers unset Whisper is there and
    // fails. Either way the record reads "failed-or-empty", but only the second counts as a call.
    bool noTranscriber = false;
    // Expected of the second segment.
    QString decision;
    // The keys on top of baseRecordKeys(). The whole key set is compared, so both a missing key
    // and an unexpected one fail the case.
    QStringList extraKeys;
    // Values checked one by one. An entry named "reason" also replaces the text that reasons()
    // would give for the decision.
    QVariantMap values;
    std::optional<QString> shipped;  // none: it ships nothing
    // What the segment brings to the merged confidence. A retry brings the lowest confidence of
    // its pieces, Whisper on the empty branch brings 0.5, and Whisper in place of an unsure or
    // truncated text keeps the confidence of the first pass.
    float shippedConfidence = 0.0f;
    QString logLine;
    // The line that says why an attempt failed.
    QString whyLine;
    // Plain and detecting calls count together. At 0 the case also proves that Whisper was not
    // asked, as for English or with the fallback switched off.
    int whisperCalls = 0;
};

// Drives the whole segment loop from one LabelCase. The scripts tell the passes apart by where
// they start and how long they are, so the times in runCase belong together: moving the cut, the
// piece length or the step means changing the conditions in its callback as well.
class SegmentDecisionTest : public PreChunkTest {
public:
    // Two segments cut at 9.5 s between the regions the detector hears:
    // [0, 9.5) s with the first text, and [9.5, 20) s, 10.5 s, the segment
    // the case is about, whose retry pieces start at 9.5, 12.5 and 15.5 s.
    ParakeetRecognition runCase(const LabelCase& c) {
        if (c.language)
            defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), *c.language);
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), c.whisper);
        // This has to be set before run(), as do the scripts below, so that the engine works with
        // the case's own Whisper, or with none.
        noFallback = c.noTranscriber;
        // The gap between the two regions runs from 9.0 to 10.0 s and is cut in its middle, at 9.5
        // s. That gives segments of 152000 and 168000 samples at 16 kHz, the counts the log and
        // the Whisper call are checked for.
        hearRegions({{0.5, 9.0}, {10.0, 19.5}});
        // The case is captured by copy. The fixture's fallback outlives this call, and the case
        // may be a temporary, as where a test writes it straight into the argument of runCase.
        fallback->text = [c](std::size_t, const std::optional<QString>&) { return c.whisperText; };
        fallback->detected = [c](std::size_t) { return c.whisperHeard; };
        // The silent half is 168000 zeros, which is 10.5 s at 16 kHz and thus as long as the tone
        // it replaces. A different length would move the end of the second segment and with it the
        // expected word count of 26.25.
        const std::vector<float> samples =
            joined({toneFor(9.5), c.silent ? std::vector<float>(168000, 0.0f) : toneFor(10.5)});
        return run(samples, [c](const Pass& pass) {
            // The first segment starts at 0 and is answered at 0.95, so it is not retried and no
            // piece of it has to be told apart here.
            if (pass.start < 9.0) return said(c.prior, 0.95f, pass);
            // The whole second segment lasts 10.5 s and a retry piece at most 5 s, so 6 s
            // separates the first pass from the pieces.
            if (pass.seconds > 6.0) return answerWith(c.first, pass);
            // The start time gives the index of the piece: 12.5 s gives (12.5 - 9.5) / 3 = 1, the
            // middle one. Rounding absorbs a start that is off by a few samples.
            return answerWith(c.pieces.at(std::size_t(std::lround((pass.start - 9.5) / 3.0))), pass);
        });
    }
};

// Runs the whole table through one test body. The order of the steps shows in the cases: the retry
// comes before Whisper, and Whisper is asked only when the retry brought nothing, apart from the
// truncation rescue, which skips the retry. A failed step is logged and the next one goes on, so
// the text of the first pass is replaced only by something better.
TEST_F(SegmentDecisionTest, EveryDecisionArisesFromTheResultsThatLeadToIt) {
    // Numbers behind the less obvious cases: the suspect with 10 words lies under 13.125, and
    // Whisper's 13 words do not exceed 1.3 × 10 = 13, so they are refused, while 15 words against
    // 3 are well over 3.9. A confident flip keeps its French text even though the default pieces
    // merge into good English, because only a repair by the gate lets the retry replace a
    // confident pass. When the gate does repair, all three pieces count, hence 3 repairs and 3
    // Whisper calls.
    const std::vector<LabelCase> cases = {
        {.name = "a confident pass is kept",
         .language = QStringLiteral("en"),
         .first = {english15},
         .decision = QStringLiteral("kept"),
         .shipped = english15,
         .shippedConfidence = 0.9f},
        {.name = "an empty pass over silence is skipped",
         .first = {QString()},
         .silent = true,
         .decision = QStringLiteral("skipped-silence"),
         .values = {{QStringLiteral("reason"), QStringLiteral("empty + RMS -100.0dB ≤ silence threshold -42.0dB")},
                    {QStringLiteral("rmsDb"), -100.0}}},
        {.name = "an empty pass over sound is recovered by the retry",
         .language = QStringLiteral("en"),
         .first = {QString()},
         .decision = QStringLiteral("kept-recovered-empty"),
         .extraKeys = {QStringLiteral("recoveredText"), QStringLiteral("recoveredConfidence")},
         .values = {{QStringLiteral("recoveredText"), QStringLiteral("the quick brown fox jumps over the lazy dog")}},
         .shipped = QStringLiteral("the quick brown fox jumps over the lazy dog"),
         .shippedConfidence = 0.9f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 RECOVERED from empty (conf 0.90, 43 chars)")},
        {.name = "an empty pass the retry cannot recover goes to Whisper",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QString()},
         .pieces = failingPieces(),
         .whisperText = QStringLiteral("bonjour à tous [BLANK_AUDIO]"),
         .decision = QStringLiteral("kept-fallback-whisper-empty"),
         .extraKeys = {QStringLiteral("fallbackText"), QStringLiteral("fallbackElapsedSeconds"),
                       QStringLiteral("fallbackLanguage")},
         .values = {{QStringLiteral("fallbackText"), QStringLiteral("bonjour à tous")},
                    {QStringLiteral("fallbackLanguage"), QStringLiteral("fr")}},
         .shipped = QStringLiteral("bonjour à tous"),
         .shippedConfidence = 0.5f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 RECOVERED via Whisper fallback on empty branch ("),
         .whisperCalls = 1},
        {.name = "an empty pass without the fallback is skipped",
         .language = QStringLiteral("fr"),
         .whisper = false,
         .prior = priorFrench,
         .first = {QString()},
         .pieces = failingPieces(),
         .decision = QStringLiteral("skipped-empty-recovery-failed"),
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 empty-guard recovery failed — keeping silent")},
        {.name = "an empty pass in English gets no Whisper language",
         .language = QStringLiteral("en"),
         .first = {QString()},
         .pieces = failingPieces(),
         .decision = QStringLiteral("skipped-empty-recovery-failed")},
        {.name = "an empty pass whose Whisper attempt fails is skipped with the attempt",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QString()},
         .pieces = failingPieces(),
         .decision = QStringLiteral("skipped-empty-recovery-failed"),
         .extraKeys = {QStringLiteral("fallbackElapsedSeconds"), QStringLiteral("fallbackOutcome")},
         .values = {{QStringLiteral("fallbackOutcome"), QStringLiteral("failed-or-empty")}},
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper fallback failed on empty branch ("),
         .whyLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper fallback failed: Whisper failed"),
         .whisperCalls = 1},
        {.name = "an empty pass whose retry fails says why and goes on to Whisper",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QString()},
         .pieces = {{QStringLiteral("alpha")}, {QString(), 0.9f, true}, {QStringLiteral("gamma")}},
         .whisperText = QStringLiteral("bonjour à tous"),
         .decision = QStringLiteral("kept-fallback-whisper-empty"),
         .extraKeys = {QStringLiteral("fallbackText"), QStringLiteral("fallbackElapsedSeconds"),
                       QStringLiteral("fallbackLanguage")},
         .shipped = QStringLiteral("bonjour à tous"),
         .shippedConfidence = 0.5f,
         .whyLine = QStringLiteral("[PRECHUNK] Segment 2 sub-chunk recovery failed: the recogniser failed"),
         .whisperCalls = 1},
        {.name = "a Whisper text of tags alone is no recovery",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QString()},
         .pieces = failingPieces(),
         .whisperText = QStringLiteral(" [BLANK_AUDIO] (musique) "),
         .decision = QStringLiteral("skipped-empty-recovery-failed"),
         .extraKeys = {QStringLiteral("fallbackElapsedSeconds"), QStringLiteral("fallbackOutcome")},
         .whisperCalls = 1},
        {.name = "an unsure pass takes the retry's text",
         .language = QStringLiteral("en"),
         .first = {english15, 0.6f},
         .decision = QStringLiteral("kept-recovered-lowconf"),
         .extraKeys = {QStringLiteral("recoveredText"), QStringLiteral("recoveredConfidence")},
         .values = {{QStringLiteral("recoveredConfidence"), double(0.9f)}},
         .shipped = QStringLiteral("the quick brown fox jumps over the lazy dog"),
         .shippedConfidence = 0.9f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 RECOVERED via sub-chunking (conf 0.90, 43 chars, 0 gate repair(s))")},
        {.name = "a confident flip the retry does not repair keeps its text",
         .language = QStringLiteral("en"),
         .first = {french17, 0.97f},
         .decision = QStringLiteral("kept-flip-suspect-unrepaired"),
         .extraKeys = {QStringLiteral("langFlipForeign"), QStringLiteral("langFlipRatio")},
         .values = {{QStringLiteral("langFlipForeign"), QStringLiteral("fr")}},
         .shipped = french17,
         .shippedConfidence = 0.97f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 language-flip detected: expected en, saw fr tokens at ")},
        {.name = "a flip whose pieces the gate repairs takes the repaired text",
         .language = QStringLiteral("en"),
         .first = {french17, 0.97f},
         .pieces = frenchPieces(),
         .whisperHeard = Detected{QStringLiteral("the cat is on the table"), QStringLiteral("en")},
         .decision = QStringLiteral("kept-recovered-lowconf"),
         .extraKeys = {QStringLiteral("langFlipForeign"), QStringLiteral("langFlipRatio"),
                       QStringLiteral("subChunkGateRepairs"), QStringLiteral("recoveredText"),
                       QStringLiteral("recoveredConfidence")},
         .values = {{QStringLiteral("subChunkGateRepairs"), 3}},
         .shipped = QStringLiteral("the cat is on the table"),
         .shippedConfidence = 0.9f,
         .whisperCalls = 3},
        {.name = "a flip the gate refuses as foreign speech keeps its text and says so",
         .language = QStringLiteral("en"),
         .first = {french17, 0.97f},
         .pieces = frenchPieces(),
         .whisperHeard = Detected{QStringLiteral("le chat est sur la table"), QStringLiteral("fr")},
         .decision = QStringLiteral("kept-flip-suspect-unrepaired"),
         .extraKeys = {QStringLiteral("langFlipForeign"), QStringLiteral("langFlipRatio"), QStringLiteral("gateOutcome")},
         .values = {{QStringLiteral("gateOutcome"), QStringLiteral("kept-original-foreign-speech")}},
         .shipped = french17,
         .shippedConfidence = 0.97f,
         .logLine = QStringLiteral("[RETRY segment 2/2] gate stats: 0 sub-chunk repair(s), 1 foreign refusal(s)"),
         // After the refusal no later piece is gated.
         .whisperCalls = 1},
        {.name = "an unsure pass nothing recovers in English is kept",
         .language = QStringLiteral("en"),
         .first = {english15, 0.6f},
         .pieces = failingPieces(),
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .shipped = english15,
         .shippedConfidence = 0.6f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 recovery failed — kept noisy original (no-silent-drop)")},
        {.name = "an unsure pass without the fallback is kept",
         .language = QStringLiteral("fr"),
         .whisper = false,
         .prior = priorFrench,
         .first = {french17, 0.6f},
         .pieces = failingPieces(),
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .shipped = french17,
         .shippedConfidence = 0.6f},
        {.name = "an unsure pass whose Whisper text the gate refuses is kept",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {french17, 0.6f},
         .pieces = failingPieces(),
         .whisperHeard = Detected{QStringLiteral("the cat"), QStringLiteral("en")},
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .extraKeys = {QStringLiteral("gateDetectedLang"), QStringLiteral("gateOutcome"),
                       QStringLiteral("fallbackElapsedSeconds"), QStringLiteral("fallbackOutcome")},
         .values = {{QStringLiteral("gateDetectedLang"), QStringLiteral("en")},
                    {QStringLiteral("gateOutcome"), QStringLiteral("kept-original-foreign-speech")},
                    {QStringLiteral("fallbackOutcome"), QStringLiteral("failed-or-empty")}},
         .shipped = french17,
         .shippedConfidence = 0.6f,
         .logLine = QStringLiteral("[GATE segment 2/2] refused (kept-original-foreign-speech, detected=en, "),
         .whisperCalls = 1},
        {.name = "an unsure pass takes the Whisper text the gate accepts",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {french17, 0.6f},
         .pieces = failingPieces(),
         .whisperHeard = Detected{QStringLiteral("le chien dort sous la table du salon"), QStringLiteral("fr")},
         .decision = QStringLiteral("kept-fallback-whisper"),
         .extraKeys = {QStringLiteral("gateDetectedLang"), QStringLiteral("gateOutcome"), QStringLiteral("parakeetText"),
                       QStringLiteral("fallbackText"), QStringLiteral("fallbackElapsedSeconds"),
                       QStringLiteral("fallbackLanguage")},
         .values = {{QStringLiteral("gateOutcome"), QStringLiteral("accepted")},
                    {QStringLiteral("parakeetText"), french17},
                    {QStringLiteral("fallbackLanguage"), QStringLiteral("fr")}},
         .shipped = QStringLiteral("le chien dort sous la table du salon"),
         .shippedConfidence = 0.6f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 RECOVERED via Whisper fallback ("),
         .whisperCalls = 1},
        {.name = "without a chosen language Whisper gets the language of the earlier text",
         .language = QStringLiteral("auto"),
         .prior = priorFrench,
         .first = {french17, 0.6f},
         .pieces = failingPieces(),
         .whisperText = QStringLiteral("le chien dort sous la table"),
         .decision = QStringLiteral("kept-fallback-whisper"),
         .extraKeys = {QStringLiteral("parakeetText"), QStringLiteral("fallbackText"),
                       QStringLiteral("fallbackElapsedSeconds"), QStringLiteral("fallbackLanguage")},
         .values = {{QStringLiteral("fallbackLanguage"), QStringLiteral("fr")}},
         .shipped = QStringLiteral("le chien dort sous la table"),
         .shippedConfidence = 0.6f,
         .whisperCalls = 1},
        {.name = "without a chosen language an English recording gets no Whisper",
         .language = QStringLiteral("auto"),
         .first = {english15, 0.6f},
         .pieces = failingPieces(),
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .shipped = english15,
         .shippedConfidence = 0.6f},
        {.name = "no Whisper to be had is a failed attempt",
         .language = QStringLiteral("auto"),
         .prior = priorFrench,
         .first = {french17, 0.6f},
         .pieces = failingPieces(),
         .noTranscriber = true,
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .extraKeys = {QStringLiteral("fallbackElapsedSeconds"), QStringLiteral("fallbackOutcome")},
         .shipped = french17,
         .shippedConfidence = 0.6f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper fallback failed (")},
        {.name = "a confident pass with too few words is rescued by Whisper",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QStringLiteral("bonjour à tous"), 0.95f},
         .whisperText = QStringLiteral("bonjour à tous et merci d'être venus si nombreux ce soir pour écouter cette "
                                       "histoire"),
         .decision = QStringLiteral("kept-rescued-truncation"),
         .extraKeys = {QStringLiteral("parakeetText"), QStringLiteral("fallbackText"),
                       QStringLiteral("rescueElapsedSeconds"), QStringLiteral("expectedWords")},
         .values = {{QStringLiteral("expectedWords"), 26.25}, {QStringLiteral("parakeetText"), QStringLiteral("bonjour à tous")}},
         .shipped = QStringLiteral("bonjour à tous et merci d'être venus si nombreux ce soir pour écouter cette histoire"),
         .shippedConfidence = 0.95f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 RESCUED from truncation: 3 → 15 words via Whisper ("),
         .whisperCalls = 1},
        {.name = "a truncation suspect without the fallback is kept",
         .language = QStringLiteral("fr"),
         .whisper = false,
         .prior = priorFrench,
         .first = {QStringLiteral("bonjour à tous"), 0.95f},
         .decision = QStringLiteral("kept-suspected-truncation-no-rescue"),
         .extraKeys = {QStringLiteral("rescueOutcome")},
         .values = {{QStringLiteral("rescueOutcome"), QStringLiteral("fallback-disabled")}},
         .shipped = QStringLiteral("bonjour à tous"),
         .shippedConfidence = 0.95f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 suspected acoustic truncation: 3 words for 10.5s (expected ~26)")},
        {.name = "a truncation suspect in English is kept",
         .language = QStringLiteral("en"),
         .first = {QStringLiteral("hello there"), 0.95f},
         .decision = QStringLiteral("kept-suspected-truncation-no-rescue"),
         .extraKeys = {QStringLiteral("rescueOutcome")},
         .values = {{QStringLiteral("rescueOutcome"), QStringLiteral("no-fallback-lang")}},
         .shipped = QStringLiteral("hello there"),
         .shippedConfidence = 0.95f},
        {.name = "a failed rescue keeps the pass",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QStringLiteral("bonjour à tous"), 0.95f},
         .decision = QStringLiteral("kept-suspected-truncation-no-rescue"),
         .extraKeys = {QStringLiteral("rescueOutcome")},
         .values = {{QStringLiteral("rescueOutcome"), QStringLiteral("failed-or-empty")}},
         .shipped = QStringLiteral("bonjour à tous"),
         .shippedConfidence = 0.95f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper rescue empty/failed — keeping Parakeet output"),
         .whyLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper rescue failed: Whisper failed"),
         .whisperCalls = 1},
        {.name = "a rescue of just 1.3 times the words is not longer",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QStringLiteral("nous sommes venus ce soir pour écouter une belle histoire"), 0.95f},
         .whisperText = QStringLiteral("nous sommes venus ce soir pour écouter une très belle histoire de fées"),
         .decision = QStringLiteral("kept-suspected-truncation-no-rescue"),
         .extraKeys = {QStringLiteral("rescueOutcome"), QStringLiteral("rescuedWords")},
         .values = {{QStringLiteral("rescueOutcome"), QStringLiteral("not-longer")}, {QStringLiteral("rescuedWords"), 13}},
         .shipped = QStringLiteral("nous sommes venus ce soir pour écouter une belle histoire"),
         .shippedConfidence = 0.95f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper rescue did not exceed threshold (13 ≤ 1.3*10) — "
                                   "keeping Parakeet output"),
         .whisperCalls = 1},
        {.name = "a rescue in another language is refused",
         .language = QStringLiteral("fr"),
         .prior = priorFrench,
         .first = {QStringLiteral("bonjour à tous"), 0.95f},
         .whisperText = QStringLiteral("we are all here tonight to listen to a long and beautiful story about the sea"),
         .decision = QStringLiteral("kept-suspected-truncation-no-rescue"),
         .extraKeys = {QStringLiteral("rescueOutcome"), QStringLiteral("rescuedWords")},
         .values = {{QStringLiteral("rescueOutcome"), QStringLiteral("wrong-lang-en")}, {QStringLiteral("rescuedWords"), 16}},
         .shipped = QStringLiteral("bonjour à tous"),
         .shippedConfidence = 0.95f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 Whisper rescue produced wrong language (got en, expected fr) — "
                                   "keeping Parakeet output"),
         .whisperCalls = 1},
        // A retry without words never takes the place of the words the first
        // pass heard.
        {.name = "an empty retry of an unsure pass keeps the pass",
         .language = QStringLiteral("en"),
         .first = {english15, 0.6f},
         .pieces = {{QString()}, {QStringLiteral("  ")}, {QString()}},
         .decision = QStringLiteral("kept-noisy-recovery-failed"),
         .shipped = english15,
         .shippedConfidence = 0.6f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 sub-chunk recovery yielded no text — first pass not replaced")},
        // A first pass that fails is recovered as an empty one.
        {.name = "a failed pass over sound is recovered by the retry",
         .language = QStringLiteral("en"),
         .first = {QString(), 0.9f, true},
         .decision = QStringLiteral("kept-recovered-empty"),
         .extraKeys = {QStringLiteral("firstPassError"), QStringLiteral("recoveredText"),
                       QStringLiteral("recoveredConfidence")},
         .values = {{QStringLiteral("firstPassError"), QStringLiteral("the recogniser failed")},
                    {QStringLiteral("rawText"), QString()},
                    {QStringLiteral("confidence"), 0.0}},
         .shipped = QStringLiteral("the quick brown fox jumps over the lazy dog"),
         .shippedConfidence = 0.9f,
         .logLine = QStringLiteral("[PRECHUNK] Segment 2 first pass failed: the recogniser failed — recovering it as an "
                                   "empty segment")},
        {.name = "a failed pass over silence is skipped",
         .first = {QString(), 0.9f, true},
         .silent = true,
         .decision = QStringLiteral("skipped-silence"),
         .extraKeys = {QStringLiteral("firstPassError")},
         .values = {{QStringLiteral("reason"), QStringLiteral("empty + RMS -100.0dB ≤ silence threshold -42.0dB")}}},
    };
    // Each case needs a state of its own although it shares one test body, so the fixture is set
    // up by hand for every round and the parts that remember earlier calls are replaced.
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Dropping the engine makes the next run build one around the new fallback and runtime. A
        // kept engine would go on using the scripts of the case before.
        engine.reset();
        // A new fallback starts with no recorded calls. Without it the call count checked below
        // would include the calls of earlier cases.
        fallback = std::make_shared<ScriptedFallback>();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        // The reader sees the lines logged after it was made, so it has to exist before runCase
        // and inside the loop. Made once for the table, it could find a line that an earlier case
        // wrote.
        const EngineLogReader log;
        const ParakeetRecognition result = runCase(c);

        const QVariantList records = chunks();
        // An assertion rather than an expectation, because records[1] is read next. If it fails,
        // the rest of the table does not run.
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[0].toMap().value(QStringLiteral("decision")).toString(), QStringLiteral("kept"));
        const QVariantMap segment = records[1].toMap();
        EXPECT_EQ(segment.value(QStringLiteral("decision")).toString(), c.decision);
        // For skipped-silence the reason comes from the case, with the level in it: "empty + RMS
        // -100.0dB ≤ silence threshold -42.0dB". For the other labels it is the fixed text of
        // reasons().
        const QString reason = c.values.contains(QStringLiteral("reason")) ? c.values.value(QStringLiteral("reason")).toString()
                                                                            : reasons().value(c.decision);
        EXPECT_EQ(segment.value(QStringLiteral("reason")).toString(), reason);
        // Both lists are sorted first, so the order in which keys are written into the record does
        // not matter.
        EXPECT_EQ(sortedKeys(segment), sorted(baseRecordKeys() + c.extraKeys));
        // The values compare as variants, so a number has to be written as the record holds it.
        // The recovered confidence is a float widened to double, hence double(0.9f) in the table;
        // a plain 0.9 is a slightly different number and would not match.
        for (auto it = c.values.begin(); it != c.values.end(); ++it)
            EXPECT_EQ(segment.value(it.key()), it.value()) << qPrintable(it.key());

        // The segments join with a single space. A skipped segment adds neither its text nor a
        // trailing space, so the result is exactly the first segment's text.
        const QString expected = c.shipped ? c.prior + QLatin1Char(' ') + *c.shipped : c.prior;
        EXPECT_EQ(result.text, expected);
        // The merged confidence is the plain mean of the segments that shipped something. For 0.95
        // and 0.9 that is 0.925; a skipped segment is left out of the mean and does not pull it
        // towards 0, so 0.95 stays.
        const float confidence = c.shipped ? (0.95f + c.shippedConfidence) / 2.0f : 0.95f;
        EXPECT_FLOAT_EQ(result.confidence, confidence);
        // This catches a needless call as well as a missing one. For the refused flip it proves
        // that gating stops after the first of the three pieces.
        EXPECT_EQ(int(fallback->calls.size()), c.whisperCalls);
        // A case without a line checks nothing here. Where a line ends in an opening bracket or
        // mid-sentence, what follows is a measured time or ratio that changes from run to run.
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logLine)) << qPrintable(log.text().right(3000));
        }
        if (!c.whyLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.whyLine)) << qPrintable(log.text().right(3000));
        }
    }
}

TEST_F(SegmentDecisionTest, WhisperHearsTheSegmentInTheLanguageItWasGiven) {
    // Only the plain answer is set. If this road went through the gate instead, the detecting call
    // would find no answer and the text would not be recovered.
    LabelCase c{.name = "plain",
                .language = QStringLiteral("auto"),
                .prior = priorFrench,
                .first = {french17, 0.6f},
                .pieces = failingPieces(),
                .whisperText = QStringLiteral("le chien dort")};
    runCase(c);
    ASSERT_EQ(fallback->calls.size(), 1u);
    // 168000 samples are the full 10.5 s: Whisper gets the whole segment and not the 5 s pieces
    // the retry failed on.
    EXPECT_EQ(fallback->calls[0].sampleCount, 168000u);
    EXPECT_EQ(fallback->calls[0].language, QStringLiteral("fr"));
    // Without a chosen language there is nothing for the gate to compare with, so Whisper is told
    // "fr", taken from the earlier text, and not asked to detect.
    EXPECT_FALSE(fallback->calls[0].detecting);
}

TEST_F(SegmentDecisionTest, DecisionsAndPassesAreLoggedWithTheirNumbers) {
    const EngineLogReader log;
    // The default pieces let the retry succeed, so this single run passes through the cut, the
    // first pass, the retry and the merge, and leaves the lines of each of them.
    runCase({.name = "unsure", .language = QStringLiteral("en"), .first = {english15, 0.6f}});
    // The quoted result stops at "it runs" because the log shows the first 60 characters of the
    // text; the full text has 69. The sample counts are 9.5 × 16000 = 152000 and 10.5 × 16000 =
    // 168000. Three pieces cover 10.5 s: 0 to 5, 3 to 8 and 6 to 10.5 s, which is the overlap of 2
    // s the line names.
    for (const QString& line : {
             QStringLiteral("[VAD] 2 speech seg(s) in "),
             QStringLiteral("[PRECHUNK] 2 segments (mode=vadOnly, snapped=1/2): 0.0-9.5s, 9.5-20.0s"),
             QStringLiteral("[PRECHUNK] Segment 1/2: 152000 samples (9.5s)"),
             QStringLiteral("[PRECHUNK] Segment 2/2: 168000 samples (10.5s)"),
             QStringLiteral("[PRECHUNK] Segment 2 result: \"the quick brown fox jumps over the lazy dog and then it runs\" "
                            "(confidence: 0.60)"),
             QStringLiteral("[PRECHUNK] Segment 2 flagged low-confidence (0.60 < 0.85) — attempting sub-chunk recovery"),
             QStringLiteral("[RETRY segment 2/2] sub-chunking into 3 pieces (5.0s each, 2.0s overlap)"),
             QStringLiteral("[RETRY segment 2/2] sub1/3 conf=0.90 text='the quick brown fox'"),
             QStringLiteral("[PRECHUNK] Merged: "),
         }) {
        EXPECT_TRUE(log.contains(line)) << qPrintable(line) << "\n" << qPrintable(log.text().right(3000));
    }
    // Every line of the loop names the loop.
    EXPECT_TRUE(log.contains(QStringLiteral("transcribeWithPreChunking()")));
}

// The limit is -42 dB, and the two levels lie 0.05 dB to either side of it. No language is chosen
// and there is no earlier text, so Whisper has no language to work in and a retry without words
// ends in skipped-empty-recovery-failed.
TEST_F(SegmentDecisionTest, AnEmptyPassAtTheSilenceLevelIsSilenceJustAboveItIsRetried) {
    struct Case {
        float level;  // of a constant buffer, dB
        bool retried;
    };
    for (const Case c : {Case{-42.05f, false}, Case{-41.95f, true}, Case{-100.0f, false}}) {
        SCOPED_TRACE(c.level);
        SetUp();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        engine.reset();
        // With both kinds of voice-activity chunking off, the 6 s buffer stays in one segment, so
        // record 0 is the one under test and the number of passes can be foretold.
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), false);
        // The RMS of a constant buffer is its amplitude, so the level converts directly: -42.05 dB
        // gives about 0.00790 and -41.95 dB about 0.00799. The -100 case uses true zeros, because
        // the level reported for digital silence is the floor of -100 dB and not a computed one.
        const float amplitude = c.level <= -100.0f ? 0.0f : float(std::pow(10.0, double(c.level) / 20.0));
        run(std::vector<float>(16000 * 6, amplitude), [](const Pass& pass) { return said(QString(), 0.9f, pass); });
        const QVariantMap segment = chunks().value(0).toMap();
        EXPECT_EQ(segment.value(QStringLiteral("decision")).toString(),
                  c.retried ? QStringLiteral("skipped-empty-recovery-failed") : QStringLiteral("skipped-silence"));
        // One pass for the segment, and for the retried case two more: 6 s give the pieces 0 to 5
        // s and 3 to 6 s. A silent segment costs no further pass.
        EXPECT_EQ(passes().size(), c.retried ? 3u : 1u);
    }
}

// Pins the edges of the two checks. A confidence under 0.85 is low, 0.85 itself is not. From 5 s
// on, a text with fewer than half of 2.5 words a second is suspect: 5 s need more than 6.25 words,
// so 6 fail and 7 pass; 10 s need more than 12.5, so 12 fail and 13 pass.
TEST_F(SegmentDecisionTest, ConfidenceAndWordCountThresholdsAreTheSpecifiedOnes) {
    struct Case {
        const char* name;
        double seconds;
        int words;
        float confidence;
        QString decision;
    };
    // English gives no Whisper language, so a truncation suspect ends as
    // kept-suspected-truncation-no-rescue without Whisper being asked. The setting is written once
    // and holds for the whole table, since this loop does not call SetUp() again.
    defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    const std::vector<Case> cases = {
        {"0.85 is not low", 8.0, 24, 0.85f, QStringLiteral("kept")},
        {"0.849 is low", 8.0, 24, 0.849f, QStringLiteral("kept-recovered-lowconf")},
        {"5 s expect 12.5 words: 6 are too few", 5.0, 6, 0.9f, QStringLiteral("kept-suspected-truncation-no-rescue")},
        {"5 s with 7 words", 5.0, 7, 0.9f, QStringLiteral("kept")},
        {"10 s with 12 words", 10.0, 12, 0.9f, QStringLiteral("kept-suspected-truncation-no-rescue")},
        {"10 s with 13 words", 10.0, 13, 0.9f, QStringLiteral("kept")},
        {"4.9 s is never a suspect", 4.9, 1, 0.9f, QStringLiteral("kept")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        engine.reset();
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), false);
        QStringList words;
        // Numbered words belong to no language, so the flip check stays out of the way, and no two
        // are alike, so the text has no repeats of its own.
        for (int i = 0; i < c.words; ++i) words << QStringLiteral("word%1").arg(i);
        const QString text = words.join(QLatin1Char(' '));
        run(toneFor(c.seconds), [text, c](const Pass& pass) {
            // The retry's pieces are sure of themselves.
            return said(text, pass.seconds < c.seconds - 0.01 ? 0.9f : c.confidence, pass);
        });
        EXPECT_EQ(chunks().value(0).toMap().value(QStringLiteral("decision")).toString(), c.decision);
    }
}

// MARK: - Sub-chunk retry

class SubChunkRetryTest : public PreChunkTest {
public:
    // Calls the retry directly, without the segment loop around it. An empty result means that no
    // retry took place or that it was abandoned. An engine that exists is used again, so a test
    // that changes the fallback between calls has to reset the engine first.
    std::optional<SubChunkRetry> retry(double seconds, Answer answer, std::optional<QString> language = QStringLiteral("en")) {
        const auto buffer = std::make_shared<const std::vector<float>>(toneFor(seconds));
        // The script and the retry get the same buffer, so a pass's start counts from the
        // beginning of this audio: 0, 3 and 6 s for the pieces of 11 s.
        answerOver(buffer, std::move(answer));
        if (!engine) engine = makeEngine();
        return QCoro::waitFor(engine->retrySegmentWithSubChunks(SampleView(buffer), 16000, QStringLiteral("segment 1/1"),
                                                                engine->recognizer(), language));
    }
};

// The pieces are pairs of first sample and end sample. At 16 kHz a piece is 80000 samples and the
// step 48000. The row ends with the first piece that reaches the end of the audio, and that piece
// may be shorter than 5 s.
TEST_F(SubChunkRetryTest, PiecesOfFiveSecondsEveryThreeFromFourSecondsOn) {
    using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        double seconds;
        Pieces pieces;
    };
    // At 11 s the third piece ends exactly at 176000 and the row stops. At 11.5 s, 8000 samples
    // would be left over, so a fourth piece runs from 144000 to 184000, which is 2.5 s. Audio of 4
    // s fits into one piece.
    const std::vector<Case> cases = {
        {4.0, {{0, 64000}}},
        {8.0, {{0, 80000}, {48000, 128000}}},
        {11.0, {{0, 80000}, {48000, 128000}, {96000, 176000}}},
        {11.5, {{0, 80000}, {48000, 128000}, {96000, 176000}, {144000, 184000}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreChunkedTranscription::subChunkPieces(std::size_t(c.seconds * 16000), 16000), c.pieces) << c.seconds;
    // Empty audio gives no piece at all, not one empty piece.
    EXPECT_TRUE(PreChunkedTranscription::subChunkPieces(0, 16000).empty());

    // Under 4 s, or a single piece, is no retry and no pass.
    for (const double seconds : {3.9, 4.0}) {
        // 3.9 s is below the shortest length, and 4.0 s gives a single piece that would only
        // repeat the first pass. Both return before the recogniser is asked, which the empty list
        // of passes proves.
        EXPECT_FALSE(retry(seconds, [](const Pass& pass) { return said(QStringLiteral("x"), 0.9f, pass); }));
        EXPECT_TRUE(passes().empty()) << seconds;
    }
}

// The merged confidence is the lowest among the pieces that are used, so 0.9, 0.95 and 0.88 give
// 0.88. A weak last piece is dropped before that: 0.9, 0.95 and 0.84 give 0.9, and the text ends
// with the second piece. In the middle a gap would tear the text apart, so there the retry gives
// up as a whole.
TEST_F(SubChunkRetryTest, AnUnsurePieceInTheMiddleAbandonsTheRetryAnUnsureLastOneIsLeftOut) {
    struct Case {
        const char* name;
        std::vector<float> confidences;
        std::optional<QString> text;
        float confidence;
        QString logLine;
    };
    const std::vector<Case> cases = {
        {"all sure", {0.9f, 0.95f, 0.88f}, QStringLiteral("one two three four five six"), 0.88f, QString()},
        {"a weak middle", {0.9f, 0.84f, 0.95f}, std::nullopt, 0.0f,
         QStringLiteral("[RETRY segment 1/1] sub2 below threshold mid-segment (2/3) — bailing for fallback")},
        {"a weak last", {0.9f, 0.95f, 0.84f}, QStringLiteral("one two three four"), 0.9f,
         QStringLiteral("[RETRY segment 1/1] sub3 (last) below threshold — keeping prefix (2 sub(s))")},
        {"0.85 is enough", {0.85f, 0.85f, 0.85f}, QStringLiteral("one two three four five six"), 0.85f, QString()},
    };
    // Neighbouring texts share one word, "two" and then "four", and the merge has to keep each of
    // them once.
    const QStringList texts = {QStringLiteral("one two"), QStringLiteral("two three four"),
                               QStringLiteral("four five six")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EngineLogReader log;
        const std::optional<SubChunkRetry> got = retry(11.0, [c, texts](const Pass& pass) {
            // 11 s give pieces at 0, 3 and 6 s, so the start divided by 3 is the index into both
            // lists.
            const std::size_t piece = std::size_t(std::lround(pass.start / 3.0));
            return said(texts[qsizetype(piece)], c.confidences[piece], pass);
        });
        // Both sides must agree on whether there is a result before the two optionals are read
        // below.
        ASSERT_EQ(got.has_value(), c.text.has_value());
        if (got) {
            EXPECT_EQ(got->result.text, *c.text);
            EXPECT_FLOAT_EQ(got->result.confidence, c.confidence);
            // The duration is that of the whole audio, even when the last piece was left out of
            // the text.
            EXPECT_DOUBLE_EQ(got->result.duration, 11.0);
            // The merged result carries no token timings.
            EXPECT_FALSE(got->result.tokenTimings);
            EXPECT_EQ(got->stats, (SubChunkGateStats{0, 0}));
        }
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logLine)) << qPrintable(log.text());
        }
    }
}

// The gate needs both a chosen language and the Whisper fallback. A repair replaces the text of
// its piece, a refusal as foreign speech ends the gating for the pieces after it, and a Whisper
// failure counts as neither and lets the next piece be gated.
TEST_F(SubChunkRetryTest, ForeignPiecesAreGatedUntilOneIsRefusedAsForeignSpeech) {
    struct Case {
        const char* name;
        std::optional<QString> language;
        bool whisper;
        std::vector<std::optional<Detected>> heard;  // Whisper's answers in turn
        // The first number counts repairs, the second refusals as foreign speech.
        SubChunkGateStats stats;
        int whisperCalls;
        QString text;
    };
    const QString frenchPiece = QStringLiteral("le chat est sur la table");
    // In the refusal case piece 1 is repaired, piece 2 is refused and piece 3 is not asked about,
    // hence {1, 1} and 2 calls. The two French pieces that stay are equal and merge into one,
    // which follows the repaired English text. In the failure case Whisper is asked for all three
    // pieces, the counts stay at 0, and three equal texts again become one.
    const std::vector<Case> cases = {
        {"no gate without a chosen language", QStringLiteral("auto"), true, {}, {0, 0}, 0, frenchPiece},
        {"no gate without the fallback", QStringLiteral("en"), false, {}, {0, 0}, 0, frenchPiece},
        {"every foreign piece repaired",
         QStringLiteral("en"),
         true,
         {Detected{QStringLiteral("the cat is on the table"), QStringLiteral("en")}},
         {3, 0},
         3,
         QStringLiteral("the cat is on the table")},
        {"a refusal ends the gating",
         QStringLiteral("en"),
         true,
         {Detected{QStringLiteral("the cat is on the table"), QStringLiteral("en")},
          Detected{QStringLiteral("le chat"), QStringLiteral("fr")}},
         {1, 1},
         2,
         QStringLiteral("the cat is on the table le chat est sur la table")},
        {"a Whisper failure keeps the piece and goes on gating",
         QStringLiteral("en"),
         true,
         {std::nullopt},
         {0, 0},
         3,
         frenchPiece},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), c.whisper);
        fallback = std::make_shared<ScriptedFallback>();
        // The helper retry() keeps an engine it finds, and that one would still hold the fallback
        // of the case before.
        engine.reset();
        // The counter is shared, so copies of the callback go on counting from the same place.
        auto turn = std::make_shared<std::size_t>(0);
        const std::vector<std::optional<Detected>> heard = c.heard;
        fallback->detected = [turn, heard](std::size_t) {
            // Once the answers run out, the last one repeats: with two answers the calls get the
            // first, the second, the second. An empty list stands for a Whisper that fails, though
            // the cases without a gate do not ask.
            const std::optional<Detected> answer = heard.empty() ? std::nullopt : heard[std::min(*turn, heard.size() - 1)];
            ++*turn;
            return answer;
        };
        const EngineLogReader log;
        const std::optional<SubChunkRetry> got =
            retry(11.0, [frenchPiece](const Pass& pass) { return said(frenchPiece, 0.9f, pass); }, c.language);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->stats, c.stats);
        EXPECT_EQ(int(fallback->calls.size()), c.whisperCalls);
        EXPECT_EQ(got->result.text, c.text);
        // The line with the counts is expected only when one of them is above 0.
        if (c.stats.repairs > 0 || c.stats.foreignRefusals > 0) {
            EXPECT_TRUE(log.contains(QStringLiteral("[RETRY segment 1/1] gate stats: %1 sub-chunk repair(s), %2 foreign "
                                                    "refusal(s)")
                                         .arg(c.stats.repairs)
                                         .arg(c.stats.foreignRefusals)));
        }
    }
}

// The retry does not catch the error itself; it is for the caller to log it and go on, as the
// segment loop does with its "sub-chunk recovery failed" line. 8 s give pieces at 0 and 3 s, so
// the first succeeds and the second throws.
TEST_F(SubChunkRetryTest, ARecogniserErrorOnAPieceReachesTheCaller) {
    const auto buffer = std::make_shared<const std::vector<float>>(toneFor(8.0));
    answerOver(buffer, [](const Pass& pass) -> ParakeetRecognition {
        if (pass.start > 1.0) throw ParakeetRuntimeError(QStringLiteral("piece 2 failed"));
        return said(QStringLiteral("fine"), 0.9f, pass);
    });
    engine = makeEngine();
    EXPECT_EQ(failureOf(engine->retrySegmentWithSubChunks(SampleView(buffer), 16000, QStringLiteral("s"),
                                                          engine->recognizer(), std::nullopt)),
              QStringLiteral("piece 2 failed"));
}

// MARK: - One rescue attempt

QCoro::Task<int> gives(int value) { co_return value; }
// Ends normally but without a value, which has to be told apart from a failure: neither gives a
// result, but only a failure is logged.
QCoro::Task<std::optional<int>> findsNothing() { co_return std::nullopt; }
QCoro::Task<int> failsWith(QString why) {
    // The co_return makes this function a coroutine. Without it the throw would happen at the
    // call, while the argument is being built, and attemptRescue would not be running yet to catch
    // it.
    if (why.isEmpty()) co_return 0;
    throw ParakeetRuntimeError(why);
}
QCoro::Task<int> failsWithNoException(bool fail = true) {
    if (!fail) co_return 0;
    // An int is no std::exception, so there is no message to read and the log has to say "unknown
    // error". This covers the catch for everything else.
    throw 42;
}

TEST(RescueAttempt, GivesWhatTheRescueBringsAndLogsWhyOneFailed) {
    QStringList lines;
    const auto log = [&lines](const QString& line) { lines << line; };
    const QString what = QStringLiteral("[E3] Content-loss rescue");

    EXPECT_EQ(QCoro::waitFor(fluid_audio::attemptRescue(gives(7), what, log)), std::optional<int>(7));
    EXPECT_EQ(QCoro::waitFor(fluid_audio::attemptRescue(findsNothing(), what, log)), std::nullopt);
    // Checked before the failures, since a rescue that finds nothing must leave no line.
    EXPECT_TRUE(lines.isEmpty()) << qPrintable(lines.join(QLatin1Char('\n')));

    EXPECT_EQ(QCoro::waitFor(fluid_audio::attemptRescue(failsWith(QStringLiteral("the model is gone")), what, log)),
              std::nullopt);
    EXPECT_EQ(QCoro::waitFor(fluid_audio::attemptRescue(failsWithNoException(), what, log)), std::nullopt);
    // Exactly two lines in the order of the failures: the name of the rescue, "failed:", and the
    // reason.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[E3] Content-loss rescue failed: the model is gone"),
                                  QStringLiteral("[E3] Content-loss rescue failed: unknown error")}));
}

// MARK: - The language gate

class LanguageGateTest : public PreChunkTest {};

// The cases show the order of the gate's checks. Another language is refused first, even with an
// empty text; then a text with nothing left after its tags are removed; then a text without a
// detected language, or one that still reads as another language whatever Whisper reported. What
// passes is taken without its tags: " le chat [MUSIC] " becomes "le chat", the 7 characters in the
// log line.
TEST_F(LanguageGateTest, WhisperTextIsTakenOnlyInTheExpectedLanguage) {
    struct Case {
        const char* name;
        QString expected;
        std::optional<Detected> heard;  // none: Whisper fails
        bool noTranscriber = false;
        QString outcome;
        std::optional<QString> accepted;
        // The language is reported with a refusal too, so the caller can record what was heard. It
        // is empty when Whisper named none, failed or was not there.
        std::optional<QString> detected;
        QString logLine;
    };
    const std::vector<Case> cases = {
        {"another language heard, even with no text", QStringLiteral("fr"), Detected{QString(), QStringLiteral("de")}, false,
         QStringLiteral("kept-original-foreign-speech"), std::nullopt, QStringLiteral("de"),
         QStringLiteral("[GATE gate] refused (kept-original-foreign-speech, detected=de, ")},
        {"tags alone", QStringLiteral("fr"), Detected{QStringLiteral("[BLANK_AUDIO]"), QStringLiteral("fr")}, false,
         QStringLiteral("kept-original-empty"), std::nullopt, QStringLiteral("fr"), QString()},
        {"no language heard", QStringLiteral("fr"), Detected{QStringLiteral("le chat dort"), std::nullopt}, false,
         QStringLiteral("kept-original-still-flipped"), std::nullopt, std::nullopt,
         QStringLiteral("[GATE gate] refused (kept-original-still-flipped, detected=?, ")},
        {"still reads as English", QStringLiteral("fr"),
         Detected{QStringLiteral("the cat is on the table with the children"), QStringLiteral("fr")}, false,
         QStringLiteral("kept-original-still-flipped"), std::nullopt, QStringLiteral("fr"), QString()},
        {"a short French text", QStringLiteral("fr"), Detected{QStringLiteral(" le chat [MUSIC] "), QStringLiteral("fr")},
         false, QStringLiteral("accepted"), QStringLiteral("le chat"), QStringLiteral("fr"),
         QStringLiteral("[GATE gate] accepted (detected=fr, 7 chars, ")},
        // Codes compare by their primary subtag.
        {"a region of the expected language", QStringLiteral("fr-CA"),
         Detected{QStringLiteral("le chat dort"), QStringLiteral("fr")}, false, QStringLiteral("accepted"),
         QStringLiteral("le chat dort"), QStringLiteral("fr"), QString()},
        {"Whisper fails", QStringLiteral("fr"), std::nullopt, false, QStringLiteral("fallback-error"), std::nullopt,
         std::nullopt, QString()},
        {"no Whisper", QStringLiteral("fr"), std::nullopt, true, QStringLiteral("no-fallback-transcriber"), std::nullopt,
         std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fallback = std::make_shared<ScriptedFallback>();
        fallback->detected = [c](std::size_t) { return c.heard; };
        noFallback = c.noTranscriber;
        // The engine is made after the script and noFallback are in place, so every case gets one
        // that knows its own Whisper.
        engine = makeEngine();
        const EngineLogReader log;
        const GatedFallbackResult got = QCoro::waitFor(engine->runGatedLanguageFallback(
            SampleView(toneFor(2.0)), 16000, c.expected, QStringLiteral("gate")));
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.acceptedText, c.accepted);
        EXPECT_EQ(got.detectedLang, c.detected);
        EXPECT_GE(got.elapsed, 0.0);
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logLine)) << qPrintable(log.text());
        }
        // Nothing to report when Whisper could not be asked or failed.
        if (c.outcome == QLatin1String("no-fallback-transcriber") || c.outcome == QLatin1String("fallback-error")) {
            EXPECT_FALSE(log.contains(QStringLiteral("[GATE ")));
            // No gate line is written for these two outcomes, and the time stays short because no
            // Whisper answer is awaited.
            EXPECT_LT(got.elapsed, 1.0);
        }
    }
}

// The gate over the real Whisper fallback: the generated Whisper model,
// downloaded as the base variant from a hub on 127.0.0.1, hears the French
// tone in a segment the Parakeet pass read as another language; the gate
// takes Whisper's text with the language Whisper detected.
QCoro::Task<std::optional<QString>> downloadBase(WhisperModelManager& manager) {
    // Turns a failed download into a text the test can assert on; no value means success. The
    // manager is taken by reference and has to live until the task is finished, which holds
    // because the callers wait for it in the same statement.
    QCoro::Task<> work = manager.downloadModel(WhisperModelVariant::base);
    try {
        co_await work;
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

// Needs no outside network: the hub in this process serves the model files from the fixture's
// folder. The hub has to stay alive until the download is done, and the fallback then loads what
// was downloaded.
TEST_F(LanguageGateTest, TheRealWhisperFallbackOverTheGeneratedModelGivesTheFrenchText) {
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    hub.setCommit(hubtest::kCommit);
    for (const QString& name : whisper_fixture::modelFiles()) {
        QFile file(whisper_fixture::modelFolder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        hub.addFile(name, file.readAll(), name.startsWith(QLatin1String("onnx/")));
    }
    // The address has to be written before the download starts, or the manager would not ask the
    // local hub.
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    WhisperModelManager manager;
    const std::optional<QString> failure = QCoro::waitFor(downloadBase(manager));
    // The message dereferences failure, which is fine because gtest evaluates it only when the
    // assertion fails, and then there is a text.
    ASSERT_EQ(failure, std::nullopt) << qPrintable(*failure);

    // The test keeps its own pointer to the fallback so that it can ask afterwards whether the
    // model is loaded.
    const auto whisper = std::make_shared<WhisperKitChunkFallback>();
    // Set before makeEngine(), which then builds the engine over this fallback instead of the
    // scripted one.
    realFallback = whisper;
    engine = makeEngine();
    const EngineLogReader log;
    const std::vector<float> french = whisper_fixture::toneRecording(whisper_fixture::french);
    const GatedFallbackResult got = QCoro::waitFor(
        engine->runGatedLanguageFallback(SampleView(french), 16000, QStringLiteral("fr"), QStringLiteral("gate")));
    EXPECT_EQ(got.outcome, QStringLiteral("accepted")) << qPrintable(log.text());
    EXPECT_EQ(got.acceptedText, whisper_fixture::expectedText(whisper_fixture::french));
    EXPECT_EQ(got.detectedLang, whisper_fixture::expectedLanguage(whisper_fixture::french));
    EXPECT_TRUE(log.contains(QStringLiteral("[GATE gate] accepted (detected=fr, "))) << qPrintable(log.text());
    // The model stays loaded after the call, so the second recording below does not have to start
    // from an unloaded one.
    EXPECT_TRUE(whisper->isLoaded());

    // The hello tone reads as English: the gate keeps the original.
    const std::vector<float> hello = whisper_fixture::toneRecording(whisper_fixture::hello);
    const GatedFallbackResult english = QCoro::waitFor(
        engine->runGatedLanguageFallback(SampleView(hello), 16000, QStringLiteral("fr"), QStringLiteral("gate")));
    // Which refusal it is stays open, because that depends on what the model reports for this
    // tone. Fixed is only that no text is taken.
    EXPECT_NE(english.outcome, QStringLiteral("accepted"));
    EXPECT_EQ(english.acceptedText, std::nullopt);
}

// The segment loop's two Whisper recoveries over the real fallback: the
// second segment holds the French tone the generated Whisper model hears.
// An unsure French pass whose retry fails takes Whisper's text through the
// gate; a confident pass with far too few words for its length is rescued
// by Whisper's longer text.
TEST_F(LanguageGateTest, TheSegmentLoopRecoversThroughTheRealWhisperFallback) {
    // The hub stands outside the loop and serves both cases, while settings, manager, fallback and
    // engine are made anew for each.
    hubtest::HubServer hub;
    ASSERT_TRUE(hub.listening());
    hub.setCommit(hubtest::kCommit);
    for (const QString& name : whisper_fixture::modelFiles()) {
        QFile file(whisper_fixture::modelFolder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        hub.addFile(name, file.readAll(), name.startsWith(QLatin1String("onnx/")));
    }
    struct Case {
        const char* name;
        Heard first;
        QString decision;
        QString logLine;
    };
    const QString whisperText = whisper_fixture::expectedText(whisper_fixture::french);
    // The first case has 17 words at 0.6: unsure, with a retry that gives up, so it reaches the
    // gate. The second has one word at 0.95 where at least 13.125 are needed, so it skips the
    // retry and goes to the rescue, which must bring more than 1.3 words. The word count in its
    // log line is taken from the fixture's text, so a new model text does not break it.
    const std::vector<Case> cases = {
        {"an unsure pass whose retry fails", {french17, 0.6f}, QStringLiteral("kept-fallback-whisper"),
         QStringLiteral("[PRECHUNK] Segment 2 RECOVERED via Whisper fallback (")},
        {"a confident pass with too few words", {QStringLiteral("bonjour"), 0.95f},
         QStringLiteral("kept-rescued-truncation"),
         QStringLiteral("[PRECHUNK] Segment 2 RESCUED from truncation: 1 → %1 words via Whisper (")
             .arg(whisperText.split(QLatin1Char(' '), Qt::SkipEmptyParts).size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Written after SetUp() in every round and before the download, so that the address holds
        // for this case.
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
        WhisperModelManager manager;
        const std::optional<QString> failure = QCoro::waitFor(downloadBase(manager));
        ASSERT_EQ(failure, std::nullopt) << qPrintable(*failure);
        // A chosen language sends the unsure case through the gate, with Whisper detecting. With
        // "auto" it would take the plain road instead.
        defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr"));
        const auto whisper = std::make_shared<WhisperKitChunkFallback>();
        realFallback = whisper;
        engine.reset();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        hearRegions({{0.5, 9.0}, {10.0, 19.5}});
        const EngineLogReader log;
        const Heard first = c.first;
        // Parakeet's answers stay scripted, so only Whisper listens to the content of the audio.
        // The second part lasts 10.5 s like the tone in runCase, which keeps the cut, the piece
        // times and the word count the same.
        const ParakeetRecognition result =
            run(joined({toneFor(9.5), whisper_fixture::recording({{whisper_fixture::french, 4.0, 1.5}}, 10.5)}),
                [first](const Pass& pass) {
                    if (pass.start < 9.0) return said(priorFrench, 0.95f, pass);
                    if (pass.seconds > 6.0) return answerWith(first, pass);
                    return answerWith(failingPieces().at(std::size_t(std::lround((pass.start - 9.5) / 3.0))), pass);
                });
        const QVariantList records = chunks();
        ASSERT_EQ(records.size(), 2);
        const QVariantMap segment = records[1].toMap();
        EXPECT_EQ(segment.value(QStringLiteral("decision")).toString(), c.decision) << qPrintable(log.text().right(3000));
        // Both roads record Whisper's text under the same key, so one check serves both cases.
        EXPECT_EQ(segment.value(QStringLiteral("fallbackText")).toString(), whisperText);
        EXPECT_EQ(result.text, priorFrench + QLatin1Char(' ') + whisperText);
        EXPECT_TRUE(log.contains(c.logLine)) << qPrintable(log.text().right(3000));
        EXPECT_TRUE(whisper->isLoaded());
    }
}

// This test has no fixture and therefore resets the settings itself. A chosen language wins over
// the earlier texts and comes back unchanged, region included. English in any spelling gives none,
// and French earlier texts do not change that.
TEST(FallbackLanguage, TheChosenLanguageElseTheEarlierTextsNeverEnglish) {
    TestEnvironment::resetSettingsAndModelCache();
    const QStringList french = {QStringLiteral("nous avons marché le long de la rivière"),
                                QStringLiteral("ce matin avec les enfants")};
    const QStringList english = {QStringLiteral("we walked along the river this morning with the children")};
    struct Case {
        const char* name;
        std::optional<QString> selected;
        QStringList prior;
        std::optional<QString> language;
    };
    // For the automatic setting an empty string and no value count like "auto". The last case
    // holds 29 characters of clear French and still gives none, so a short text is not trusted to
    // name the language.
    const std::vector<Case> cases = {
        {"a chosen language as given", QStringLiteral("de"), {}, QStringLiteral("de")},
        {"a chosen region as given", QStringLiteral("pt-BR"), {}, QStringLiteral("pt-BR")},
        {"English never", QStringLiteral("en"), french, std::nullopt},
        {"English in capitals never", QStringLiteral("EN"), french, std::nullopt},
        {"English of a region never", QStringLiteral("en-GB"), french, std::nullopt},
        {"automatic: the earlier French texts", QStringLiteral("auto"), french, QStringLiteral("fr")},
        {"nothing chosen: the earlier French texts", std::nullopt, french, QStringLiteral("fr")},
        {"empty: the earlier French texts", QString(), french, QStringLiteral("fr")},
        {"automatic: English earlier texts", QStringLiteral("auto"), english, std::nullopt},
        {"automatic: no earlier text", QStringLiteral("auto"), {}, std::nullopt},
        {"automatic: 29 characters are too few", QStringLiteral("auto"), {QStringLiteral("nous avons mangé des pommes !")},
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fluid_audio::resolveFallbackLanguage(c.selected, c.prior), c.language) << c.name;
}

// MARK: - Voice activity

class VoiceActivityStepTest : public PreChunkTest {
public:
    // Runs the voice-activity step alone, on the engine the test has made before. The regions come
    // from the scripted detector, not from the 3 s tone.
    std::vector<SpeechRegion> regions() {
        return QCoro::waitFor(engine->loadVadSpeechRegionsIfEnabled(SampleView(toneFor(3.0))));
    }
};

// The three settings are joined by "or": one of them is enough, and the shadow evaluation alone
// also runs the detector.
TEST_F(VoiceActivityStepTest, TheDetectorRunsWhenAnySettingThatUsesItIsOn) {
    struct Case {
        bool only, aware, shadow, runs;
    };
    for (const Case c : {Case{false, false, false, false}, Case{false, false, true, true}, Case{false, true, false, true},
                         Case{true, false, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.only << c.aware << c.shadow);
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        // The script hangs on the runtime, so the regions have to be set after the runtime was
        // replaced; set earlier they would be left behind with the old one.
        hearRegions({{0.5, 1.5}, {2.0, 2.5}});
        engine = makeEngine();
        // The settings are written after the engine is made, so the step has to read them when it
        // is called. An engine that read them at its making would still see all three off in the
        // second case.
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.only);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.aware);
        defaults().setBool(QStringLiteral("vadShadowEvalEnabled"), c.shadow);
        const EngineLogReader log;
        const std::vector<SpeechRegion> found = regions();
        if (!c.runs) {
            // With everything off the step leaves no trace: no regions, no log line and no time in
            // the record.
            EXPECT_TRUE(found.empty());
            EXPECT_TRUE(log.text().isEmpty());
            EXPECT_FALSE(record().contains(QStringLiteral("vadElapsedMs")));
            continue;
        }
        EXPECT_EQ(found, (std::vector<SpeechRegion>{{0.5, 1.5}, {2.0, 2.5}}));
        EXPECT_TRUE(log.contains(QStringLiteral("[VAD] loading VadManager (first use)")));
        EXPECT_TRUE(log.contains(QStringLiteral("[VAD] 2 speech seg(s) in ")));
        // The time is stored as a whole number of milliseconds, so the type is checked along with
        // the key.
        EXPECT_EQ(record().value(QStringLiteral("vadElapsedMs")).typeId(), QMetaType::Int);
        // The detector is kept.
        const EngineLogReader again;
        // The second call on the same engine must not load again. The new reader sees only the
        // lines of this call, so the "first use" of the call before does not count.
        regions();
        EXPECT_FALSE(again.contains(QStringLiteral("first use")));
        EXPECT_TRUE(engine->voiceActivityDetector());
    }
}

// Two failures are told apart: the detector cannot be made, or it is made and its run fails. Both
// end in no regions and a "[VAD] failed" line instead of an exception. The test writes none of the
// three settings and relies on at least one of them being on after SetUp().
TEST_F(VoiceActivityStepTest, FailuresGiveNoRegionsAndADetectorThatCouldNotBeMadeIsTriedAgain) {
    runtime->script->vadError = QStringLiteral("no Silero model");
    engine = makeEngine();
    EngineLogReader log;
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(log.contains(QStringLiteral("[VAD] failed: no Silero model")));
    EXPECT_FALSE(record().contains(QStringLiteral("vadElapsedMs")));
    // The engine stays the same from here on. That "first use" is logged once more proves that the
    // failed attempt left nothing behind that would block the next one.
    runtime->script->vadError.reset();
    hearRegions({});
    const EngineLogReader later;
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(later.contains(QStringLiteral("[VAD] loading VadManager (first use)")));
    // No speech is still a detection.
    EXPECT_TRUE(later.contains(QStringLiteral("[VAD] 0 speech seg(s) in ")));
    // The key tells an empty detection from a failed one: both give no regions, but only a
    // detection that ran leaves its time.
    EXPECT_TRUE(record().contains(QStringLiteral("vadElapsedMs")));

    // This detector can be made but fails when it runs. It takes a new engine to reach it, because
    // the one above keeps the detector it has already loaded.
    runtime->script->detector = [] { return std::make_shared<RegionDetector>(std::vector<SpeechRegion>{}, QStringLiteral("model run failed")); };
    engine = makeEngine();
    const EngineLogReader failing;
    EXPECT_TRUE(regions().empty());
    EXPECT_TRUE(failing.contains(QStringLiteral("[VAD] failed: model run failed")));
}

}  // namespace
