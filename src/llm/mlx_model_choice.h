#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <optional>

// The size of the local Gemma model that rewrites, proofreads and translates.
// Stored in the user defaults as "gemma4_e2b" or "gemma4_e4b". The local
// model engine offers it as MLXLLMEngine::ModelChoice.
enum class MLXModelChoice {
    gemma4_e2b,
    gemma4_e4b,
};

QString rawValue(MLXModelChoice choice);
// Exact, case-sensitive match of a stored value; none for anything else.
std::optional<MLXModelChoice> mlxModelChoiceFromRawValue(const QString& raw);
const QList<MLXModelChoice>& allMLXModelChoices();
// "Gemma 4 E2B (~3.4 GB)" or "Gemma 4 E4B (~5.0 GB)".
QString displayName(MLXModelChoice choice);
// The download's size in gigabytes as the texts show it: "3.4" or "5.0".
QString downloadSizeGB(MLXModelChoice choice);

// What the model picker lists under its benefits and limitations, in the
// current language (each English sentence is its own key).
QStringList highlights(MLXModelChoice choice);
QStringList caveats(MLXModelChoice choice);
