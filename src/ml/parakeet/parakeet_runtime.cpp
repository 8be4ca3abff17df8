/*
 * Supplies the fixed list of language codes from which a caller picks the hint for transcribe().
 */
#include "ml/parakeet/parakeet_runtime.h"

const QStringList& ParakeetRecognizer::languageCodes() {
    // Built once on the first call, even if threads race, and kept until exit, so the returned
    // reference stays valid.
    static const QStringList codes = {
        QStringLiteral("en"), QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("it"),
        QStringLiteral("pt"), QStringLiteral("ro"), QStringLiteral("nl"), QStringLiteral("da"), QStringLiteral("sv"),
        QStringLiteral("fi"), QStringLiteral("hu"), QStringLiteral("et"), QStringLiteral("lv"), QStringLiteral("lt"),
        QStringLiteral("mt"), QStringLiteral("pl"), QStringLiteral("cs"), QStringLiteral("sk"), QStringLiteral("sl"),
        QStringLiteral("hr"), QStringLiteral("bs"), QStringLiteral("ru"), QStringLiteral("uk"), QStringLiteral("be"),
        QStringLiteral("bg"), QStringLiteral("sr"), QStringLiteral("el"),
    };
    return codes;
}
