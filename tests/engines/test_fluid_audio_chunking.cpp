// The Parakeet engine's chunked road, run through a real engine over a
// scripted recogniser that hears the words spoken where each pass lies: the
// plans of the three modes and their settings, the longest-segment cap and
// the energy split of voice-activity-only plans, the merge at each seam's
// real overlap, the summary diagnostics, the decoder state across segments,
// failed first passes, a phrase said twice within a segment, the recording's
// buffer, and the single pass's guards on the real loop and retry.

#include "engines/prechunk_fixture.h"

#include "engines/engine_log_reader.h"
#include "engines/segment_text_merge.h"

#include <limits>

using namespace prechunktest;

namespace {

// Words spoken at fixed times: word j is "w<j>" (or `names[j]` when given) at
// `times[j]` seconds, 0.3 s long. A pass hears the words that start inside
// it, with token times from its own start.
struct Speech {
    // Start times in seconds from the beginning of the recording. The index of a time also serves
    // as its word's number and token id.
    std::vector<double> times;
    QStringList names;

    // An empty or short names list is fine: words past its end fall back to \"w\" and their
    // number.
    QString name(std::size_t j) const {
        return qsizetype(j) < names.size() ? names[qsizetype(j)] : QStringLiteral("w%1").arg(j);
    }

    // A word every half second inside each region.
    static Speech inRegions(const std::vector<SpeechRegion>& regions) {
        // A word is added only if its 0.3 s end inside the region. For 0.5 to 14.0 s the words
        // start at 0.75, 1.25 and so on up to 13.25 s, so no word reaches into a silence.
        Speech s;
        for (const SpeechRegion& r : regions)
            for (double t = r.start + 0.25; t + 0.3 <= r.end; t += 0.5) s.times.push_back(t);
        return s;
    }

    // Makes the scripted recogniser's reply to a pass. It depends only on where the pass lies, so
    // a stretch covered by two passes is heard the same way in both, which is what the merge has
    // to sort out.
    Answer answer(float confidence = 0.9f) const {
        // Copied into the lambda, because tests call this on a temporary Speech that is gone
        // before the first pass runs.
        const Speech speech = *this;
        return [speech, confidence](const Pass& pass) {
            const std::vector<double>& at = speech.times;
            ParakeetRecognition r;
            r.confidence = confidence;
            r.duration = pass.seconds;
            std::vector<ParakeetTokenTiming> tokens;
            QStringList words;
            for (std::size_t j = 0; j < at.size(); ++j) {
                // The range is half-open: a word starting exactly where a pass ends belongs to the
                // next pass. One that starts inside but runs over the end is still heard whole.
                if (at[j] < pass.start || at[j] >= pass.start + pass.seconds) continue;
                words << speech.name(j);
                const double start = at[j] - pass.start;
                // Token times count from the start of the pass. A word at 13.25 s heard by a pass
                // that begins at 12.9 s gets 0.35 s, and the merge has to add the segment's own
                // start back. The leading space marks the beginning of a word.
                tokens.push_back({QLatin1Char(' ') + speech.name(j), std::int32_t(j), start, start + 0.3, confidence});
            }
            r.text = words.join(QLatin1Char(' '));
            r.tokenTimings = tokens;
            return r;
        };
    }

    // The transcript a run should produce: each word once, in the order of the list, however many
    // passes heard it.
    QString everyWord() const {
        QStringList words;
        for (std::size_t j = 0; j < times.size(); ++j) words << name(j);
        return words.join(QLatin1Char(' '));
    }
};

// One expected segment in seconds. The flag speaks of the cut at the segment's end, so in the
// plans below a last segment that ends with the recording has it false.
struct Span {
    double start;
    double end;
    bool snapped;
};

class ChunkedRoadTest : public PreChunkTest {
public:
    // Tests that loop over a table call this again for each row, so it has to leave the same
    // starting point every time.
    void SetUp() override {
        PreChunkTest::SetUp();
        defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
    }

    // Reads the plan back from the diagnostics of the last run, so the spans compared are those
    // the engine recorded for its segments.
    std::vector<Span> plannedSpans() const {
        std::vector<Span> out;
        for (const QVariant& chunk : chunks()) {
            const QVariantMap c = chunk.toMap();
            out.push_back({c.value(QStringLiteral("startSeconds")).toDouble(), c.value(QStringLiteral("endSeconds")).toDouble(),
                           c.value(QStringLiteral("snappedToSilence")).toBool()});
        }
        return out;
    }
};

void expectSpans(const std::vector<Span>& got, const std::vector<Span>& expected) {
    // A fatal failure leaves this helper only, which keeps the loop from reading past the shorter
    // list; the calling test goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // One millisecond is 16 samples at 16 kHz, enough for rounding to whole samples but far
        // too little to hide a misplaced cut.
        EXPECT_NEAR(got[i].start, expected[i].start, 1e-3) << "segment " << i;
        EXPECT_NEAR(got[i].end, expected[i].end, 1e-3) << "segment " << i;
        EXPECT_EQ(got[i].snapped, expected[i].snapped) << "segment " << i;
    }
}

// MARK: - Plans

TEST_F(ChunkedRoadTest, EachModePlansItsCutsFromItsSettings) {
    // The silences lie at 14.0-14.6 s and 27.0-27.5 s, so cuts moved to their middles fall at 14.3
    // s and 27.25 s.
    const std::vector<SpeechRegion> regions = {{0.5, 14.0}, {14.6, 27.0}, {27.5, 39.5}};
    struct Case {
        const char* name;
        bool vadOnly;
        bool vadAware;
        bool shadow;
        // Passed to the run as an argument, whereas storedMax goes through the settings; the row
        // with 20.0 and 10.0 shows that the argument wins.
        std::optional<double> override;
        std::optional<double> storedMax;
        // The shortest silence that may be cut at, in seconds.
        std::optional<double> storedSilence;
        bool hearsNothing;
        std::vector<Span> spans;
        QString mode;         // "vadAwareChunking" "mode"
        QString plannerMode;  // in the plan line
        int regionsCount;
        // The largest stretch that two neighbouring segments share. With ends snapped to 14.3 and
        // 27.25 s and starts at 12.9 and 25.8 s, the seams share 1.4 and 1.45 s, so the record
        // holds 1.45.
        double overlap;
        double maxSegment;
    };
    // A window starts 2 s before the unsnapped end of the one before: 14.9 gives 12.9, then 27.8
    // gives 25.8. With a least silence of 0.55 s, only the 0.6 s gap is cut. The rest, 14.3-40 s,
    // is too long, so a window to 29.2 s is snapped back to 27.25 s and the next starts at 27.2 s,
    // which leaves an overlap of 0.05 s.
    const std::vector<Case> cases = {
        {"fixed windows", false, false, false, std::nullopt, std::nullopt, std::nullopt, false,
         {{0, 14.9, false}, {12.9, 27.8, false}, {25.8, 40, false}}, QStringLiteral("fixed"),
         QStringLiteral("silenceSnap"), 0, 2.0, 14.9},
        {"the shadow evaluation runs the detector but keeps the fixed plan", false, false, true, std::nullopt,
         std::nullopt, std::nullopt, false, {{0, 14.9, false}, {12.9, 27.8, false}, {25.8, 40, false}},
         QStringLiteral("fixed"), QStringLiteral("silenceSnap"), 3, 2.0, 14.9},
        {"windows snapped into silences", false, true, false, std::nullopt, std::nullopt, std::nullopt, false,
         {{0, 14.3, true}, {12.9, 27.25, true}, {25.8, 40, false}}, QStringLiteral("silenceSnap"),
         QStringLiteral("silenceSnap"), 3, 1.45, 14.9},
        {"cuts at silences only", true, true, false, std::nullopt, std::nullopt, std::nullopt, false,
         {{0, 14.3, true}, {14.3, 27.25, true}, {27.25, 40, false}}, QStringLiteral("vadOnly"),
         QStringLiteral("vadOnly"), 3, 0.0, 14.9},
        // The silences are needed to cut at them.
        {"cuts at silences run the detector by themselves", true, false, false, std::nullopt, std::nullopt,
         std::nullopt, false, {{0, 14.3, true}, {14.3, 27.25, true}, {27.25, 40, false}}, QStringLiteral("vadOnly"),
         QStringLiteral("vadOnly"), 3, 0.0, 14.9},
        // No pass hears more than the longest segment.
        {"no silence heard: windows of the longest segment", true, true, false, std::nullopt, std::nullopt,
         std::nullopt, true, {{0, 14.9, false}, {12.9, 27.8, false}, {25.8, 40, false}}, QStringLiteral("vadOnly"),
         QStringLiteral("vadOnly"), 0, 2.0, 14.9},
        {"a silence too short to cut leaves a long segment, cut again", true, true, false, std::nullopt, std::nullopt,
         0.55, false, {{0, 14.3, true}, {14.3, 27.25, true}, {27.2, 40, false}}, QStringLiteral("vadOnly"),
         QStringLiteral("vadOnly"), 3, 0.05, 14.9},
        {"the override", false, false, false, 20.0, 10.0, std::nullopt, false,
         {{0, 20, false}, {18, 38, false}, {36, 40, false}}, QStringLiteral("fixed"), QStringLiteral("silenceSnap"), 0,
         2.0, 20.0},
        {"the stored longest segment", false, false, false, std::nullopt, 10.0, std::nullopt, false,
         {{0, 10, false}, {8, 18, false}, {16, 26, false}, {24, 34, false}, {32, 40, false}}, QStringLiteral("fixed"),
         QStringLiteral("silenceSnap"), 0, 2.0, 10.0},
        {"a stored length of 0 is none", false, false, false, std::nullopt, 0.0, std::nullopt, false,
         {{0, 14.9, false}, {12.9, 27.8, false}, {25.8, 40, false}}, QStringLiteral("fixed"),
         QStringLiteral("silenceSnap"), 0, 2.0, 14.9},
        // Windows overlap by at most half their length.
        {"short windows overlap by half", false, false, false, 3.0, std::nullopt, std::nullopt, false,
         {{0, 3, false},   {1.5, 4.5, false},   {3, 6, false},   {4.5, 7.5, false},   {6, 9, false},
          {7.5, 10.5, false}, {9, 12, false},   {10.5, 13.5, false}, {12, 15, false},  {13.5, 16.5, false},
          {15, 18, false},  {16.5, 19.5, false}, {18, 21, false}, {19.5, 22.5, false}, {21, 24, false},
          {22.5, 25.5, false}, {24, 27, false}, {25.5, 28.5, false}, {27, 30, false}, {28.5, 31.5, false},
          {30, 33, false},  {31.5, 34.5, false}, {33, 36, false}, {34.5, 37.5, false}, {36, 39, false},
          {37.5, 40, false}},
         QStringLiteral("fixed"), QStringLiteral("silenceSnap"), 0, 1.5, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored lengths below are written when a row has them but never removed in this loop,
        // so a row counts on SetUp() to clear those of the row before.
        SetUp();
        engine.reset();
        // A new scripted runtime per row, so that the passes recorded for one row are not mixed
        // with those of the next.
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        hearRegions(c.hearsNothing ? std::vector<SpeechRegion>() : regions);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        defaults().setBool(QStringLiteral("vadShadowEvalEnabled"), c.shadow);
        // Otherwise long segments could also be cut at dips in the energy, and the expected spans
        // allow for silences and windows only.
        defaults().setBool(QStringLiteral("adaptiveEnergyCutEnabled"), false);
        if (c.storedMax) defaults().setValue(QStringLiteral("maxSegmentSecondsOverride"), *c.storedMax);
        if (c.storedSilence) defaults().setValue(QStringLiteral("minSilenceSecondsOverride"), *c.storedSilence);
        // Has to exist before the run, since it reports what is logged from its creation on.
        const EngineLogReader log;
        const Speech speech = Speech::inRegions(regions);
        const ParakeetRecognition result = run(toneFor(40.0), speech.answer(), c.override);

        expectSpans(plannedSpans(), c.spans);
        // The strongest check of a row: words in an overlap are heard twice and must come out
        // once, and none may vanish at a cut.
        EXPECT_EQ(result.text, speech.everyWord());
        const QVariantMap vad = record().value(QStringLiteral("vadAwareChunking")).toMap();
        EXPECT_EQ(vad.value(QStringLiteral("mode")).toString(), c.mode);
        EXPECT_EQ(vad.value(QStringLiteral("enabled")).toBool(), c.vadOnly || c.vadAware);
        EXPECT_EQ(vad.value(QStringLiteral("speechRegionsCount")).toInt(), c.regionsCount);
        // Cuts lie between segments, so there is one fewer of them than of segments.
        EXPECT_EQ(vad.value(QStringLiteral("totalCutCount")).toInt(), int(c.spans.size()) - 1);
        int snapped = 0;
        for (const Span& s : c.spans) snapped += s.snapped ? 1 : 0;
        EXPECT_EQ(vad.value(QStringLiteral("snappedCutCount")).toInt(), snapped);
        EXPECT_NEAR(record().value(QStringLiteral("overlapSeconds")).toDouble(), c.overlap, 1e-3);
        EXPECT_DOUBLE_EQ(record().value(QStringLiteral("maxSegmentSeconds")).toDouble(), c.maxSegment);
        // The first marker appears twice, and arg() fills both with the number of segments: three
        // segments with two snapped cuts read \"snapped=2/3\", although the record counts two
        // cuts.
        EXPECT_TRUE(log.contains(QStringLiteral("[PRECHUNK] %1 segments (mode=%2, snapped=%3/%1): ")
                                     .arg(c.spans.size())
                                     .arg(c.plannerMode)
                                     .arg(snapped)))
            << qPrintable(log.text().left(3000));
        // The time is recorded whenever one of the three settings makes the detector run, even if
        // it hears no speech. Its absence therefore means that no detection took place.
        EXPECT_EQ(record().contains(QStringLiteral("vadElapsedMs")), c.vadOnly || c.vadAware || c.shadow);
    }
}

TEST_F(ChunkedRoadTest, ACapOfTheLongestSegmentIsLogged) {
    // One unbroken region offers no silence to cut at, so the plan is a single 40 s segment until
    // the cap divides it into windows of at most 14.9 s.
    hearRegions({{0.2, 39.8}});
    defaults().setBool(QStringLiteral("adaptiveEnergyCutEnabled"), false);
    const EngineLogReader log;
    run(toneFor(40.0), Speech::inRegions({{0.2, 39.8}}).answer());
    EXPECT_TRUE(log.contains(QStringLiteral("[PRECHUNK] longest-segment cap: 1 → 3 segments (at most 14.9s each)")));
    // The small allowance is for rounding when the two times are subtracted.
    for (const Span& span : plannedSpans()) EXPECT_LE(span.end - span.start, 14.9 + 1e-9);
}

TEST_F(ChunkedRoadTest, LongVoiceActivitySegmentsAreSplitAtTheirEnergyDipsAndLogged) {
    // 30 s the detector hears as one region, quiet for 0.5 s every 7.5 s.
    std::vector<float> samples = toneFor(30.0);
    // Each dip is half a second wide and centred on its time: the first covers samples 116000 to
    // 123999. The factor lowers the tone by about 50 dB without making it pure silence.
    for (const double dip : {7.5, 15.0, 22.5})
        for (std::size_t i = std::size_t((dip - 0.25) * 16000); i < std::size_t((dip + 0.25) * 16000); ++i)
            samples[i] *= 0.003f;
    // The detector is scripted to hear straight through the dips, so only the energy can supply
    // places to cut.
    hearRegions({{0.1, 29.9}});
    const EngineLogReader log;
    const Speech speech = Speech::inRegions({{0.1, 29.9}});
    const ParakeetRecognition result = run(samples, speech.answer());
    EXPECT_TRUE(log.contains(QStringLiteral("[PRECHUNK] adaptive energy split: 1 → ")))
        << qPrintable(log.text().left(4000));
    EXPECT_TRUE(log.contains(QStringLiteral("[PRECHUNK] energy-dip cut @")));
    EXPECT_TRUE(log.contains(QStringLiteral("(room-adaptive)")));
    EXPECT_FALSE(log.contains(QStringLiteral("longest-segment cap")));
    const std::vector<Span> spans = plannedSpans();
    // Three is the fewest pieces that can cover 30 s when none may exceed 11 s. Pieces that short
    // are also under the longest segment, which is why the cap logs nothing.
    ASSERT_GE(spans.size(), 3u);
    for (const Span& span : spans) EXPECT_LE(span.end - span.start, 11.0 + 1e-9);
    // Every word once, also where a dip cut between two of them.
    EXPECT_EQ(result.text, speech.everyWord());

    // A split that changes nothing logs nothing.
    engine.reset();
    // A second reader starts empty, so the lines of the first run cannot be mistaken for lines of
    // this one.
    const EngineLogReader quiet;
    // A plain tone has no dips, so the same length and the same single region give the split
    // nothing to work with.
    run(toneFor(30.0), speech.answer());
    EXPECT_FALSE(quiet.contains(QStringLiteral("adaptive energy split")));
    EXPECT_FALSE(quiet.contains(QStringLiteral("energy-dip cut")));
}

// MARK: - Seams

TEST_F(ChunkedRoadTest, WordsAtASnappedSeamAreNeitherLostNorDoubled) {
    // The first cut moves back into the silence at 12-13 s, so the two
    // segments share only 0.1 s there; a later window shares its 2 s.
    const std::vector<SpeechRegion> regions = {{0.0, 12.0}, {13.0, 30.0}};
    hearRegions(regions);
    // Chooses windows snapped into silences, because cuts at silences alone would leave no overlap
    // to test.
    defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), false);
    const Speech speech = Speech::inRegions(regions);
    const ParakeetRecognition result = run(toneFor(30.0), speech.answer());
    // The middle of the silence, 12.5 s, lies before the second window's start at 12.9 s, and a
    // cut there would leave a gap. The first segment ends at 13.0 s instead, so the two still
    // touch.
    expectSpans(plannedSpans(), {{0, 13.0, true}, {12.9, 27.8, false}, {25.8, 30, false}});
    EXPECT_EQ(result.text, speech.everyWord());

    // The texts of the same passes joined as if every seam shared 2 s lose
    // the words the second segment heard first.
    const std::vector<Pass> heard = passes();
    // Exactly one pass per segment: a retry would add an entry, and the texts rebuilt below would
    // no longer line up with the seams.
    ASSERT_EQ(heard.size(), 3u);
    QStringList texts;
    std::vector<fluid_audio::SegmentTokenTimings> timings;
    for (const Pass& pass : heard) {
        // The answer depends on the pass alone, so asking again gives the text and timings the
        // engine received.
        const ParakeetRecognition r = speech.answer()(pass);
        texts << r.text;
        timings.push_back(r.tokenTimings);
    }
    // One overlap per seam, so two for three texts. The first is wrong here: the segments share
    // 0.1 s, and the words from 13.25 s on were heard by the second pass only.
    const std::vector<double> fixedOverlap = {2.0, 2.0};
    EXPECT_NE(fluid_audio::mergeUsingTimings(texts, timings, fixedOverlap), speech.everyWord());
}

// In the middle of each stretch of speech the speaker says a phrase twice.
// Whatever the plan, the transcript keeps both times: a repeat that one
// segment heard was said twice.
TEST_F(ChunkedRoadTest, APhraseSaidTwiceWithinASegmentKeepsEveryWord) {
    const std::vector<SpeechRegion> regions = {{0.5, 14.0}, {14.6, 27.0}, {27.5, 39.5}};
    Speech speech = Speech::inRegions(regions);
    const QStringList phrase{QStringLiteral("please"), QStringLiteral("send"), QStringLiteral("the"),
                             QStringLiteral("report")};
    // Every word gets its usual name first, so the list is as long as the times and the loop below
    // can replace entries by index.
    for (std::size_t j = 0; j < speech.times.size(); ++j) speech.names << QStringLiteral("w%1").arg(j);
    for (const SpeechRegion& region : regions) {
        // Eight words in a row, from two seconds before the middle, become the phrase said twice.
        // In the first region the middle is 7.25 s, so they start at 5.25 to 8.75 s, inside a
        // single segment and clear of the overlaps in all three plans.
        const double middle = (region.start + region.end) / 2.0;
        qsizetype said = 0;
        for (std::size_t j = 0; j < speech.times.size(); ++j) {
            if (speech.times[j] >= middle - 2.0 && said < 2 * phrase.size())
                speech.names[qsizetype(j)] = phrase[said++ % phrase.size()];
        }
    }
    // Checks the set-up itself: one doubled phrase in each of the three regions, or the runs below
    // would prove nothing.
    ASSERT_EQ(speech.everyWord().count(QStringLiteral("please send the report please send the report")), 3);
    struct Case {
        const char* name;
        bool vadOnly;
        bool vadAware;
    };
    // The three plans differ in how much their segments share, from nothing up to 2 s, and a merge
    // that removes repeats must not touch the phrase under any of them.
    for (const Case& c : {Case{"cuts at silences", true, true}, Case{"windows snapped into silences", false, true},
                          Case{"fixed windows", false, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        engine.reset();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        hearRegions(regions);
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), c.vadOnly);
        defaults().setBool(QStringLiteral("vadAwareChunkingEnabled"), c.vadAware);
        defaults().setBool(QStringLiteral("adaptiveEnergyCutEnabled"), false);
        const ParakeetRecognition result = run(toneFor(40.0), speech.answer());
        // Fixes the number of segments, so each region's repeat is known to sit inside one of
        // them.
        EXPECT_EQ(plannedSpans().size(), 3u);
        EXPECT_EQ(result.text, speech.everyWord());
    }
}

TEST_F(ChunkedRoadTest, TheSeamCleanUpRunsForTheListedLanguagesAndIsLogged) {
    struct Case {
        std::optional<QString> languages;  // "seamStripLanguages"
        QString merged;
        QString line;
    };
    // Without a stored list French is among the cleaned languages: the full stop after \"la\" goes
    // and \"Plage\" loses its capital. A list without French leaves the texts as they were heard.
    // The line is logged either way, then with zeros.
    const std::vector<Case> cases = {
        {std::nullopt, QStringLiteral("Nous sommes allés à la plage avec les enfants."),
         QStringLiteral("[SEAM] stripped 1 terminal mark(s), decapitalised 1 word(s) across 1 seam(s)")},
        {QStringLiteral("de, it"), QStringLiteral("Nous sommes allés à la. Plage avec les enfants."),
         QStringLiteral("[SEAM] stripped 0 terminal mark(s), decapitalised 0 word(s) across 1 seam(s)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.languages.value_or(QStringLiteral("default"))));
        SetUp();
        engine.reset();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        // Has to come after SetUp(), which selects English.
        defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("fr"));
        defaults().setBool(QStringLiteral("whisperFallbackEnabled"), false);
        if (c.languages) defaults().setValue(QStringLiteral("seamStripLanguages"), *c.languages);
        // The silence at 9-10 s puts the one seam at 9.5 s.
        hearRegions({{0.5, 9.0}, {10.0, 19.5}});
        const EngineLogReader log;
        // Two segments, told apart by their start: the first begins at 0 s, the second at the
        // seam.
        const ParakeetRecognition result = run(toneFor(20.0), [](const Pass& pass) {
            return said(pass.start < 1.0 ? QStringLiteral("Nous sommes allés à la.") : QStringLiteral("Plage avec les enfants."),
                        0.9f, pass);
        });
        EXPECT_EQ(result.text, c.merged);
        EXPECT_TRUE(log.contains(c.line)) << qPrintable(log.text().right(2000));
    }
}

// MARK: - The record

TEST_F(ChunkedRoadTest, ALongRecordingThroughTheEngineCarriesTheSummaryAndOneRecordPerSegment) {
    // The silences between the regions are centred on 9.5 and 20.0 s, which gives three segments
    // and two cuts.
    hearRegions({{0.5, 9.0}, {10.0, 19.5}, {20.5, 29.5}});
    const auto path = writeWav(QStringLiteral("long.wav"), toneFor(30.0), 16000);
    // The engine reads the file into a buffer of its own: this recogniser
    // answers by the order of the passes instead.
    const auto words = [](int call) {
        // Call and position are both part of each word, so no two passes share one and the merge
        // finds nothing to take for a repeat.
        QStringList out;
        for (int i = 0; i < 14; ++i) out << QStringLiteral("c%1w%2").arg(call).arg(i);
        return out.join(QLatin1Char(' '));
    };
    runtime->script->viewAnswer = [words](std::span<const float> samples, int call) {
        return recognition(words(call), 0.9f, double(samples.size()) / 16000.0);
    };
    engine = makeEngine();
    const TranscriptionResult result = QCoro::waitFor(engine->transcribe(path));
    // Matching the calls 0, 1 and 2 in order also shows that each segment took one pass and none
    // was retried.
    EXPECT_EQ(result.text, words(0) + QLatin1Char(' ') + words(1) + QLatin1Char(' ') + words(2));
    const std::optional<QVariantMap> taken = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(taken);
    // Compares the whole set of keys, so adding a key to the summary or dropping one has to be
    // matched here.
    EXPECT_EQ(sortedKeys(*taken),
              sorted({QStringLiteral("audioDurationSeconds"), QStringLiteral("finalText"), QStringLiteral("finalConfidence"),
                      QStringLiteral("processingTimeSeconds"), QStringLiteral("chunkingMethod"),
                      QStringLiteral("maxSegmentSeconds"), QStringLiteral("overlapSeconds"),
                      QStringLiteral("hallucinationConfidenceThreshold"), QStringLiteral("chunks"),
                      QStringLiteral("vadAwareChunking"), QStringLiteral("vadShadow"), QStringLiteral("vadElapsedMs")}));
    // The same name is used for every chunked run, including this one with cuts at silences. What
    // kind of plan it was is told by \"mode\" inside \"vadAwareChunking\".
    EXPECT_EQ(taken->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
    // This is the float 0.85 widened to a double, so the exact comparison holds only while the
    // threshold is kept as a float.
    EXPECT_EQ(taken->value(QStringLiteral("hallucinationConfidenceThreshold")).toDouble(), 0.8500000238418579);
    // Segments cut at silences meet without sharing any audio.
    EXPECT_EQ(taken->value(QStringLiteral("overlapSeconds")).toDouble(), 0.0);
    EXPECT_EQ(taken->value(QStringLiteral("vadElapsedMs")).typeId(), QMetaType::Int);
    const QVariantMap vad = taken->value(QStringLiteral("vadAwareChunking")).toMap();
    EXPECT_EQ(sortedKeys(vad), sorted({QStringLiteral("enabled"), QStringLiteral("mode"), QStringLiteral("speechRegionsCount"),
                                       QStringLiteral("snappedCutCount"), QStringLiteral("totalCutCount")}));
    EXPECT_EQ(vad.value(QStringLiteral("totalCutCount")).toInt(), 2);
    // The shadow statistics follow "vadAwareChunkingEnabled".
    const QVariantMap shadow = taken->value(QStringLiteral("vadShadow")).toMap();
    EXPECT_TRUE(shadow.value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(shadow.value(QStringLiteral("speechSegments")).toList().size(), 3);
    const QVariantList records = taken->value(QStringLiteral("chunks")).toList();
    ASSERT_EQ(records.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QVariantMap r = records[i].toMap();
        // Records count from 0, while log lines count segments from 1.
        EXPECT_EQ(r.value(QStringLiteral("index")).toInt(), i);
        EXPECT_EQ(sortedKeys(r), sorted(baseRecordKeys()));
        EXPECT_EQ(r.value(QStringLiteral("rmsDb")).typeId(), QMetaType::Double);
    }
}

TEST_F(ChunkedRoadTest, AnEmptyPlanStillWritesTheSummary) {
    const EngineLogReader log;
    // The recogniser would answer \"never\"; the empty text and the empty list of passes show that
    // it is not asked at all when there are no samples.
    const ParakeetRecognition result = run({}, [](const Pass& pass) { return said(QStringLiteral("never"), 0.9f, pass); });
    EXPECT_EQ(result.text, QString());
    EXPECT_EQ(result.confidence, 0.0f);
    EXPECT_TRUE(passes().empty());
    EXPECT_TRUE(chunks().isEmpty());
    // One fewer than the segments would be -1 here, so an empty plan needs its own answer of 0.
    EXPECT_EQ(record().value(QStringLiteral("vadAwareChunking")).toMap().value(QStringLiteral("totalCutCount")).toInt(), 0);
    EXPECT_EQ(record().value(QStringLiteral("overlapSeconds")).toDouble(), 0.0);
    EXPECT_TRUE(log.contains(QStringLiteral("[PRECHUNK] Merged: 0 chars from 0 segments")));
}

// MARK: - The decoder state

TEST_F(ChunkedRoadTest, TheDecoderStateRunsOnAfterASegmentThatShippedItsOwnTextAndStartsFreshOtherwise) {
    // Three segments; the middle one is silence and ships nothing.
    for (const bool continuity : {false, true}) {
        // Each value gets a new engine and runtime, because the state under test would otherwise
        // reach from one round into the next.
        SCOPED_TRACE(continuity);
        SetUp();
        engine.reset();
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        defaults().setBool(QStringLiteral("decoderStateContinuityEnabled"), continuity);
        hearRegions({{0.5, 9.0}, {10.0, 19.5}, {20.5, 29.5}});
        const EngineLogReader log;
        // The 168000 zeros last 10.5 s, so they fill 9.5-20.0 s, exactly the middle segment, and
        // the whole comes to 30 s.
        const std::vector<float> samples = joined({toneFor(9.5), std::vector<float>(168000, 0.0f), toneFor(10.0)});
        run(samples, [](const Pass& pass) {
            // The middle segment starts at 9.5 s, the others at 0 and 20 s.
            const bool silent = pass.start > 9.0 && pass.start < 10.0;
            return said(silent ? QString() : QStringLiteral("one two three four five six seven eight nine ten eleven "
                                                            "twelve thirteen fourteen"),
                        0.9f, pass);
        });
        // With continuity on, the first call gets a fresh 99 and leaves 1, which the second call
        // receives. That one ships nothing, so the third starts from 99 again and not from the 2
        // left behind. With continuity off all three start fresh.
        std::vector<std::int32_t> lastTokens;
        for (const RecognizerCall& call : runtime->script->recordedCalls()) lastTokens.push_back(call.lastTokenIn);
        // A fresh state holds 99; the scripted recogniser leaves its call's number plus one.
        EXPECT_EQ(lastTokens, continuity ? (std::vector<std::int32_t>{99, 1, 99}) : (std::vector<std::int32_t>{99, 99, 99}));
        // With continuity off nothing is carried over, so there is no reset to report and the
        // count is 0.
        EXPECT_EQ(log.count(QStringLiteral("[PRECHUNK] decoder state reset before segment 3 (previous segment did not ship "
                                           "its raw text)")),
                  continuity ? 1 : 0);
        EXPECT_FALSE(log.contains(QStringLiteral("decoder state reset before segment 2")));
    }
}

// MARK: - Failed passes

TEST_F(ChunkedRoadTest, OneFailedFirstPassDoesNotFailTheRecording) {
    hearRegions({{0.5, 9.0}, {10.0, 19.5}, {20.5, 29.5}});
    // Failures of a pass go to the system log as well, so the capture has to be in place before
    // the run.
    const SystemLogCapture systemLog;
    const auto words = [](const Pass& pass) {
        // The start of the pass is part of every word, so the text shows which segment it came
        // from and no two segments share a word.
        QStringList out;
        for (int i = 0; i < 13; ++i) out << QStringLiteral("at%1word%2").arg(int(pass.start)).arg(i);
        return out.join(QLatin1Char(' '));
    };
    // The middle segment's passes all fail, its retry pieces included.
    const ParakeetRecognition result = run(toneFor(30.0), [words](const Pass& pass) {
        // The limits take in the whole middle segment, 9.5-20.0 s, and any shorter piece of it.
        // The third segment starts at 20.0 s and is not affected.
        if (pass.start > 9.0 && pass.start < 20.0) throw ParakeetRuntimeError(QStringLiteral("decoder blew up"));
        return said(words(pass), 0.9f, pass);
    });
    // The expected text is built with the same lambda from the two outer segments, which start at
    // 0 and 20 s.
    EXPECT_EQ(result.text, words({0.0, 9.5}) + QLatin1Char(' ') + words({20.0, 10.0}));
    // The failed segment keeps its record, with the reason it was skipped and the error of its
    // first pass, so the gap in the text can be explained.
    const QVariantMap middle = chunks().value(1).toMap();
    EXPECT_EQ(middle.value(QStringLiteral("decision")).toString(), QStringLiteral("skipped-empty-recovery-failed"));
    EXPECT_EQ(middle.value(QStringLiteral("firstPassError")).toString(), QStringLiteral("decoder blew up"));
    EXPECT_TRUE(systemLog.messages().contains(QStringLiteral("FluidAudioEngine: Segment 2/3 first pass failed: decoder blew up")));
}

TEST_F(ChunkedRoadTest, ARecordingOfWhichNothingCameBackWhileAPassFailedIsAFailure) {
    hearRegions({{0.5, 9.0}, {10.0, 19.5}});
    // Shared rather than captured by reference, so every copy of the answer function counts into
    // the same number.
    const auto calls = std::make_shared<std::atomic<int>>(0);
    const std::optional<QString> failure = runFailing(toneFor(20.0), [calls](const Pass& pass) -> ParakeetRecognition {
        ++*calls;
        // Only the full 9.5 s pass of the first segment throws. Shorter pieces of it, like the
        // second segment, come back empty without an error, so the run ends with no text and one
        // failure.
        if (pass.start < 1.0 && pass.seconds > 6.0) throw ParakeetRuntimeError(QStringLiteral("first segment failed"));
        return said(QString(), 0.9f, pass);
    });
    // The error from the first pass is what the caller sees. Had no pass failed, the empty answers
    // alone would not carry this message.
    EXPECT_EQ(failure, QStringLiteral("first segment failed"));
    // Every segment was tried, and no summary was written.
    EXPECT_GT(calls->load(), 2);
    EXPECT_FALSE(record().contains(QStringLiteral("chunks")));
}

// MARK: - The recording's buffer

TEST_F(ChunkedRoadTest, NothingKeepsTheRecordingOnceTheRunHasEnded) {
    hearRegions({{0.5, 9.0}, {10.0, 19.5}});
    auto buffer = std::make_shared<const std::vector<float>>(toneFor(20.0));
    // Watches the samples without owning them. It expires only when the last shared owner is gone,
    // which is why the buffer is moved into the run below and not copied.
    const std::weak_ptr<const std::vector<float>> watched = buffer;
    // A confidence as low as 0.5 makes the engine try again on pieces, so their views of the
    // buffer are put to the test too.
    answerOver(buffer, [](const Pass& pass) { return said(QStringLiteral("low"), 0.5f, pass); });
    engine = makeEngine();
    QCoro::Task<ParakeetRecognition> work =
        engine->transcribeWithPreChunking(SampleView(std::move(buffer)), 16000, engine->recognizer(), std::nullopt);
    QCoro::waitFor(std::move(work));
    // Passes, pieces and the detector all read views; none outlives the run.
    EXPECT_TRUE(watched.expired());
    // Two segments need two passes; more than that proves the retries really ran.
    EXPECT_GT(passes().size(), 2u);
}

// MARK: - The single pass's guards on the real road

TEST_F(ChunkedRoadTest, TheSinglePassGuardsUseTheRealRetryAndLoop) {
    // The flip guard is needed for the second row. The content-loss guard is off during the table,
    // so that it cannot be what sends a recording down the chunked road.
    defaults().setBool(QStringLiteral("singlePassFlipGuardEnabled"), true);
    defaults().setBool(QStringLiteral("contentLossGuardEnabled"), false);
    const QString french = QStringLiteral("le chat est sur la table avec les enfants et nous");
    const QString english = QStringLiteral("the cat is on the table with the children and us tonight");
    struct Case {
        const char* name;
        // Receives the samples and the number of the call, since the engine reads the file into
        // its own buffer and the position of a pass is not known here.
        std::function<ParakeetRecognition(std::span<const float>, int)> answer;
        QString text;
        QString line;
        bool chunked;
    };
    // In the first row call 0 is empty and calls 1 and 2 answer for the two pieces. In the second,
    // call 0 is French although English is selected, and call 1 hears the whole 6 s again as one
    // chunked segment.
    const std::vector<Case> cases = {
        {"an empty pass is recovered by the sub-chunk retry",
         [](std::span<const float> samples, int call) {
             return recognition(call == 0 ? QString() : QStringLiteral("piece%1").arg(call), 0.9f,
                                double(samples.size()) / 16000.0);
         },
         QStringLiteral("piece1 piece2"), QStringLiteral("[RETRY single-pass/empty-guard] sub-chunking into 2 pieces"),
         false},
        {"a flip is rescued by the chunked road",
         [french, english](std::span<const float> samples, int call) {
             return recognition(call == 0 ? french : english, 0.9f, double(samples.size()) / 16000.0);
         },
         english, QStringLiteral("[PRECHUNK] 1 segments (mode=vadOnly, snapped=0/1): 0.0-6.0s"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runtime starts its call numbers at 0 again, which the answers of each row rely on.
        runtime = std::make_shared<ScriptedParakeetRuntime>();
        runtime->script->viewAnswer = c.answer;
        engine = makeEngine();
        const EngineLogReader log;
        const TranscriptionResult result =
            QCoro::waitFor(engine->transcribe(writeWav(QStringLiteral("six.wav"), toneFor(6.0), 16000)));
        EXPECT_EQ(result.text, c.text);
        EXPECT_TRUE(log.contains(c.line)) << qPrintable(log.text().right(3000));
        const std::optional<QVariantMap> taken = QCoro::waitFor(engine->takeDiagnostics());
        ASSERT_TRUE(taken);
        // Both rows end with good text, so the method recorded is what tells a repaired single
        // pass from a chunked run.
        EXPECT_EQ(taken->value(QStringLiteral("chunkingMethod")).toString(),
                  c.chunked ? QStringLiteral("preChunkingFixed") : QStringLiteral("singlePass"));
    }

    // Speech no token covers: the chunked road with 14.9 s segments.
    defaults().setBool(QStringLiteral("contentLossGuardEnabled"), true);
    runtime = std::make_shared<ScriptedParakeetRuntime>();
    runtime->script->viewAnswer = [](std::span<const float> samples, int call) {
        ParakeetRecognition r = recognition(QStringLiteral("the whole recording was heard"), 0.9f, 1.0);
        // The first answer claims to cover just 1 s of the 10 s recording. Later answers cover the
        // full length of their samples, so the rescue does not look incomplete in turn.
        if (call > 0) r.duration = double(samples.size()) / 16000.0;
        return r;
    };
    // The file holds 2 s of silence and 8 s of tone, so the 1 s covered by the first pass lies
    // wholly in the silence.
    engine = makeEngine();
    // Tokens over the first second, which is silent; the speech after it has none.
    const TranscriptionResult rescued = QCoro::waitFor(engine->transcribe(
        writeWav(QStringLiteral("ten.wav"), joined({std::vector<float>(32000, 0.0f), toneFor(8.0)}), 16000)));
    // Every call returns this text, so it cannot show which road was taken; the chunking method
    // below does.
    EXPECT_EQ(rescued.text, QStringLiteral("the whole recording was heard"));
    const std::optional<QVariantMap> taken = QCoro::waitFor(engine->takeDiagnostics());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value(QStringLiteral("chunkingMethod")).toString(), QStringLiteral("preChunkingFixed"));
    EXPECT_DOUBLE_EQ(taken->value(QStringLiteral("maxSegmentSeconds")).toDouble(), 14.9);
}

// MARK: - Pure steps

TEST(PreChunkedTranscriptionSettings, TheLongestSegmentIsTheOverrideThenTheSettingThen14Point9) {
    // A plain TEST has no fixture to do this, and settings left by another test would change the
    // results.
    TestEnvironment::resetSettingsAndModelCache();
    struct Case {
        std::optional<double> override;
        std::optional<double> setting;
        double seconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A length counts only if it is above zero. An override of 0 gives way to the stored 20, a
    // stored -2 gives way to 14.9, and NaN fails the comparison and is passed over as well.
    for (const Case& c : {Case{std::nullopt, std::nullopt, 14.9}, Case{std::nullopt, 20.0, 20.0},
                          Case{std::nullopt, -2.0, 14.9}, Case{10.0, 20.0, 10.0}, Case{0.0, 20.0, 20.0},
                          Case{nan, std::nullopt, 14.9}, Case{14.9, std::nullopt, 14.9}}) {
        // The rows share one store, so a row without a setting removes the key left by the row
        // before.
        if (c.setting)
            defaults().setValue(QStringLiteral("maxSegmentSecondsOverride"), *c.setting);
        else
            defaults().removeObject(QStringLiteral("maxSegmentSecondsOverride"));
        EXPECT_DOUBLE_EQ(PreChunkedTranscription::maxSegmentSeconds(c.override), c.seconds);
    }
    // The overlap is 2 s or half the window, whichever is less: half of 14.9 is 7.45, so 2
    // applies, while half of 3 is 1.5.
    EXPECT_DOUBLE_EQ(PreChunkedTranscription::windowOverlapSeconds(14.9), 2.0);
    EXPECT_DOUBLE_EQ(PreChunkedTranscription::windowOverlapSeconds(3.0), 1.5);
}

TEST(PreChunkedTranscriptionSettings, TheCapCutsOnlyTooLongSegmentsKeepingTheirSamplesAndFlags) {
    using Segment = SegmentBoundaryPlanner::Segment;
    // Positions are samples at 16000 per second, so the segments last 10, 30 and 3.75 s and only
    // the middle one is over the limit of 14.9 s.
    const std::vector<Segment> segments = {{0, 160000, true}, {160000, 640000, false}, {640000, 700000, true}};
    // The speech regions are in seconds, unlike the segments. The first window would run from
    // sample 160000 to 398400, or 24.9 s; its end moves back to 24.3 s, the middle of the silence,
    // which is sample 388800. The next window still starts 2 s before the unmoved end, at 366400.
    const std::vector<Segment> capped =
        PreChunkedTranscription::capSegmentLengths(segments, 16000, 14.9, {{10.5, 24.0}, {24.6, 39.0}});
    // The long one (10-40 s): cuts snapped into its silences at 24.0-24.6 s
    // and 39.0-40.0 s, windows 2 s apart; its last piece keeps its flag.
    const std::vector<Segment> expected = {{0, 160000, true},       {160000, 388800, true}, {366400, 632000, true},
                                           {600000, 640000, false}, {640000, 700000, true}};
    EXPECT_EQ(capped, expected);
    // When no segment exceeds the limit the list comes back unchanged, and the empty list of
    // regions does not matter.
    EXPECT_EQ(PreChunkedTranscription::capSegmentLengths(segments, 16000, 60.0, {}), segments);
}

}  // namespace
