// The try-it page on a real X server at a scale of 2 with a desktop font
// half as large again, in the first-run panel's 500 × 620: every label and
// button shows its whole text (the page scrolls instead of cutting) and no
// two controls are drawn over each other, in English and French, whatever
// it shows: the engine cards with the Whisper sizes, a download under way,
// the failure banner, the missing microphone, and a transcript.

#include "support/text_fit.h"
#include "ui/onboarding/try_it_fixture.h"

#include <QApplication>
#include <QScrollArea>
#include <QTest>

namespace {

const bool kScaledTwice = qputenv("QT_SCALE_FACTOR", "2");

using namespace tryittest;

class TryItLayouts : public TryItFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        TryItFixture::SetUp();
        L10n::setLanguage(QString::fromLatin1(GetParam()));
        original_ = QApplication::font();
        QFont larger(QStringLiteral("DejaVu Sans"));
        larger.setPointSizeF(10 * 1.5);
        QApplication::setFont(larger);
    }
    void TearDown() override {
        TryItFixture::TearDown();
        QApplication::setFont(original_);
        L10n::setLanguage(QString());
    }

    void expectWhole(const char* situation) {
        SCOPED_TRACE(situation);
        page->resize(500, 620);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        QWidget* content = page->scrollArea()->widget();
        waitUntil([&] { return textfit::cutTexts(content).isEmpty() && textfit::overlaps(content).isEmpty(); }, 3000);
        const QStringList problems = textfit::cutTexts(content) + textfit::overlaps(content);
        EXPECT_TRUE(problems.isEmpty()) << qPrintable(problems.join(QLatin1Char('\n')));
        // Nothing wider than the panel: no sideways scrolling.
        QStringList widest;
        for (const QWidget* w : content->findChildren<QWidget*>())
            if (w->isVisibleTo(content) && w->minimumSizeHint().width() > page->scrollArea()->viewport()->width() * 3 / 4)
                widest << w->objectName() + QLatin1Char('/') + QString::fromLatin1(w->metaObject()->className()) +
                              QStringLiteral(" %1").arg(w->minimumSizeHint().width());
        EXPECT_LE(content->width(), page->scrollArea()->viewport()->width()) << qPrintable(widest.join(u'\n'));
    }
    QFont original_;
};

TEST_P(TryItLayouts, EveryTextShowsWhole) {
    L10n::setLanguage(QString::fromLatin1(GetParam()));
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->setExpanded(true);
    setup()->toggleWhisperList();
    ASSERT_NO_FATAL_FAILURE(expectWhole("the engine cards and the Whisper sizes"));

    setup()->setExpanded(false);
    settings->setSelectedEngine(EngineType::fluidAudio);
    downloads->beginDownload(EngineType::fluidAudio);
    downloads->setProgress(0.457, EngineType::fluidAudio);
    ASSERT_NO_FATAL_FAILURE(expectWhole("a download under way"));
    setup()->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(expectWhole("a download's progress on its card"));
    setup()->setExpanded(false);
    downloads->setDownloadingEngines({});
    downloads->setDownloadProgress({});

    microphone.set(false, true);
    ASSERT_NO_FATAL_FAILURE(expectWhole("no microphone"));
    microphone.settingsInstalled = false;
    page->openSettingsButton()->click();
    ASSERT_NO_FATAL_FAILURE(expectWhole("no microphone and no settings program"));
    microphone.set(true, true);

    settings->setSelectedEngine(EngineType::appleSpeechAnalyzer);
    script->texts = {QStringLiteral("This is my first dictation, and it shows in the box below the button whole.")};
    ASSERT_NO_FATAL_FAILURE(holdAndRelease());
    ASSERT_NO_FATAL_FAILURE(expectWhole("a transcript and the tip"));

    // A failed download on a machine without the recogniser: the banner.
    freshCase();
    L10n::setLanguage(QString::fromLatin1(GetParam()));
    runtimes->platformSpeech = false;
    server.setBehaviour(ModelDownloadManager::kEncoderFileName, hubtest::Behaviour(hubtest::Behaviour::Mode::status, 0, 503));
    ASSERT_NO_FATAL_FAILURE(makePage());
    setup()->selectEngine(EngineType::fluidAudio);
    ASSERT_TRUE(waitUntil([&] { return setup()->downloadErrorMessage().has_value(); }, 20000));
    ASSERT_NO_FATAL_FAILURE(expectWhole("the failure banner"));
}

INSTANTIATE_TEST_SUITE_P(Languages, TryItLayouts, ::testing::Values("en", "fr"));

}  // namespace
