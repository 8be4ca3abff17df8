// The tray item tells what went wrong: the controller's published error or a
// refused start, with what to do, in its tooltip and its menu, until a later
// dictation succeeds.

#include "shell/status_item.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "support/fake_environment.h"
#include "support/test_support.h"

#include <QAction>
#include <QMenu>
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
    emit model.startRefused(QStringLiteral("not recorded"), QStringLiteral("wait"));
    EXPECT_TRUE(tooltip().contains(QStringLiteral("not recorded")));
    EXPECT_EQ(menuLines().mid(0, 2), (QStringList{QStringLiteral("not recorded"), QStringLiteral("wait")}));
    // A failed dictation leaves the notice; a successful one clears it.
    emit model.dictationEnded(1, false);
    EXPECT_TRUE(item->notice());
    emit model.dictationEnded(1, true);
    EXPECT_FALSE(item->notice());
    EXPECT_FALSE(tooltip().contains(QStringLiteral("not recorded")));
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

}  // namespace
