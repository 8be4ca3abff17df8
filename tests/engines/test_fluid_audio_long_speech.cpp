// A long dictation of real speech through the Parakeet engine's chunked road:
// the readings and card calls of the PocketSphinx test data, trimmed and
// joined by sox with 1.2 s of silence between them, several times over
// (five and a half minutes), read as the engine reads recordings,
// planned by the real Silero detector, transcribed segment by segment by a
// recogniser that hears the known words of each clip where they were said,
// and merged.

#include "engines/prechunk_fixture.h"

#include "audio/wav_file.h"
#include "engines/energy_dip_split.h"
#include "ml/vad/voice_activity.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

using namespace prechunktest;

namespace {

const QString kData = QStringLiteral("/usr/share/pocketsphinx/test/data/");

bool sox(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("sox"), arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The transcription of each clip by its id, from the data's own files
// ("<s> words </s> (id)").
QHash<QString, QStringList> transcriptions(const QStringList& files) {
    QHash<QString, QStringList> out;
    static const QRegularExpression line(QStringLiteral("^<s>(.*)</s>\\s*\\((.+)\\)\\s*$"));
    for (const QString& file : files) {
        QFile f(kData + file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QString& text : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch m = line.match(text.trimmed());
            if (m.hasMatch()) out.insert(m.captured(2), m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
    }
    return out;
}

struct Clip {
    QString path;  // trimmed, 16 kHz mono 16-bit
    QStringList words;
    double seconds = 0.0;
};

// A word said at a time of the recording.
struct Said {
    QString word;
    double at;
};

struct LongRecording {
    QString path;
    std::vector<Said> speech;
    // Where the clips lie, in seconds.
    std::vector<std::pair<double, double>> clips;
    QString everyWord() const {
        QStringList words;
        for (const Said& s : speech) words << s.word;
        return words.join(QLatin1Char(' '));
    }
};

double wavSeconds(const QString& path) {
    QString error;
    const auto reader = WavFileReader::open(path, &error);
    return reader ? double(reader->length()) / reader->sampleRate() : 0.0;
}

LongRecording makeLongRecording() {
    LongRecording recording;
    const QHash<QString, QStringList> said =
        transcriptions({QStringLiteral("librivox/transcription"), QStringLiteral("cards/cards.transcription")});
    const QStringList ids = {
        QStringLiteral("sense_and_sensibility_01_austen_64kb-0870"), QStringLiteral("001"),
        QStringLiteral("sense_and_sensibility_01_austen_64kb-0880"), QStringLiteral("002"),
        QStringLiteral("sense_and_sensibility_01_austen_64kb-0890"), QStringLiteral("003"),
        QStringLiteral("sense_and_sensibility_01_austen_64kb-0920"), QStringLiteral("004"),
        QStringLiteral("sense_and_sensibility_01_austen_64kb-0930"), QStringLiteral("005"),
    };
    const QDir dir(TestEnvironment::tempRoot());
    std::vector<Clip> clips;
    for (const QString& id : ids) {
        const bool reading = id.startsWith(QLatin1String("sense"));
        const QString source = kData + (reading ? QStringLiteral("librivox/") : QStringLiteral("cards/")) + id +
                               QStringLiteral(".wav");
        Clip clip;
        clip.path = dir.filePath(QStringLiteral("clip-%1.wav").arg(id));
        clip.words = said.value(id);
        // Leading and trailing silence trimmed, so that the speech fills the clip.
        EXPECT_TRUE(sox({source, "-r", "16000", "-c", "1", "-b", "16", clip.path, "silence", "1", "0.02", "1%",
                         "reverse", "silence", "1", "0.02", "1%", "reverse"}))
            << qPrintable(source);
        clip.seconds = wavSeconds(clip.path);
        EXPECT_FALSE(clip.words.isEmpty()) << qPrintable(id);
        EXPECT_GT(clip.seconds, 0.5) << qPrintable(id);
        clips.push_back(clip);
    }
    const QString silence = dir.filePath(QStringLiteral("silence-1.2.wav"));
    EXPECT_TRUE(sox({"-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "1.2"}));

    // Eight rounds of the ten clips, each clip between silences.
    QStringList parts{silence};
    double at = 1.2;
    for (int round = 0; round < 8; ++round) {
        for (const Clip& clip : clips) {
            parts << clip.path << silence;
            recording.clips.emplace_back(at, at + clip.seconds);
            // The words spread over the clip, each at the middle of its share.
            for (qsizetype w = 0; w < clip.words.size(); ++w)
                recording.speech.push_back({clip.words[w], at + clip.seconds * (double(w) + 0.5) / double(clip.words.size())});
            at += clip.seconds + 1.2;
        }
    }
    recording.path = dir.filePath(QStringLiteral("long-speech.wav"));
    EXPECT_TRUE(sox(parts + QStringList{recording.path}));
    return recording;
}

// Hears the words said inside a pass, with their times from its start.
Answer hearing(const std::vector<Said>& speech) {
    return [speech](const Pass& pass) {
        ParakeetRecognition r;
        r.confidence = 0.92f;
        r.duration = pass.seconds;
        QStringList words;
        std::vector<ParakeetTokenTiming> tokens;
        for (const Said& s : speech) {
            if (s.at < pass.start || s.at >= pass.start + pass.seconds) continue;
            words << s.word;
            const double start = s.at - pass.start;
            tokens.push_back({QLatin1Char(' ') + s.word, std::int32_t(tokens.size()), start, start + 0.2, 0.92f});
        }
        r.text = words.join(QLatin1Char(' '));
        r.tokenTimings = tokens;
        return r;
    };
}

class LongSpeechTest : public PreChunkTest {
public:
    void SetUp() override {
        PreChunkTest::SetUp();
        defaults().setValue(QStringLiteral("selectedTranscriptionLanguage"), QStringLiteral("en"));
        runtime->script->detector = []() -> std::shared_ptr<VoiceActivityDetector> {
            QString error;
            std::shared_ptr<VoiceActivityDetector> detector =
                VoiceActivityDetector::silero(VoiceActivityDetector::bundledSileroModelPath(), error);
            if (!detector) throw ParakeetRuntimeError(error);
            return detector;
        };
    }

    // The recording as the engine reads it: 16 kHz, the loudest sample at 1.
    static std::vector<float> read(const QString& path) {
        return FluidAudioEngine::readAudioFile(path, SystemLogger(QStringLiteral("test"), QStringLiteral("test"))).samples;
    }
};

TEST_F(LongSpeechTest, MinutesOfSpeechArePlannedAtTheirSilencesAndComeBackWordForWordOnce) {
    if (!QFile::exists(kData + QStringLiteral("librivox/transcription")))
        GTEST_SKIP() << "the package pocketsphinx-testdata is not installed";
    const LongRecording recording = makeLongRecording();
    const std::vector<float> samples = read(recording.path);
    ASSERT_GT(samples.size(), std::size_t(16000 * 240));

    for (const bool vadOnly : {true, false}) {
        SCOPED_TRACE(vadOnly ? "cuts at silences only" : "windows snapped into silences");
        SetUp();
        engine.reset();
        defaults().setBool(QStringLiteral("vadOnlyChunkingEnabled"), vadOnly);
        const ParakeetRecognition result = run(samples, hearing(recording.speech));

        // Every word of every clip, once and in order.
        EXPECT_EQ(result.text, recording.everyWord());

        const QVariantList records = chunks();
        ASSERT_GT(records.size(), vadOnly ? 40 : 15);
        const double longest = vadOnly ? 14.9 : 14.9 + 2.0;
        int cutsInInsertedSilences = 0;
        for (qsizetype i = 0; i < records.size(); ++i) {
            const QVariantMap r = records[i].toMap();
            const double start = r.value(QStringLiteral("startSeconds")).toDouble();
            const double end = r.value(QStringLiteral("endSeconds")).toDouble();
            EXPECT_LE(end - start, longest + 1e-6) << "segment " << i;
            EXPECT_EQ(r.value(QStringLiteral("decision")).toString().left(4), QStringLiteral("kept")) << "segment " << i;
            if (i + 1 == records.size() || !r.value(QStringLiteral("snappedToSilence")).toBool()) continue;
            // A cut placed in a silence lies between two clips, or in a pause
            // of a clip where the level of the 100 ms around it is low.
            bool between = false;
            for (std::size_t c = 0; c + 1 < recording.clips.size(); ++c)
                between = between || (end > recording.clips[c].second && end < recording.clips[c + 1].first);
            if (between) {
                ++cutsInInsertedSilences;
                continue;
            }
            const std::size_t at = std::size_t(end * 16000);
            const float level = fluid_audio::rmsDb(std::span<const float>(samples).subspan(at - 800, 1600));
            EXPECT_LT(level, -35.0f) << "cut at " << end << " s inside a clip";
        }
        // Most cuts fall between the clips.
        EXPECT_GT(cutsInInsertedSilences, int(records.size()) / 2);
    }
}

}  // namespace
