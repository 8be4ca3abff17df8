// The controller's side of the download of the selected engine's model
// (the Parakeet model, or the selected Whisper variant): the model it needs;
// DownloadsInProgress does the download.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "core/l10n.h"
#include "models/model_catalogue.h"
#include "platform/settings_keys.h"

#include <QLocale>

using namespace controller_detail;

AppViewModel::RequiredModel AppViewModel::requiredModel() const {
    RequiredModel model;
    const std::optional<EngineType> selected =
        engineTypeFromRawValue(defaults().value(SettingsKeys::selectedTranscriptionEngine));
    if (selected == EngineType::whisperKit) {
        // The variant the model check asks for (isSelectedModelAvailable).
        const QString stored =
            defaults().stringForKey(SettingsKeys::selectedWhisperModel).value_or(QStringLiteral("small"));
        const WhisperModelVariant variant = whisperModelVariantFromRawValue(stored).value_or(WhisperModelVariant::small);
        model.engine = EngineType::whisperKit;
        model.whisperVariant = variant;
        model.name = QStringLiteral("Whisper ") + displayName(variant);
        model.size = L10n::string(QStringLiteral("download.info.size_label %@"), {sizeLabel(variant)});
        return model;
    }
    if (selected == EngineType::qwen3) {
        model.engine = EngineType::qwen3;
        model.name = displayName(EngineType::qwen3);
        model.size = L10n::string(QStringLiteral("download.info.size_label %@"), {ModelCatalogue::qwen3Speech().sizeLabel()});
        return model;
    }
    model.name = L10n::string(QStringLiteral("download.info.model"));
    // What the Parakeet export's int8 files take, in gigabytes (the model catalogue's size).
    model.size = L10n::string(QStringLiteral("download.info.size %@"),
                              {L10n::decimal(ModelCatalogue::parakeetSpeech().approximateMegabytes / 1000.0, 1)});
    return model;
}
