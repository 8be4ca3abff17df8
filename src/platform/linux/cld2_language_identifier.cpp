// Language recognition through CLD2 (Compact Language Detector 2).
//
// CLD2 reports, for a text, up to three languages with the percentage of the
// text's letters each one covers, and a flag saying whether the top answer is
// clearly ahead. Those become hypotheses here as follows:
//   - languages CLD2 could not name (UNKNOWN_LANGUAGE, bare scripts) are left out;
//   - each remaining percentage is divided by the sum of the remaining
//     percentages, so a text in one language gets probability 1 and a mixed
//     text shares it by coverage (70 % English, 30 % French -> 0.7 / 0.3);
//   - an answer CLD2 calls unreliable is halved, so it never exceeds 0.5;
//   - the dominant language is the hypothesis with the largest share.
// Short texts: CLD2 answers "unknown" for a few letters it cannot tell apart;
// in the strict mode that is no dominant language, in the best-effort mode
// CLD2 is asked again for its best guess, which is then marked unreliable.

#include "platform/language_identifier.h"

#include <cstdio>  // compact_lang_det.h uses FILE without including it

#include <cld2/public/compact_lang_det.h>

#include <algorithm>

namespace {

// CLD2's codes where this program spells a language differently.
QString programCode(const char* cld2Code) {
    const QString code = QString::fromLatin1(cld2Code);
    if (code == QLatin1String("iw")) return QStringLiteral("he");
    if (code == QLatin1String("zh")) return QStringLiteral("zh-Hans");
    if (code == QLatin1String("no")) return QStringLiteral("nb");
    if (code == QLatin1String("jw")) return QStringLiteral("jv");
    return code;
}

bool isNamedLanguage(CLD2::Language language) {
    if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return false;
    const char* code = CLD2::LanguageCode(language);
    if (code == nullptr || *code == '\0') return false;
    // Bare scripts ("xx-Qaai") are not languages.
    return !(code[0] == 'x' && code[1] == 'x' && code[2] == '-');
}

class Cld2LanguageIdentifier final : public LanguageIdentifier {
public:
    LanguageIdentification identify(const QString& text, int maximumHypotheses, ShortText shortText) const override {
        LanguageIdentification result;
        const int wanted = std::clamp(maximumHypotheses, 1, 3);
        const QByteArray utf8 = text.toUtf8();
        if (utf8.isEmpty()) return result;

        CLD2::Language languages[3];
        int percents[3];
        double scores[3];
        int textBytes = 0;
        bool reliable = false;
        int validPrefix = 0;
        auto detect = [&](int flags) {
            return CLD2::ExtDetectLanguageSummaryCheckUTF8(utf8.constData(), int(utf8.size()), true, nullptr, flags,
                                                            languages, percents, scores, nullptr, &textBytes,
                                                            &reliable, &validPrefix);
        };
        CLD2::Language top = detect(0);
        if (!isNamedLanguage(top)) {
            if (shortText == ShortText::strict) return result;
            top = detect(CLD2::kCLDFlagBestEffort);
            if (!isNamedLanguage(top)) return result;
            reliable = false;
        }

        QList<LanguageHypothesis> hypotheses;
        int total = 0;
        for (int i = 0; i < 3; ++i) {
            if (!isNamedLanguage(languages[i]) || percents[i] <= 0) continue;
            hypotheses.append({programCode(CLD2::LanguageCode(languages[i])), double(percents[i])});
            total += percents[i];
        }
        if (hypotheses.isEmpty()) {
            // The summary can stay empty on a best-effort guess: the guess alone, unreliable.
            hypotheses.append({programCode(CLD2::LanguageCode(top)), 1.0});
            total = 1;
            reliable = false;
        }
        const double scale = reliable ? 1.0 : 0.5;
        for (LanguageHypothesis& hypothesis : hypotheses) hypothesis.probability = hypothesis.probability / total * scale;
        std::stable_sort(hypotheses.begin(), hypotheses.end(),
                         [](const LanguageHypothesis& a, const LanguageHypothesis& b) {
                             return a.probability > b.probability;
                         });

        // CLD2's own answer weighs scores as well as coverage and can name the
        // runner-up of a near tie; the dominant language here is always the
        // hypothesis with the largest share.
        result.dominantLanguage = hypotheses.first().code;
        result.reliable = reliable;
        result.hypotheses = hypotheses.mid(0, wanted);
        return result;
    }
};

}  // namespace

double LanguageIdentification::probability(const QString& code) const {
    for (const LanguageHypothesis& hypothesis : hypotheses)
        if (hypothesis.code == code) return hypothesis.probability;
    return 0;
}

std::shared_ptr<const LanguageIdentifier> LanguageIdentifier::shared() {
    static const std::shared_ptr<const LanguageIdentifier> identifier = std::make_shared<Cld2LanguageIdentifier>();
    return identifier;
}
