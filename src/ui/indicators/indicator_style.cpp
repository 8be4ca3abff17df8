/*
 * Maps indicator styles and screen positions to their stored strings, localisation keys and
 * symbols, computes where a window goes, and keeps the user's two choices. Two constant tables
 * drive the conversions in both directions, and their row order is also the order of the lists
 * offered to callers. Placement is plain arithmetic done separately for each axis, followed by
 * clamping. The manager reads and writes strings in the user defaults and runs them through the
 * same table lookups when a caller asks for a resolved value.
 */
#include "ui/indicators/indicator_style.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"

#include <algorithm>

namespace {

// One style's constant data. The raw string is what user defaults and JSON hold, so changing it
// makes choices saved earlier undecodable, and they then resolve to the fallback. The title key
// also forms the start of the description key.
struct StyleRow {
    RecordingIndicatorStyle style;
    const char* raw;
    const char* titleKey;
    const char* symbol;
};

// One row per style, in the fixed order.
constexpr StyleRow kStyles[] = {
    {RecordingIndicatorStyle::pulseBadge, "pulseBadge", "indicator.style.pulse_badge", "circle.fill"},
    {RecordingIndicatorStyle::microBars, "microBars", "indicator.style.micro_bars", "waveform"},
    {RecordingIndicatorStyle::soundRing, "soundRing", "indicator.style.sound_ring", "circle.dashed"},
    {RecordingIndicatorStyle::glowPill, "glowPill", "indicator.style.glow_pill", "capsule.fill"},
    {RecordingIndicatorStyle::volumeArc, "volumeArc", "indicator.style.volume_arc", "gauge.medium"},
    {RecordingIndicatorStyle::brutalist, "brutalist", "indicator.style.brutalist", "square.fill"},
    {RecordingIndicatorStyle::floatingOrb, "floatingOrb", "indicator.style.floating_orb", "circle.hexagongrid.fill"},
    {RecordingIndicatorStyle::ringPulse, "ringPulse", "indicator.style.ring_pulse", "circle.circle"},
    {RecordingIndicatorStyle::typography, "typography", "indicator.style.typography", "textformat.size"},
    {RecordingIndicatorStyle::cassette, "cassette", "indicator.style.cassette", "opticaldisc.fill"},
};

// Searches the table from the top and returns a reference into it, which stays valid for the whole
// run. A value that matches no row gets the first one, pulseBadge, so the first row must remain
// the fallback style.
const StyleRow& rowOf(RecordingIndicatorStyle style) {
    for (const StyleRow& row : kStyles)
        if (row.style == style) return row;
    return kStyles[0];
}

// The strings serve twice: as the stored value and as the last part of the title key. Renaming one
// therefore breaks saved choices and the translation lookup together.
constexpr std::pair<IndicatorPosition, const char*> kPositions[] = {
    {IndicatorPosition::topLeft, "topLeft"},           {IndicatorPosition::topCenter, "topCenter"},
    {IndicatorPosition::topRight, "topRight"},         {IndicatorPosition::centerLeft, "centerLeft"},
    {IndicatorPosition::center, "center"},             {IndicatorPosition::centerRight, "centerRight"},
    {IndicatorPosition::bottomLeft, "bottomLeft"},     {IndicatorPosition::bottomCenter, "bottomCenter"},
    {IndicatorPosition::bottomRight, "bottomRight"},
};

constexpr double kPlacementMargin = 20.0;

// A third of one axis, used for columns and rows alike. Leading means left or top and trailing
// means right or bottom, because y grows downwards.
enum class Band { leading, middle, trailing };

Band columnOf(IndicatorPosition position) {
    switch (position) {
    case IndicatorPosition::topLeft:
    case IndicatorPosition::centerLeft:
    case IndicatorPosition::bottomLeft:
        return Band::leading;
    case IndicatorPosition::topCenter:
    case IndicatorPosition::center:
    case IndicatorPosition::bottomCenter:
        return Band::middle;
    case IndicatorPosition::topRight:
    case IndicatorPosition::centerRight:
    case IndicatorPosition::bottomRight:
        return Band::trailing;
    }
    // For a value outside the enumeration. Together with the trailing result at the end of rowOf()
    // it gives bottom centre, the same place as the stored default.
    return Band::middle;
}

Band rowOf(IndicatorPosition position) {
    switch (position) {
    case IndicatorPosition::topLeft:
    case IndicatorPosition::topCenter:
    case IndicatorPosition::topRight:
        return Band::leading;
    case IndicatorPosition::centerLeft:
    case IndicatorPosition::center:
    case IndicatorPosition::centerRight:
        return Band::middle;
    case IndicatorPosition::bottomLeft:
    case IndicatorPosition::bottomCenter:
    case IndicatorPosition::bottomRight:
        return Band::trailing;
    }
    return Band::trailing;
}

// One axis of the grid: the frame's [low, high] and the window's extent.
double placeOnAxis(Band band, double low, double high, double extent) {
    // With a frame from 0 to 1920 and an extent of 200, leading gives 20, middle gives 960 - 100 =
    // 860 and trailing gives 1920 - 200 - 20 = 1700. An extent too large for the frame can give a
    // result below low, which clampedIntoFrame() corrects later.
    switch (band) {
    case Band::leading:
        return low + kPlacementMargin;
    case Band::middle:
        return (low + high) / 2.0 - extent / 2.0;
    case Band::trailing:
        return high - extent - kPlacementMargin;
    }
    return low;
}

}  // namespace

// ---------------------------------------------------------------------------

QString rawValue(RecordingIndicatorStyle style) { return QString::fromUtf8(rowOf(style).raw); }

std::optional<RecordingIndicatorStyle> recordingIndicatorStyleFromRawValue(const QString& raw) {
    for (const StyleRow& row : kStyles)
        if (raw == QLatin1String(row.raw)) return row.style;
    return std::nullopt;
}

const QList<RecordingIndicatorStyle>& allRecordingIndicatorStyles() {
    // Built from the table on the first call and kept, so the returned reference stays valid and a
    // new table row appears here without further work.
    static const QList<RecordingIndicatorStyle> list = [] {
        QList<RecordingIndicatorStyle> cases;
        for (const StyleRow& row : kStyles) cases.append(row.style);
        return cases;
    }();
    return list;
}

QString titleKey(RecordingIndicatorStyle style) { return QString::fromUtf8(rowOf(style).titleKey); }

// For glowPill this gives "indicator.style.glow_pill.description".
QString summaryKey(RecordingIndicatorStyle style) { return titleKey(style) + QStringLiteral(".description"); }

QString title(RecordingIndicatorStyle style) { return L10n::string(titleKey(style)); }

QString summary(RecordingIndicatorStyle style) { return L10n::string(summaryKey(style)); }

QString symbolName(RecordingIndicatorStyle style) { return QString::fromUtf8(rowOf(style).symbol); }

bool isDrawnInIntegratedBar(RecordingIndicatorStyle style) {
    // Depends on the row order of kStyles: volumeArc has index 4 and passes, brutalist has index 5
    // and does not. Inserting or moving a row among the first five shifts this boundary, so adjust
    // the number with it.
    return allRecordingIndicatorStyles().indexOf(style) < 5;
}

QJsonValue toJson(RecordingIndicatorStyle style) { return QJsonValue(rawValue(style)); }

std::optional<RecordingIndicatorStyle> recordingIndicatorStyleFromJson(const QJsonValue& value) {
    // Numbers, null and other non-string values are turned away here, before any comparison with
    // the table.
    if (!value.isString()) return std::nullopt;
    return recordingIndicatorStyleFromRawValue(value.toString());
}

// ---------------------------------------------------------------------------

QString rawValue(IndicatorPosition position) {
    for (const auto& [item, raw] : kPositions)
        if (item == position) return QString::fromUtf8(raw);
    // Unlike the style lookup, an unmatched position gives a null string instead of the first
    // row's text.
    return QString();
}

std::optional<IndicatorPosition> indicatorPositionFromRawValue(const QString& raw) {
    for (const auto& [item, text] : kPositions)
        if (raw == QLatin1String(text)) return item;
    return std::nullopt;
}

const QList<IndicatorPosition>& allIndicatorPositions() {
    static const QList<IndicatorPosition> list = [] {
        QList<IndicatorPosition> cases;
        for (const auto& entry : kPositions) cases.append(entry.first);
        return cases;
    }();
    return list;
}

QString titleKey(IndicatorPosition position) { return QStringLiteral("indicator.position.") + rawValue(position); }

QString title(IndicatorPosition position) { return L10n::string(titleKey(position)); }

QJsonValue toJson(IndicatorPosition position) { return QJsonValue(rawValue(position)); }

std::optional<IndicatorPosition> indicatorPositionFromJson(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return indicatorPositionFromRawValue(value.toString());
}

QPointF placementOrigin(IndicatorPosition position, const QRectF& visibleFrame, const QSizeF& size) {
    // QRectF::right() is left plus width, without the one-pixel difference of QRect, so the margin
    // comes out exact. For a frame at (0, 40) of 1920 by 1040 and a window of 200 by 60,
    // bottomCenter gives x = 860 and y = 1080 - 60 - 20 = 1000.
    const double x = placeOnAxis(columnOf(position), visibleFrame.left(), visibleFrame.right(), size.width());
    const double y = placeOnAxis(rowOf(position), visibleFrame.top(), visibleFrame.bottom(), size.height());
    return QPointF(x, y);
}

QPointF clampedIntoFrame(const QPointF& origin, const QRectF& visibleFrame, const QSizeF& size) {
    const double minX = visibleFrame.left();
    const double minY = visibleFrame.top();
    // The outer max keeps the upper limit from falling below the lower one. A window 500 wide in a
    // frame from 0 to 400 would have a limit of -100; it becomes 0, so the window starts at the
    // left edge and overhangs on the right.
    const double maxX = std::max(minX, visibleFrame.right() - size.width());
    const double maxY = std::max(minY, visibleFrame.bottom() - size.height());
    return QPointF(std::min(std::max(origin.x(), minX), maxX), std::min(std::max(origin.y(), minY), maxY));
}

QPointF placeInFrame(IndicatorPosition position, const QRectF& visibleFrame, const QSizeF& size) {
    // Clamping can eat into the margin: a 200 wide window in a 210 wide frame starting at 0 is
    // placed at 20 and then moved back to 10.
    return clampedIntoFrame(placementOrigin(position, visibleFrame, size), visibleFrame, size);
}

// ---------------------------------------------------------------------------

RecordingIndicatorStyleManager& RecordingIndicatorStyleManager::shared() {
    // Function-local statics are made once, thread-safely; never destroyed.
    static RecordingIndicatorStyleManager* instance = new RecordingIndicatorStyleManager();
    return *instance;
}

// The manager does not delete the given defaults, so they must outlive it.
RecordingIndicatorStyleManager::RecordingIndicatorStyleManager(UserDefaults* defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {}

const QString& RecordingIndicatorStyleManager::styleKey() {
    static const QString key = QStringLiteral("selectedIndicatorStyle");
    return key;
}

const QString& RecordingIndicatorStyleManager::positionKey() {
    static const QString key = QStringLiteral("selectedIndicatorPosition");
    return key;
}

UserDefaults& RecordingIndicatorStyleManager::defaults() const {
    return defaults_ ? *defaults_ : UserDefaults::standard();
}

QString RecordingIndicatorStyleManager::selectedStyleRawValue() const {
    // The default covers only a missing entry. A stored string that names no style is returned
    // unchanged, so use resolvedStyle() where a valid style is needed.
    return defaults().stringForKey(styleKey()).value_or(QStringLiteral("pulseBadge"));
}

void RecordingIndicatorStyleManager::setSelectedStyleRawValue(const QString& raw) {
    // The string is stored without a check and before the signal, so a slot that reads back from
    // the manager gets the new value. Writing the same string again still emits.
    defaults().setString(styleKey(), raw);
    emit changed();
}

QString RecordingIndicatorStyleManager::selectedPositionRawValue() const {
    return defaults().stringForKey(positionKey()).value_or(QStringLiteral("bottomCenter"));
}

void RecordingIndicatorStyleManager::setSelectedPositionRawValue(const QString& raw) {
    defaults().setString(positionKey(), raw);
    // The same signal serves both settings and carries no value, so a listener has to read back
    // whichever one it depends on.
    emit changed();
}

RecordingIndicatorStyle RecordingIndicatorStyleManager::resolvedStyle() const {
    // Two fallbacks work in turn: a missing entry becomes "pulseBadge" in the getter, and an
    // unknown string such as "neon" becomes pulseBadge here.
    return recordingIndicatorStyleFromRawValue(selectedStyleRawValue()).value_or(RecordingIndicatorStyle::pulseBadge);
}

IndicatorPosition RecordingIndicatorStyleManager::resolvedPosition() const {
    return indicatorPositionFromRawValue(selectedPositionRawValue()).value_or(IndicatorPosition::bottomCenter);
}
