/*
 * Chooses one window to raise and focus: the active one, otherwise the last suitable top-level
 * widget; without either it does nothing.
 */
#include "shell/application_activation.h"

#include <QApplication>
#include <QWidget>

namespace ApplicationActivation {

void activate() {
    QWidget* target = QApplication::activeWindow();
    if (!target) {
        const auto windows = QApplication::topLevelWidgets();
        for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
            QWidget* w = *it;
            // Windows that refuse focus are skipped, since activating them would not bring
            // keyboard input.
            if (w->isVisible() && !w->isMinimized() && w->isWindow() && !(w->windowFlags() & Qt::WindowDoesNotAcceptFocus)) {
                target = w;
                break;
            }
        }
    }
    if (!target) return;
    target->raise();
    target->activateWindow();
}

}  // namespace ApplicationActivation
