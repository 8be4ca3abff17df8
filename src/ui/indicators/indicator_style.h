#pragma once

#include <QHashFunctions>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

class UserDefaults;

// The recording indicator's look and its place on the screen.
//
// Both enumerations follow the program's pattern for stored choices: an enum
// class with free functions beside it. `rawValue(x)` is the stored string;
// `<type>FromRawValue(s)` accepts exactly the stored strings (case-sensitive)
// and yields none for anything else; `all<Types>()` lists the cases in their
// fixed order. A case's id is its stored string; equality and hashing follow
// it. Titles and descriptions are looked up at the time of the call, with the
// current language.

// ---------------------------------------------------------------------------
// Styles. The order is significant: the first five (pulseBadge to volumeArc)
// are drawn inside the integrated indicator bar during a dictation, the last
// five (brutalist to cassette) as standalone views that swap to a processing
// twin while the dictation is processed.

enum class RecordingIndicatorStyle {
    pulseBadge,   // "pulseBadge" (the fallback)
    microBars,    // "microBars"
    soundRing,    // "soundRing"
    glowPill,     // "glowPill"
    volumeArc,    // "volumeArc"
    brutalist,    // "brutalist"
    floatingOrb,  // "floatingOrb"
    ringPulse,    // "ringPulse"
    typography,   // "typography"
    cassette,     // "cassette"
};

QString rawValue(RecordingIndicatorStyle style);
std::optional<RecordingIndicatorStyle> recordingIndicatorStyleFromRawValue(const QString& raw);
const QList<RecordingIndicatorStyle>& allRecordingIndicatorStyles();
// "indicator.style.pulse_badge" ... and "<title key>.description".
QString titleKey(RecordingIndicatorStyle style);
QString summaryKey(RecordingIndicatorStyle style);
QString title(RecordingIndicatorStyle style);
QString summary(RecordingIndicatorStyle style);
// The symbol name ("circle.fill", "waveform", ...); drawn through
// indicator_symbols.h.
QString symbolName(RecordingIndicatorStyle style);
// True for pulseBadge, microBars, soundRing, glowPill and volumeArc.
bool isDrawnInIntegratedBar(RecordingIndicatorStyle style);

// Encoded as its stored string alone; anything else (another string, a
// number, null) does not decode.
QJsonValue toJson(RecordingIndicatorStyle style);
std::optional<RecordingIndicatorStyle> recordingIndicatorStyleFromJson(const QJsonValue& value);

inline size_t qHash(RecordingIndicatorStyle style, size_t seed = 0) { return ::qHash(rawValue(style), seed); }

// ---------------------------------------------------------------------------
// Positions: a three-by-three grid on the visible area of a screen, rows top,
// centre and bottom, columns left, centre and right.

enum class IndicatorPosition {
    topLeft,       // "topLeft"
    topCenter,     // "topCenter"
    topRight,      // "topRight"
    centerLeft,    // "centerLeft"
    center,        // "center"
    centerRight,   // "centerRight"
    bottomLeft,    // "bottomLeft"
    bottomCenter,  // "bottomCenter" (the fallback)
    bottomRight,   // "bottomRight"
};

QString rawValue(IndicatorPosition position);
std::optional<IndicatorPosition> indicatorPositionFromRawValue(const QString& raw);
const QList<IndicatorPosition>& allIndicatorPositions();
// "indicator.position.<stored string>", camelCase kept ("indicator.position.bottomCenter").
QString titleKey(IndicatorPosition position);
QString title(IndicatorPosition position);

QJsonValue toJson(IndicatorPosition position);
std::optional<IndicatorPosition> indicatorPositionFromJson(const QJsonValue& value);

inline size_t qHash(IndicatorPosition position, size_t seed = 0) { return ::qHash(rawValue(position), seed); }

// The placement grid. `visibleFrame` is the screen's usable area in desktop
// coordinates (y grows downwards, as Qt's screen geometry), `size` the size of
// the window to place. The origin (top-left corner) by position, with a margin
// of 20 on the edge sides and none on a centred axis:
//   left column x = left + 20, centre x = centreX - w/2, right x = right - w - 20;
//   top row y = top + 20, centre y = centreY - h/2, bottom y = bottom - h - 20.
// The result is not clamped; see clampedIntoFrame().
QPointF placementOrigin(IndicatorPosition position, const QRectF& visibleFrame, const QSizeF& size);
// Moves an origin so that a window of `size` lies inside `visibleFrame`; a
// window larger than the frame keeps its left or top edge on the frame's.
QPointF clampedIntoFrame(const QPointF& origin, const QRectF& visibleFrame, const QSizeF& size);
// Both steps, the way the indicator panel and the pulse preview are placed.
QPointF placeInFrame(IndicatorPosition position, const QRectF& visibleFrame, const QSizeF& size);

// ---------------------------------------------------------------------------

// The one store of the user's indicator choices. It keeps only the stored
// strings ("selectedIndicatorStyle", default "pulseBadge";
// "selectedIndicatorPosition", default "bottomCenter") and decodes nothing
// ahead of time: readers resolve the strings whenever they need the value, so
// a change takes effect the next time a panel is built or placed. A write
// stores the string in the user defaults and emits changed().
//
// Main thread. shared() is made on first use and kept for the process's life;
// it reads and writes UserDefaults::standard() at each access, so tests that
// replace the standard defaults see their own values.
class RecordingIndicatorStyleManager : public QObject {
    Q_OBJECT
public:
    static RecordingIndicatorStyleManager& shared();

    // Over given defaults (null: the standard user defaults, looked up at each use).
    explicit RecordingIndicatorStyleManager(UserDefaults* defaults = nullptr, QObject* parent = nullptr);

    static const QString& styleKey();     // "selectedIndicatorStyle"
    static const QString& positionKey();  // "selectedIndicatorPosition"

    QString selectedStyleRawValue() const;
    void setSelectedStyleRawValue(const QString& raw);
    QString selectedPositionRawValue() const;
    void setSelectedPositionRawValue(const QString& raw);

    // The stored style, pulseBadge when the string names none; the stored
    // position, bottomCenter when the string names none. The stored strings
    // are left as they are.
    RecordingIndicatorStyle resolvedStyle() const;
    IndicatorPosition resolvedPosition() const;

signals:
    // After every write through this manager.
    void changed();

private:
    UserDefaults& defaults() const;
    UserDefaults* defaults_;
};
