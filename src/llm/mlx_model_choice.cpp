/*
 * Turns the two local model sizes into the strings that are stored, looked up and shown. The raw
 * value links them: the reverse lookup compares against it and the catalogue entry is found by it,
 * so both depend on its exact spelling. The picker's texts go through L10n at each call and are
 * not cached here.
 */
#include "llm/mlx_model_choice.h"

#include "core/l10n.h"
#include "models/model_catalogue.h"

QString rawValue(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b: return QStringLiteral("gemma4_e2b");
    case MLXModelChoice::gemma4_e4b: return QStringLiteral("gemma4_e4b");
    }
    return QString();
}

// Searches the list of choices, so a size added to the enum but not to allMLXModelChoices() could
// be stored yet never read back.
std::optional<MLXModelChoice> mlxModelChoiceFromRawValue(const QString& raw) {
    for (MLXModelChoice choice : allMLXModelChoices())
        if (rawValue(choice) == raw) return choice;
    return std::nullopt;
}

const QList<MLXModelChoice>& allMLXModelChoices() {
    static const QList<MLXModelChoice> list = {MLXModelChoice::gemma4_e2b, MLXModelChoice::gemma4_e4b};
    return list;
}

// Empty when the catalogue has no entry under this raw value.
QString downloadSizeGB(MLXModelChoice choice) {
    const std::optional<CatalogueModel> model = ModelCatalogue::find(ModelFamily::languageModel, rawValue(choice));
    return model ? model->gigabytes() : QString();
}

QString displayName(MLXModelChoice choice) {
    const QString size = choice == MLXModelChoice::gemma4_e4b ? QStringLiteral("E4B") : QStringLiteral("E2B");
    const std::optional<CatalogueModel> model = ModelCatalogue::find(ModelFamily::languageModel, rawValue(choice));
    // Decimal gigabytes with one decimal: 3400 megabytes give "3.4".
    const QString gigabytes = model ? QString::number(double(model->approximateMegabytes) / 1000.0, 'f', 1) : QString();
    return QStringLiteral("Gemma 4 ") + size + QStringLiteral(" (~") + gigabytes + QStringLiteral(" GB)");
}

namespace {

QStringList localized(std::initializer_list<const char*> keys) {
    QStringList out;
    for (const char* key : keys) out << L10n::string(key);
    return out;
}

}  // namespace

QStringList highlights(MLXModelChoice choice) {
    switch (choice) {
    case MLXModelChoice::gemma4_e2b:
        return localized({"Fast, about twice as quick as the larger Gemma", "Keeps names and numbers right, even on long dictations",
                          "Our top pick for changing the tone of a message", "Runs entirely on this computer once downloaded"});
    case MLXModelChoice::gemma4_e4b:
        return localized({"Higher rewrite quality than the smaller Gemma", "Strong across European languages",
                          "Same family as Gemma, same prompt behavior", "Runs entirely on this computer once downloaded"});
    }
    return {};
}

QStringList caveats(MLXModelChoice choice) {
    // The weights are held in memory while the model runs: about what the download takes.
    const QString size = downloadSizeGB(choice);
    // The size takes the place of %@, so "3.4" reads "One-time ~3.4 GB download".
    const QString download = L10n::string(QStringLiteral("One-time ~%@ GB download"), {size});
    const QString memory = L10n::string(QStringLiteral("Needs about %@ GB of free memory while it runs"), {size});
    switch (choice) {
    case MLXModelChoice::gemma4_e2b: return {download, memory};
    case MLXModelChoice::gemma4_e4b:
        // The larger model has one limitation more, placed between the download and the memory.
        return {download, L10n::string(QStringLiteral("Slower per rewrite than the smaller Gemma")), memory};
    }
    return {};
}
