#pragma once

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace settings_ui {

// Grows a sheet (a top-level dialog with a layout) to the size its content
// asks for, wrapped texts at their full height included, within the screen's
// free area; never shrinks it, so that the sheet does not jump as its texts
// change. Qt's own first sizing keeps a window to two thirds of the screen,
// which cuts texts of a larger font.
inline void growToContent(QWidget* sheet) {
    QLayout* layout = sheet->layout();
    if (!layout) return;
    layout->activate();
    QSize wanted = sheet->sizeHint().expandedTo(sheet->minimumSizeHint());
    const QScreen* screen = sheet->screen() ? sheet->screen() : QGuiApplication::primaryScreen();
    if (screen) wanted = wanted.boundedTo(screen->availableGeometry().size());
    if (layout->hasHeightForWidth()) wanted.setHeight(std::max(wanted.height(), layout->totalHeightForWidth(wanted.width())));
    if (screen) wanted.setHeight(std::min(wanted.height(), screen->availableGeometry().height()));
    const QSize size = wanted.expandedTo(sheet->size());
    if (size != sheet->size()) sheet->resize(size);
}

}  // namespace settings_ui
