/*
 * Fixes the names, keys and order of the indicator styles and positions, the way they are stored,
 * and the placement of a panel on a screen. The tables hold the strings that end up in the
 * defaults, so changing one would orphan values already stored. The manager tests write through
 * one instance and read the result back from the defaults and from the shared instance. The
 * placement tests work on plain rectangles and need no screen.
 */
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/indicators/indicator_style.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The store the managers write to; the tests read it directly to see what was really saved.
UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

TEST(IndicatorStyle, TheTenStylesInTheirFixedOrderWithKeysAndSymbols) {
    // The last column tells whether the style is drawn in the integrated bar.
    struct Row {
        RecordingIndicatorStyle style;
        const char* raw;
        const char* titleKey;
        const char* symbol;
        bool integrated;
    };
    // The order of the rows is part of the test, because row i is compared with entry i of the
    // style list.
    const std::vector<Row> rows = {
        {RecordingIndicatorStyle::pulseBadge, "pulseBadge", "indicator.style.pulse_badge", "circle.fill", true},
        {RecordingIndicatorStyle::microBars, "microBars", "indicator.style.micro_bars", "waveform", true},
        {RecordingIndicatorStyle::soundRing, "soundRing", "indicator.style.sound_ring", "circle.dashed", true},
        {RecordingIndicatorStyle::glowPill, "glowPill", "indicator.style.glow_pill", "capsule.fill", true},
        {RecordingIndicatorStyle::volumeArc, "volumeArc", "indicator.style.volume_arc", "gauge.medium", true},
        {RecordingIndicatorStyle::brutalist, "brutalist", "indicator.style.brutalist", "square.fill", false},
        {RecordingIndicatorStyle::floatingOrb, "floatingOrb", "indicator.style.floating_orb",
         "circle.hexagongrid.fill", false},
        {RecordingIndicatorStyle::ringPulse, "ringPulse", "indicator.style.ring_pulse", "circle.circle", false},
        {RecordingIndicatorStyle::typography, "typography", "indicator.style.typography", "textformat.size", false},
        {RecordingIndicatorStyle::cassette, "cassette", "indicator.style.cassette", "opticaldisc.fill", false},
    };
    const QList<RecordingIndicatorStyle>& all = allRecordingIndicatorStyles();
    // Fatal, because the loop indexes both lists with the same number.
    ASSERT_EQ(all.size(), qsizetype(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(all[qsizetype(i)], row.style);
        EXPECT_EQ(rawValue(row.style), QString::fromUtf8(row.raw));
        // Together with the line before it this makes a round trip: style to string and back to
        // the same style.
        EXPECT_EQ(recordingIndicatorStyleFromRawValue(QString::fromUtf8(row.raw)), row.style);
        EXPECT_EQ(titleKey(row.style), QString::fromUtf8(row.titleKey));
        // The summary key is the title key with a suffix, for example
        // indicator.style.cassette.description.
        EXPECT_EQ(summaryKey(row.style), QString::fromUtf8(row.titleKey) + QStringLiteral(".description"));
        EXPECT_EQ(symbolName(row.style), QString::fromUtf8(row.symbol));
        EXPECT_EQ(isDrawnInIntegratedBar(row.style), row.integrated);
        // Both languages name every style and describe it.
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
            // Looks in the key list of each language, since looking up a title would test the
            // current language alone.
            EXPECT_TRUE(L10n::keys(language).contains(titleKey(row.style))) << qPrintable(language);
            EXPECT_TRUE(L10n::keys(language).contains(summaryKey(row.style))) << qPrintable(language);
        }
        EXPECT_EQ(title(row.style), L10n::string(titleKey(row.style)));
        // A title equal to its own key would mean that no text was found for it.
        EXPECT_NE(title(row.style), titleKey(row.style));
        // The hash is that of the stored string, not of the enum's number.
        EXPECT_EQ(qHash(row.style), qHash(QString::fromUtf8(row.raw)));
    }
}

TEST(IndicatorStyle, OnlyExactStoredStringsNameAStyle) {
    // Covers wrong case, a title key's spelling, an empty string, stray spaces and an unknown
    // word. Nothing is trimmed or folded before the comparison.
    for (const char* raw : {"FloatingOrb", "floatingorb", "pulse_badge", "", " cassette", "cassette ", "none"})
        EXPECT_EQ(recordingIndicatorStyleFromRawValue(QString::fromUtf8(raw)), std::nullopt) << raw;
    // Positions follow the same exact rule and also give no value, so it is up to the caller to
    // pick a default.
    for (const char* raw : {"BottomCenter", "bottom_center", "", "middle"})
        EXPECT_EQ(indicatorPositionFromRawValue(QString::fromUtf8(raw)), std::nullopt) << raw;
}

TEST(IndicatorStyle, EncodesAsItsStoredStringAndDecodesNothingElse) {
    // A JSON document needs an array or object at its root, hence the array around the value. The
    // compact form has no white space, so the bytes can be compared directly.
    EXPECT_EQ(QJsonDocument(QJsonArray{toJson(RecordingIndicatorStyle::floatingOrb)}).toJson(QJsonDocument::Compact),
              QByteArray("[\"floatingOrb\"]"));
    EXPECT_EQ(recordingIndicatorStyleFromJson(QJsonValue(QStringLiteral("ringPulse"))),
              RecordingIndicatorStyle::ringPulse);
    // In turn a name in the wrong case, a number, a null, and a valid name wrapped in an array,
    // which must not be unwrapped.
    const std::vector<QJsonValue> bad = {QJsonValue(QStringLiteral("RingPulse")), QJsonValue(3), QJsonValue(),
                                         QJsonValue(QJsonArray{QStringLiteral("ringPulse")})};
    for (const QJsonValue& value : bad) {
        EXPECT_EQ(recordingIndicatorStyleFromJson(value), std::nullopt);
        // None of these values names a position either, so one list serves both decoders.
        EXPECT_EQ(indicatorPositionFromJson(value), std::nullopt);
    }
    EXPECT_EQ(toJson(IndicatorPosition::centerRight), QJsonValue(QStringLiteral("centerRight")));
    EXPECT_EQ(indicatorPositionFromJson(QJsonValue(QStringLiteral("topLeft"))), IndicatorPosition::topLeft);
}

TEST(IndicatorStyle, TheNinePositionsKeepTheirCamelCaseInTheirKeys) {
    // The rows run left to right and top to bottom, and the list of positions must keep that
    // order.
    const std::vector<std::pair<IndicatorPosition, const char*>> rows = {
        {IndicatorPosition::topLeft, "topLeft"},       {IndicatorPosition::topCenter, "topCenter"},
        {IndicatorPosition::topRight, "topRight"},     {IndicatorPosition::centerLeft, "centerLeft"},
        {IndicatorPosition::center, "center"},         {IndicatorPosition::centerRight, "centerRight"},
        {IndicatorPosition::bottomLeft, "bottomLeft"}, {IndicatorPosition::bottomCenter, "bottomCenter"},
        {IndicatorPosition::bottomRight, "bottomRight"},
    };
    const QList<IndicatorPosition>& all = allIndicatorPositions();
    ASSERT_EQ(all.size(), qsizetype(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [position, raw] = rows[i];
        EXPECT_EQ(all[qsizetype(i)], position);
        EXPECT_EQ(rawValue(position), QString::fromUtf8(raw));
        EXPECT_EQ(indicatorPositionFromRawValue(QString::fromUtf8(raw)), position);
        // The stored string goes into the key unchanged, as in indicator.position.topLeft. The
        // style keys differ here: pulseBadge becomes pulse_badge.
        EXPECT_EQ(titleKey(position), QStringLiteral("indicator.position.") + QString::fromUtf8(raw));
        EXPECT_TRUE(L10n::keys(QStringLiteral("en")).contains(titleKey(position))) << raw;
        EXPECT_TRUE(L10n::keys(QStringLiteral("fr")).contains(titleKey(position))) << raw;
    }
}

TEST(IndicatorStyleManager, ReportsTheDefaultsWhenNothingIsStored) {
    // Needs defaults in which no style or position has been stored yet.
    RecordingIndicatorStyleManager& manager = RecordingIndicatorStyleManager::shared();
    EXPECT_EQ(manager.selectedStyleRawValue(), QStringLiteral("pulseBadge"));
    EXPECT_EQ(manager.selectedPositionRawValue(), QStringLiteral("bottomCenter"));
    EXPECT_EQ(manager.resolvedStyle(), RecordingIndicatorStyle::pulseBadge);
    EXPECT_EQ(manager.resolvedPosition(), IndicatorPosition::bottomCenter);
    // Reading the default must not write it, or an unset choice could no longer be told from a
    // chosen pulseBadge.
    EXPECT_FALSE(defaults().hasStoredValue(QStringLiteral("selectedIndicatorStyle")));
}

TEST(IndicatorStyleManager, ResolvesStoredStringsAndLeavesUnknownOnesAlone) {
    struct Case {
        const char* stored;
        RecordingIndicatorStyle style;
    };
    // The last three strings name no style: one has the wrong case, one is empty and one is
    // unknown. All three resolve to pulseBadge.
    const std::vector<Case> cases = {
        {"cassette", RecordingIndicatorStyle::cassette},   {"volumeArc", RecordingIndicatorStyle::volumeArc},
        {"Cassette", RecordingIndicatorStyle::pulseBadge}, {"", RecordingIndicatorStyle::pulseBadge},
        {"sparkles", RecordingIndicatorStyle::pulseBadge},
    };
    RecordingIndicatorStyleManager manager;
    int changes = 0;
    QObject::connect(&manager, &RecordingIndicatorStyleManager::changed, [&] { ++changes; });
    for (const Case& c : cases) {
        // Each string differs from the one before it, so every call is a real change and should be
        // announced once.
        manager.setSelectedStyleRawValue(QString::fromUtf8(c.stored));
        EXPECT_EQ(manager.resolvedStyle(), c.style) << c.stored;
        // The stored string itself is kept as written.
        EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedIndicatorStyle")), QString::fromUtf8(c.stored));
        // The raw getter returns what was stored, even when resolvedStyle falls back to another
        // style.
        EXPECT_EQ(manager.selectedStyleRawValue(), QString::fromUtf8(c.stored));
    }
    // The last three strings all resolve to pulseBadge and are still announced: the signal follows
    // the stored string and not the resolved style.
    EXPECT_EQ(changes, int(cases.size()));

    manager.setSelectedPositionRawValue(QStringLiteral("topRight"));
    EXPECT_EQ(manager.resolvedPosition(), IndicatorPosition::topRight);
    // Differs from the valid name only in its first letter, and must fall back to the default
    // bottomCenter and not keep the topRight set just before.
    manager.setSelectedPositionRawValue(QStringLiteral("TopRight"));
    EXPECT_EQ(manager.resolvedPosition(), IndicatorPosition::bottomCenter);
    // The fallback is not written back; the defaults still hold the unknown string.
    EXPECT_EQ(defaults().stringForKey(QStringLiteral("selectedIndicatorPosition")), QStringLiteral("TopRight"));

    // Another instance over the same defaults reads what was written: nothing
    // is cached.
    EXPECT_EQ(RecordingIndicatorStyleManager::shared().selectedPositionRawValue(), QStringLiteral("TopRight"));
}

TEST(PlacementGrid, NineOriginsWithMarginsOnTheEdgeSidesOnly) {
    // A 1920 x 1080 screen whose desktop keeps a 30-point panel at the top.
    const QRectF visible(0, 30, 1920, 1050);
    // The margin is 20 on each side where the panel meets an edge; a centred axis has none.
    const QSizeF panel(360, 160);
    struct Case {
        IndicatorPosition position;
        QPointF origin;
    };
    // The columns are 20, (1920 - 360) / 2 = 780 and 1920 - 360 - 20 = 1540. The rows count down
    // from the frame's top at 30: 30 + 20 = 50, 30 + (1050 - 160) / 2 = 475 and 1080 - 160 - 20 =
    // 900.
    const std::vector<Case> cases = {
        {IndicatorPosition::topLeft, {20, 50}},        {IndicatorPosition::topCenter, {780, 50}},
        {IndicatorPosition::topRight, {1540, 50}},     {IndicatorPosition::centerLeft, {20, 475}},
        {IndicatorPosition::center, {780, 475}},       {IndicatorPosition::centerRight, {1540, 475}},
        {IndicatorPosition::bottomLeft, {20, 900}},    {IndicatorPosition::bottomCenter, {780, 900}},
        {IndicatorPosition::bottomRight, {1540, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(rawValue(c.position)));
        EXPECT_EQ(placementOrigin(c.position, visible, panel), c.origin);
        // The panel fits with its margins, so clamping must change nothing.
        EXPECT_EQ(placeInFrame(c.position, visible, panel), c.origin);
    }
    // A second screen to the right, not at the desktop's origin.
    EXPECT_EQ(placeInFrame(IndicatorPosition::bottomRight, QRectF(1920, 0, 1280, 1024), panel),
              QPointF(1920 + 1280 - 360 - 20, 1024 - 160 - 20));
}

TEST(PlacementGrid, ClampsIntoTheVisibleFrame) {
    struct Case {
        const char* name;
        IndicatorPosition position;
        QRectF frame;
        QSizeF size;
        QPointF origin;
    };
    // Each origin is the grid position moved into the frame. Bottom right gives 370 - 360 - 20 =
    // -10 across and 170 - 160 - 20 = -10 down, and both become 0. Top left starts at 20, but the
    // largest origin that still fits is 370 - 360 = 10. Centre in the small frame gives 100 + (300
    // - 360) / 2 = 70 and 50 + (100 - 160) / 2 = 20, raised to 100 and 50.
    const std::vector<Case> cases = {
        // The margins do not fit: the window is pushed back inside the frame.
        {"margins do not fit", IndicatorPosition::bottomRight, QRectF(0, 0, 370, 170), QSizeF(360, 160),
         QPointF(0, 0)},
        {"top left with no room", IndicatorPosition::topLeft, QRectF(0, 0, 370, 170), QSizeF(360, 160),
         QPointF(10, 10)},
        // Larger than the frame: it keeps the frame's left and top edges.
        {"wider and higher than the frame", IndicatorPosition::center, QRectF(100, 50, 300, 100), QSizeF(360, 160),
         QPointF(100, 50)},
        {"right column, too wide", IndicatorPosition::centerRight, QRectF(0, 0, 300, 600), QSizeF(360, 160),
         QPointF(0, 220)},
    };
    // A window larger than the frame cannot respect both edges, so the left and top limits must
    // win over the right and bottom ones. Each axis is clamped on its own: in the last case x goes
    // from -80 to 0 while y stays at (600 - 160) / 2 = 220.
    for (const Case& c : cases) EXPECT_EQ(placeInFrame(c.position, c.frame, c.size), c.origin) << c.name;
}
