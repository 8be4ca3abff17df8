/*
 * Maps the program's state and the finer processing phase to text: localised titles, symbol names,
 * log forms and raw strings. Each lookup is a switch over the stored enum value, and the two
 * classes share no data, only the "state.transcribing" title key. A phase's title is built in a
 * chain, from rawValue() through titleKey() to L10n::string(), so a changed raw string also
 * changes the key that is looked up.
 */
#include "base/app_state.h"

#include "core/l10n.h"

#include <algorithm>
#include <cmath>

AppState::AppState(Kind kind, double progress) : kind_(kind), progress_(progress) {
    // Only finite fractions are ever published.
    if (!std::isfinite(progress_)) progress_ = 0.0;
    // The finite test has to come first: NaN compares false with both bounds, so the clamp would
    // return it unchanged and the state would no longer equal itself. An infinite value has
    // already become 0 here, while 1.7 becomes 1.
    progress_ = std::clamp(progress_, 0.0, 1.0);
}

QString AppState::localizedTitle() const {
    switch (kind_) {
    case Kind::launching: return L10n::string(QStringLiteral("state.launching"));
    case Kind::needsPermissions: return L10n::string(QStringLiteral("state.needs_permissions"));
    case Kind::needsModelDownload: return L10n::string(QStringLiteral("state.needs_model"));
    case Kind::needsLanguage: return L10n::string(QStringLiteral("state.needs_language"));
    case Kind::downloadingModel:
        // Truncating keeps 0.999 at 99 instead of announcing 100 early. The small addend makes up
        // for binary rounding: 0.29 * 100 comes out just under 29 and would otherwise show as 28.
        return L10n::string(QStringLiteral("state.downloading %lld"), {qlonglong(std::trunc(progress_ * 100.0 + 1e-6))});
    case Kind::loadingModel: return L10n::string(QStringLiteral("state.loading_model"));
    case Kind::idle: return L10n::string(QStringLiteral("state.idle"));
    case Kind::recording: return L10n::string(QStringLiteral("state.recording"));
    case Kind::transcribing: return L10n::string(QStringLiteral("state.transcribing"));
    case Kind::previewing: return L10n::string(QStringLiteral("state.previewing"));
    case Kind::injecting: return L10n::string(QStringLiteral("state.injecting"));
    }
    // Reached only when kind_ holds no listed value. Without a default case, the compiler can warn
    // when a new Kind is not handled.
    return QString();
}

QString AppState::iconName() const {
    switch (kind_) {
    case Kind::launching: return QStringLiteral("hourglass");
    case Kind::needsPermissions: return QStringLiteral("lock.shield");
    case Kind::needsModelDownload: return QStringLiteral("arrow.down.circle");
    case Kind::needsLanguage: return QStringLiteral("globe");
    case Kind::downloadingModel: return QStringLiteral("arrow.down.circle.fill");
    case Kind::loadingModel: return QStringLiteral("hourglass");
    case Kind::idle: return QStringLiteral("mic");
    case Kind::recording: return QStringLiteral("mic.fill");
    case Kind::transcribing: return QStringLiteral("hourglass");
    case Kind::previewing: return QStringLiteral("doc.text");
    case Kind::injecting: return QStringLiteral("arrow.right.doc.on.clipboard");
    }
    return QString();
}

QString AppState::description() const {
    switch (kind_) {
    case Kind::launching: return QStringLiteral("launching");
    case Kind::needsPermissions: return QStringLiteral("needsPermissions");
    case Kind::needsModelDownload: return QStringLiteral("needsModelDownload");
    case Kind::needsLanguage: return QStringLiteral("needsLanguage");
    case Kind::downloadingModel:
        // Up to 15 significant digits hide binary noise, so 0.1 + 0.2 is written as 0.3.
        return QStringLiteral("downloadingModel(progress: %1)").arg(QString::number(progress_, 'g', 15));
    case Kind::loadingModel: return QStringLiteral("loadingModel");
    case Kind::idle: return QStringLiteral("idle");
    case Kind::recording: return QStringLiteral("recording");
    case Kind::transcribing: return QStringLiteral("transcribing");
    case Kind::previewing: return QStringLiteral("previewing");
    case Kind::injecting: return QStringLiteral("injecting");
    }
    return QString();
}

// The inverse of rawValue(), matched exactly and with case. The table and that switch must change
// together: a phase missing here still compiles, but its text reads back as nullopt, like any
// unknown or empty string.
std::optional<ProcessingStep> ProcessingStep::fromRawValue(const QString& raw) {
    static const std::pair<const char*, Value> table[] = {
        {"warming_up", warmingUp},   {"transcribing", transcribing}, {"translating", translating},
        {"downloading_model", downloadingModel}, {"correcting", correcting}, {"injecting", injecting},
    };
    for (const auto& [text, value] : table)
        if (raw == QLatin1String(text)) return ProcessingStep(value);
    return std::nullopt;
}

QString ProcessingStep::rawValue() const {
    switch (value_) {
    case warmingUp: return QStringLiteral("warming_up");
    case transcribing: return QStringLiteral("transcribing");
    case translating: return QStringLiteral("translating");
    case downloadingModel: return QStringLiteral("downloading_model");
    case correcting: return QStringLiteral("correcting");
    case injecting: return QStringLiteral("injecting");
    }
    return QString();
}

QString ProcessingStep::titleKey() const {
    if (value_ == transcribing) return QStringLiteral("state.transcribing");
    return QStringLiteral("processing.step.") + rawValue();
}

QString ProcessingStep::localizedTitle() const { return L10n::string(titleKey()); }

QString ProcessingStep::localizedTitle(std::optional<double> fraction) const {
    // Presence is tested before the fraction is dereferenced, so the order matters.
    if (value_ != transcribing || !fraction || !std::isfinite(*fraction)) return localizedTitle();
    // The fraction comes straight from the caller, hence the clamp: 1.2 gives 100, and 0.405 gives
    // 40.
    const qlonglong percent = qlonglong(std::trunc(std::clamp(*fraction, 0.0, 1.0) * 100.0 + 1e-6));
    return L10n::string(QStringLiteral("state.transcribing.progress %lld"), {percent});
}

ProcessingStep ProcessingStep::reconciled(bool downloadActive, bool downloadShown) const {
    // Both phases are accepted, so the result can be passed in again and switch either way as the
    // download starts or ends.
    if (value_ != downloadingModel && value_ != correcting) return *this;
    return (downloadActive && downloadShown) ? ProcessingStep(downloadingModel) : ProcessingStep(correcting);
}
