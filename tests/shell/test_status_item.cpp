// The tray item tells what went wrong: the controller's published error or a
// refused start, with what to do, in its tooltip and its menu, until a later
// dictation succeeds.

#include "shell/status_item.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "support/fake_environment.h"
#include "support/test_support.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

class StatusItemNotice : public ::testing::Test {
protected:
    void SetUp() override {
        model.setState(AppState::idle);
        item = std::make_unique<StatusItem>(&model, host);
    }
    void TearDown() override { L10n::setLanguage(QString()); }

    QString tooltip() const { return item->trayIcon()->toolTip(); }
    // The visible menu lines, in order.
    QStringList menuLines() const {
        QStringList lines;
        for (QAction* action : item->trayIcon()->contextMenu()->actions())
            if (action->isVisible() && !action->isSeparator()) lines << action->text();
        return lines;
    }

    SceneHost host;
    AppViewModel model{nullptr, quietEnvironment()};
    std::unique_ptr<StatusItem> item;
};

TEST_F(StatusItemNotice, ThePublishedErrorAndItsRecoveryAreShownInBothLanguages) {
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        const TalvoError error(TalvoError::microphoneAccessDenied);
        model.setError(error);
        const QString text = error.errorDescription();
        const QString recovery = *error.recoverySuggestion();
        EXPECT_TRUE(tooltip().contains(text)) << qPrintable(tooltip());
        EXPECT_TRUE(tooltip().contains(recovery)) << qPrintable(tooltip());
        EXPECT_TRUE(tooltip().startsWith(L10n::string(QStringLiteral("menubar.tooltip %@"),
                                                      {AppState(AppState::idle).localizedTitle()})));
        const QStringList lines = menuLines();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], text);
        EXPECT_EQ(lines[1], recovery);
    }
}

TEST_F(StatusItemNotice, TheTooltipSaysHowFarALongTranscriptionHasComeInBothLanguages) {
    const struct {
        const char* language;
        const char* title;
    } cases[] = {{"en", "Transcribing… 40%"}, {"fr", "Transcription… 40 %"}};
    for (const auto& c : cases) {
        L10n::setLanguage(QString::fromLatin1(c.language));
        model.setState(AppState::transcribing);
        model.setProcessingStep(ProcessingStep::transcribing);
        const QString plain = L10n::string(QStringLiteral("menubar.tooltip %@"),
                                           {AppState(AppState::transcribing).localizedTitle()});
        EXPECT_EQ(tooltip(), plain);
        model.setTranscriptionProgress(0.4);
        EXPECT_EQ(tooltip(), L10n::string(QStringLiteral("menubar.tooltip %@"), {QString::fromUtf8(c.title)}));
        // The dictation moves on: the plain state again.
        model.setState(AppState::idle);
        EXPECT_FALSE(model.transcriptionProgress());
        EXPECT_EQ(tooltip(), L10n::string(QStringLiteral("menubar.tooltip %@"), {AppState(AppState::idle).localizedTitle()}));
    }
}

TEST_F(StatusItemNotice, AnErrorWithoutRecoveryShowsOneLine) {
    model.setError(TalvoError::transcriptionFailed(QStringLiteral("no engine")));
    const QStringList lines = menuLines();
    ASSERT_EQ(lines.size(), 3) << qPrintable(lines.join(u'|'));  // the error, Settings, Quit
    EXPECT_TRUE(lines[0].contains(QStringLiteral("no engine")));
}

TEST_F(StatusItemNotice, ARefusedStartIsShownUntilALaterDictationSucceeds) {
    const DictationNotice refused = DictationNotice::refusedWhileBusy(QStringLiteral("Transcribing"));
    model.publishDictationNotice(refused);
    EXPECT_TRUE(tooltip().contains(refused.message));
    EXPECT_EQ(menuLines().mid(0, 2), (QStringList{refused.message, refused.recovery}));
    // A failed dictation leaves the notice; a successful one clears it.
    emit model.dictationEnded(1, false);
    EXPECT_TRUE(item->notice());
    emit model.dictationEnded(1, true);
    EXPECT_FALSE(item->notice());
    EXPECT_FALSE(tooltip().contains(refused.message));
    EXPECT_EQ(menuLines().size(), 2);

    model.setError(TalvoError(TalvoError::audioRecordingFailed));
    EXPECT_TRUE(item->notice());
    emit model.dictationEnded(2, true);
    EXPECT_FALSE(item->notice());
}

TEST_F(StatusItemNotice, AnErrorTheControllerWithdrawsIsNoLongerShown) {
    model.setError(TalvoError(TalvoError::injectionFailed));
    ASSERT_TRUE(item->notice());
    model.setError(std::nullopt);
    EXPECT_FALSE(item->notice());
    EXPECT_EQ(menuLines().size(), 2);
}

// A failed dictation's notice reaches the tray in the same plain words as
// the indicator's card: no host name, no path; its long lines wrap inside a
// width that follows the font and stays inside the screen.
TEST_F(StatusItemNotice, ADictationsNoticeIsShownInPlainWordsWrappedInsideTheScreen) {
    DictationNotice::TranscriptionFailure failure;
    failure.error = TranscriptionError::modelLoadFailed(
        QStringLiteral("The network transfer failed: Host huggingface.co not found (/home/u/.cache/murmela/a.onnx)"));
    failure.engine = EngineType::fluidAudio;
    failure.modelPresent = false;
    const DictationNotice notice = DictationNotice::fromTranscriptionFailure(
        failure, QStringLiteral("/home/u/.local/share/be.corvane.murmela/untranscribed/recording.wav"));
    model.publishDictationNotice(notice);
    const QStringList lines = menuLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], notice.message + u' ' + DictationNotice::keptRecordingSentence());
    EXPECT_EQ(lines[1], notice.recovery);
    for (const QString& shown : {lines[0], lines[1], tooltip()}) {
        EXPECT_FALSE(shown.contains(u'/')) << qPrintable(shown);
        EXPECT_FALSE(shown.contains(QStringLiteral("huggingface"))) << qPrintable(shown);
    }
    auto* label = item->trayIcon()->contextMenu()->findChild<QLabel*>(QStringLiteral("noticeLineLabel"));
    ASSERT_NE(label, nullptr) << "a line that wraps";
    EXPECT_EQ(label->text(), lines[0]);
    const QFontMetrics metrics(label->font());
    EXPECT_LE(label->width(), QGuiApplication::primaryScreen()->availableGeometry().width() / 2);
    EXPECT_LT(label->width(), metrics.horizontalAdvance(lines[0])) << "the long line is wrapped, not cut";
    EXPECT_GE(label->height(), 2 * metrics.lineSpacing());
    EXPECT_EQ(label->height(), label->heightForWidth(label->width())) << "every wrapped line shows";

    // Its ways out are menu items too; the download one opens the model window.
    EXPECT_EQ(lines.mid(2, 3), (QStringList{DictationNotice::actionTitle(DictationNotice::Action::downloadModel),
                                            DictationNotice::actionTitle(DictationNotice::Action::chooseEngine),
                                            DictationNotice::actionTitle(DictationNotice::Action::showRecording)}));
    int opened = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("openWindow_model-download"), &context,
                                                    [&opened](const QVariantMap&) { ++opened; });
    for (QAction* action : item->trayIcon()->contextMenu()->actions())
        if (action->text() == lines[2]) action->trigger();
    EXPECT_EQ(opened, 1);
    // A later notice replaces them.
    model.setError(TalvoError(TalvoError::injectionFailed));
    EXPECT_EQ(menuLines().size(), 3);
}

}  // namespace
