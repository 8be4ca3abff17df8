/*
 * Pins down the names, texts and equality of the app states and processing steps that the rest of
 * the program shows or stores. The tests are mostly tables: a row gives an input and the expected
 * result, and a loop runs the rows with the key or raw value as failure text. Titles are compared
 * with what L10n returns for a key, so the tests that depend on wording set the language to
 * English first.
 */
#include "base/app_state.h"
#include "core/l10n.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AppState, TitlesAndSymbolsFollowTheTable) {
    L10n::setLanguage(QStringLiteral("en"));
    struct Case {
        AppState state;
        const char* key;
        const char* symbol;
    };
    // The download state is left out of the table because it carries a progress value and is built
    // by a function; its icon is checked after the loop.
    const std::vector<Case> cases = {
        {AppState::launching, "state.launching", "hourglass"},
        {AppState::needsPermissions, "state.needs_permissions", "lock.shield"},
        {AppState::needsModelDownload, "state.needs_model", "arrow.down.circle"},
        {AppState::needsLanguage, "state.needs_language", "globe"},
        {AppState::loadingModel, "state.loading_model", "hourglass"},
        {AppState::idle, "state.idle", "mic"},
        {AppState::recording, "state.recording", "mic.fill"},
        {AppState::transcribing, "state.transcribing", "hourglass"},
        {AppState::previewing, "state.previewing", "doc.text"},
        {AppState::injecting, "state.injecting", "arrow.right.doc.on.clipboard"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.iconName(), QString::fromLatin1(c.symbol)) << c.key;
        EXPECT_EQ(c.state.localizedTitle(), L10n::string(QString::fromLatin1(c.key))) << c.key;
        // Comparing with L10n alone would pass if the key had no translation and came back
        // unchanged on both sides, so the title must also differ from the key.
        EXPECT_NE(c.state.localizedTitle(), QString::fromLatin1(c.key)) << "no text for " << c.key;
    }
    EXPECT_EQ(AppState::downloading(0.3).iconName(), QStringLiteral("arrow.down.circle.fill"));
}

TEST(AppState, DownloadPercentIsTruncated) {
    L10n::setLanguage(QStringLiteral("en"));
    const QString key = QStringLiteral("state.downloading %lld");
    EXPECT_EQ(AppState::downloading(0.0).localizedTitle(), L10n::string(key, {0}));
    // 0.457 is 45.7 percent, which must show as 45; rounding would give 46. Cutting off means that
    // 100 appears no sooner than the download is complete.
    EXPECT_EQ(AppState::downloading(0.457).localizedTitle(), L10n::string(key, {45}));
    EXPECT_EQ(AppState::downloading(1.0).localizedTitle(), L10n::string(key, {100}));
    // Checks the finished English text too, since the comparisons above would also hold if the
    // number were missing from both sides.
    EXPECT_TRUE(AppState::downloading(0.457).localizedTitle().contains(QStringLiteral("45%")));
}

TEST(AppState, EqualityComparesCaseAndProgress) {
    EXPECT_EQ(AppState::downloading(0.5), AppState::downloading(0.5));
    EXPECT_NE(AppState::downloading(0.5), AppState::downloading(0.6));
    // Wrapping both cases makes this a comparison of AppState objects, so it exercises their own
    // equality.
    EXPECT_NE(AppState(AppState::idle), AppState(AppState::launching));
    EXPECT_EQ(AppState(AppState::idle), AppState::idle);
    // A default-constructed state has to be the launch state.
    EXPECT_EQ(AppState().kind(), AppState::Kind::launching);
}

TEST(AppState, DescriptionIsThePlainCaseForm) {
    EXPECT_EQ(AppState(AppState::needsModelDownload).description(), QStringLiteral("needsModelDownload"));
    EXPECT_EQ(AppState::downloading(0.5).description(), QStringLiteral("downloadingModel(progress: 0.5)"));
}

TEST(ProcessingStep, ConstructionFromStoredValuesIsExact) {
    struct Case {
        const char* raw;
        std::optional<ProcessingStep::Value> expected;
    };
    // The last three rows must be refused: matching depends on case, the case name with a capital
    // inside is not the stored form, and an empty string is no step.
    const std::vector<Case> cases = {
        {"warming_up", ProcessingStep::warmingUp},
        {"transcribing", ProcessingStep::transcribing},
        {"translating", ProcessingStep::translating},
        {"downloading_model", ProcessingStep::downloadingModel},
        {"correcting", ProcessingStep::correcting},
        {"injecting", ProcessingStep::injecting},
        {"Transcribing", std::nullopt},
        {"downloadingModel", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto step = ProcessingStep::fromRawValue(QString::fromLatin1(c.raw));
        // Stops the test on a mismatch, so that below a present step guarantees a present expected
        // value to dereference.
        ASSERT_EQ(step.has_value(), c.expected.has_value()) << c.raw;
        if (step) {
            EXPECT_EQ(step->value(), *c.expected);
            EXPECT_EQ(step->rawValue(), QString::fromLatin1(c.raw));
        }
    }
}

TEST(ProcessingStep, TitleKeys) {
    EXPECT_EQ(ProcessingStep(ProcessingStep::transcribing).titleKey(), QStringLiteral("state.transcribing"));
    EXPECT_EQ(ProcessingStep(ProcessingStep::warmingUp).titleKey(), QStringLiteral("processing.step.warming_up"));
    EXPECT_EQ(ProcessingStep(ProcessingStep::transcribing).localizedTitle(),
              AppState(AppState::transcribing).localizedTitle());
}

TEST(ProcessingStep, ReconciledOnlyMovesBetweenDownloadAndCorrection) {
    using S = ProcessingStep;
    // The two flags are passed to reconciled() in this order. Correcting turns into downloading
    // when both are true, and downloading falls back to correcting as soon as one is false. Steps
    // outside this pair come back unchanged whatever the flags say.
    struct Case {
        S::Value step;
        bool active, shown;
        S::Value expected;
    };
    const std::vector<Case> cases = {
        {S::transcribing, true, true, S::transcribing},
        {S::correcting, true, true, S::downloadingModel},
        {S::correcting, true, false, S::correcting},
        {S::downloadingModel, true, false, S::correcting},
        {S::downloadingModel, false, true, S::correcting},
        {S::downloadingModel, false, false, S::correcting},
        {S::injecting, true, true, S::injecting},
        {S::warmingUp, false, false, S::warmingUp},
        {S::translating, true, true, S::translating},
    };
    for (const auto& c : cases) EXPECT_EQ(S(c.step).reconciled(c.active, c.shown), S(c.expected)) << int(c.step);
}
