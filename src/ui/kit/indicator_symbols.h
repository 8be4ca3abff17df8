#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

// The symbols the indicators and their panel name ("waveform", "stop.fill",
// "circle.hexagongrid.fill", ...), drawn as shapes of our own: one table in
// indicator_symbols.cpp maps each name to its drawing. A new symbol is one
// new row there.

// Every name the table knows, in table order.
QStringList indicatorSymbolNames();
bool hasIndicatorSymbol(const QString& name);

// Draws the named symbol centred in `box` (a square whose side is the
// symbol's size, as the point size of the font it would be set in) in
// `colour`; heavier weights draw thicker lines. Returns false and draws
// nothing for a name the table does not know.
bool drawIndicatorSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& colour,
                         QFont::Weight weight = QFont::Medium);
