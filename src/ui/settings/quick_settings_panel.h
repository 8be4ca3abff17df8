#pragma once

#include "ui/settings/quick_settings_view.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

class AppViewModel;
class QPropertyAnimation;

// The small floating window with the most used switches (QuickSettingsView),
// opened and closed by the "toggleQuickSettings" shortcut. It floats above
// other windows and never takes the keyboard focus (a frameless tool window
// that does not accept focus and shows without activating), so the
// application the user dictates into keeps it. It is dragged by its
// background; where it was left and whether it was open are remembered
// ("quickSettingsPanelX", "quickSettingsPanelY" for its top-left corner in
// screen coordinates, "quickSettingsPanelVisible"), so a panel open at quit
// comes back when the program is next idle. It fades in and out over 0.15 s
// where the desktop has a compositor.
//
// The panel is built fresh at each showing and released at the end of each
// hiding; while it fades out it still exists and counts as visible. The
// first placement is near the pointer: 20 px right of and below it, kept
// 10 px inside the visible area of the pointer's screen (when it does not
// fit, the left and bottom margins win, never past the top); later showings
// use the remembered corner while at least half of the panel's width and
// height would lie on one screen, moved in as far as needed to stand on that
// screen whole. Taller than the screen, its rows scroll.
//
// Main thread.
class QuickSettingsPanel : public QObject {
    Q_OBJECT
public:
    static QuickSettingsPanel& shared();

    // The panel while it exists; null before the first showing and after a hiding.
    QWidget* panel() const { return panel_; }
    QuickSettingsView* view() const { return view_; }
    bool isVisible() const;
    // Fading out after a hide(): the panel still exists and counts as visible.
    bool isFadingOut() const { return fadingOut_; }
    // "quickSettingsPanelVisible" (default false).
    bool savedVisible() const;
    // The remembered top-left corner, when both coordinates are zero or more.
    std::optional<QPoint> savedPosition() const;

    // Where the content's sources come from (tests); the system's by default.
    void setSources(QuickSettingsSources sources) { sources_ = std::move(sources); }

    // Shows the panel for the controller; a visible panel is only brought to
    // the front. Does not change savedVisible().
    void show(AppViewModel* viewModel);
    // Remembers the position, records the panel as closed, fades it out and
    // releases it.
    void hide();
    // Hides a visible panel; otherwise records it as open and shows it.
    void toggle(AppViewModel* viewModel);
    // Brings a visible panel to the front, or shows it when it was open at
    // quit; the application delegate calls it at each return to idle.
    void restoreIfNeeded(AppViewModel* viewModel);
    // Raises the panel without activating the application.
    void orderFront();

    // Stores the panel's current top-left corner (after the user moved it).
    void rememberPosition();

    // The top-left corner near `pointer` for a panel of `size` on a screen
    // whose visible area is `area`.
    static QPoint positionNearPointer(const QPoint& pointer, const QSize& size, const QRect& area);
    // Whether at least half of the rectangle's width and height lie in one of
    // the areas.
    static bool mostlyOnScreen(const QRect& rect, const QList<QRect>& areas);

private:
    QuickSettingsPanel() = default;
    ~QuickSettingsPanel() override;
    void place(QWidget* panel) const;
    void finishHiding();

    QPointer<QWidget> panel_;
    QPointer<QuickSettingsView> view_;
    QPointer<QPropertyAnimation> fade_;
    bool fadingOut_ = false;
    std::optional<QuickSettingsSources> sources_;
};
