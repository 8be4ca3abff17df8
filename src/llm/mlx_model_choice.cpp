#include "llm/mlx_model_choice.h"

#include "core/l10n.h"

QString rawValue(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("gemma4_e2b");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("gemma4_e4b");
    }
    return QString();
}

std::optional<MLXModelChoice> mlxModelChoiceFromRawValue(const QString& raw) {
    for (MLXModelChoice choice : allMLXModelChoices())
        if (rawValue(choice) == raw) return choice;
    return std::nullopt;
}

const QList<MLXModelChoice>& allMLXModelChoices() {
    static const QList<MLXModelChoice> list = {MLXModelChoice::gemma4_e2b, MLXModelChoice::gemma4_e4b};
    return list;
}

QString downloadSizeGB(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("3.4");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("5.0");
    }
    return QString();
}

QString displayName(MLXModelChoice choice) {
    const QString size = choice == MLXModelChoice::gemma4_e4b ? QStringLiteral("E4B") : QStringLiteral("E2B");
    return QStringLiteral("Gemma 4 ") + size + QStringLiteral(" (~") + downloadSizeGB(choice) + QStringLiteral(" GB)");
}

namespace {

QStringList localized(std::initializer_list<const char*> keys) {
    QStringList out;
    for (const char* key : keys) out << L10n::string(QString::fromUtf8(key));
    return out;
}

}  // namespace

QStringList highlights(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b:
        return localized({"Fast, about twice as quick as the larger Gemma", "Keeps names and numbers right, even on long dictations",
                          "Our top pick for changing the tone of a message", "Runs entirely on your Mac once downloaded"});
    case MLXModelChoice::gemma4_e4b:
        return localized({"Higher rewrite quality than the smaller Gemma", "Strong across European languages",
                          "Same family as Gemma, same prompt behavior", "Runs entirely on your Mac once downloaded"});
    }
    return {};
}

QStringList caveats(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b: return localized({"One-time ~3.4 GB download", "Needs a Mac with Apple silicon"});
    case MLXModelChoice::gemma4_e4b:
        return localized({"One-time ~5.0 GB download", "Slower per rewrite than the smaller Gemma", "Needs a Mac with Apple silicon"});
    }
    return {};
}
