#include "llm/mlx_model_choice.h"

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

QString displayName(MLXModelChoice choice) {
    QString size;
    QString download;
    switch (choice) {
    case MLXModelChoice::gemma4_e2b:
        size = QStringLiteral("E2B");
        download = QStringLiteral("~3.4 GB");
        break;
    case MLXModelChoice::gemma4_e4b:
        size = QStringLiteral("E4B");
        download = QStringLiteral("~5.0 GB");
        break;
    }
    return QStringLiteral("Gemma 4 ") + size + QStringLiteral(" (") + download + QStringLiteral(")");
}
