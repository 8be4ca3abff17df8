// The words of a failed dictation's notice, for every engine and in both
// languages: the engine is named once, and the sentence around its name does
// not say again what the name says (the system recogniser's name already
// reads "On-device speech (PocketSphinx)").

#include "base/engine_types.h"
#include "controller/dictation_notice.h"
#include "core/l10n.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks the wording of failure notices, once for each language the suite is instantiated with.
// For each engine the test builds a message per kind of failure plus one for an empty transcript,
// then counts the engine's display name and the language's word for speech in each. The language
// is global state: the fixture sets it before the test and resets it after, so names and messages
// have to be built inside the test body, not in static data.
int occurrences(const QString& text, const QString& word) {
    return int(text.count(QRegularExpression(QRegularExpression::escape(word),
                                             QRegularExpression::CaseInsensitiveOption)));
}

struct Failure {
    const char* name;
    TranscriptionError error;
    bool modelPresent;
};

class NoticeWords : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { L10n::setLanguage(QString::fromLatin1(GetParam())); }
    void TearDown() override { L10n::setLanguage(QString()); }
};

}  // namespace

TEST_P(NoticeWords, EachFailureNamesItsEngineOnceWithoutSayingSpeechTwice) {
    // What a sentence and an engine's name could both say.
    const QString word = L10n::currentLanguage() == QLatin1String("fr") ? QStringLiteral("reconnaissance")
                                                                        : QStringLiteral("speech");
    for (EngineType engine : allEngineTypes()) {
        // The list is built inside the engine loop because one of its errors carries the engine
        // itself. A load failure appears with the model absent and with it present, since that
        // flag, not the error alone, can change the sentence.
        const std::vector<Failure> failures = {
            {"model missing", TranscriptionError::modelNotDownloaded(), false},
            {"model missing, network down",
             TranscriptionError::modelLoadFailed(QStringLiteral("The network transfer failed: host not found")), false},
            {"model will not load", TranscriptionError::modelLoadFailed(QStringLiteral("bad file")), true},
            {"engine cannot run", TranscriptionError::engineNotAvailable(engine, QStringLiteral("missing library")), true},
            {"too little memory", TranscriptionError::insufficientRAM(8ull << 30, 2ull << 30), true},
            {"transcription fails", TranscriptionError::transcriptionFailed(QStringLiteral("decoder error")), true},
        };
        const QString name = displayName(engine);
        QStringList messages;
        for (const Failure& failure : failures) {
            DictationNotice::TranscriptionFailure facts;
            facts.error = failure.error;
            facts.engine = engine;
            facts.modelPresent = failure.modelPresent;
            messages << DictationNotice::fromTranscriptionFailure(facts, std::nullopt).message;
        }
        messages << DictationNotice::emptyTranscript(engine, std::nullopt).message;
        for (const QString& message : messages) {
            SCOPED_TRACE(message.toStdString());
            EXPECT_EQ(message.count(name), 1);
            // The limit is the larger of one and the name's own count. "On-device speech
            // (PocketSphinx)" holds "speech" once, so the sentence around it may not add another;
            // a name without the word leaves the sentence one use of it.
            EXPECT_LE(occurrences(message, word), std::max(1, occurrences(name, word)));
            // A "%@" still in the text would mean that the name was never put into the localised
            // sentence.
            EXPECT_FALSE(message.contains(QStringLiteral("%@")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, NoticeWords, ::testing::Values("en", "fr"));
