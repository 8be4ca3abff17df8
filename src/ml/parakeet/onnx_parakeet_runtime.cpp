// The speech layer of the Parakeet engine on ONNX Runtime: the TDT
// recogniser, the Silero voice-activity detector and the CTC vocabulary
// pieces, composed behind ParakeetRuntime.

#include "ml/parakeet/parakeet_runtime.h"

#include "ml/parakeet/onnx_ctc_p.h"
#include "ml/parakeet/onnx_parakeet_p.h"

namespace {

// Holds no fields, so the single instance behind system() has nothing of its own to guard between
// callers. Failures reach the caller as exceptions; the detector is the one part whose factory
// reports them by return value, so they are converted here.
class OnnxParakeetRuntime final : public ParakeetRuntime {
public:
    std::shared_ptr<ParakeetModels> loadModels(const QString& folder) override { return loadOnnxParakeetModels(folder); }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer(std::shared_ptr<ParakeetModels> models) override {
        return makeOnnxParakeetRecognizer(std::move(models));
    }
    std::shared_ptr<VoiceActivityDetector> makeVoiceActivityDetector() override {
        const QString path = VoiceActivityDetector::bundledSileroModelPath();
        // An empty path means no model was found, so this stops with a message naming the file
        // before an open is tried.
        if (path.isEmpty())
            throw ParakeetRuntimeError(QStringLiteral("The voice-activity model silero_vad_v5.onnx is not installed"));
        QString error;
        std::unique_ptr<VoiceActivityDetector> detector = VoiceActivityDetector::silero(path, error);
        // The factory signals failure with null and fills `error`, which becomes the text of the
        // exception.
        if (!detector) throw ParakeetRuntimeError(error);
        return std::shared_ptr<VoiceActivityDetector>(std::move(detector));
    }
    std::shared_ptr<CtcModels> loadCtcModels(const QString& folder) override { return loadOnnxCtcModels(folder); }
    std::shared_ptr<CtcTokenizer> loadCtcTokenizer(const QString& folder) override {
        // The leading :: is needed: without it the name resolves to this member, which would call
        // itself without end.
        return ::loadCtcTokenizer(folder);
    }
    std::shared_ptr<KeywordSpotter> makeKeywordSpotter(std::shared_ptr<CtcModels> models, int blankId) override {
        return makeOnnxKeywordSpotter(std::move(models), blankId);
    }
    std::shared_ptr<VocabularyRescorer> makeRescorer(std::shared_ptr<KeywordSpotter> spotter,
                                                     const VocabularyContext& context,
                                                     const RescorerConfiguration& configuration,
                                                     const QString& modelsFolder) override {
        return makeCtcVocabularyRescorer(std::move(spotter), context, configuration, modelsFolder);
    }
};

}  // namespace

std::shared_ptr<ParakeetRuntime> ParakeetRuntime::system() {
    // Initialised once even when several threads make the first call; the static keeps a
    // reference, so the layer lives until the program exits.
    static const std::shared_ptr<ParakeetRuntime> runtime = std::make_shared<OnnxParakeetRuntime>();
    return runtime;
}
