/*
 * Checks the stored string, display name and list order of the model choices against one table,
 * converting raw values in both directions.
 */
#include "llm/mlx_model_choice.h"

#include <gtest/gtest.h>

#include <vector>

TEST(MLXModelChoice, StoredValuesAndDisplayNames) {
    struct Case {
        MLXModelChoice choice;
        const char* raw;
        const char* name;
    };
    const std::vector<Case> cases = {
        {MLXModelChoice::gemma4_e2b, "gemma4_e2b", "Gemma 4 E2B (~3.4 GB)"},
        {MLXModelChoice::gemma4_e4b, "gemma4_e4b", "Gemma 4 E4B (~5.0 GB)"},
    };
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(allMLXModelChoices().size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allMLXModelChoices().at(qsizetype(i)), c.choice);
        EXPECT_EQ(rawValue(c.choice), QString::fromUtf8(c.raw));
        EXPECT_EQ(mlxModelChoiceFromRawValue(QString::fromUtf8(c.raw)), c.choice);
        EXPECT_EQ(displayName(c.choice), QString::fromUtf8(c.name));
    }
    // Matching is exact: wrong case, a bare prefix or suffix, a trailing space and an empty string
    // give no value.
    for (const char* raw : {"gemma4_E2B", "gemma4", "e2b", "gemma4_e2b ", ""})
        EXPECT_FALSE(mlxModelChoiceFromRawValue(QString::fromUtf8(raw)).has_value()) << raw;
}
