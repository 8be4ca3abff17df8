#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <optional>

class AppViewModel;

// The small floating window with the most used switches, opened and closed
// by the "toggleQuickSettings" shortcut. It floats above other windows and
// never takes the keyboard focus, so the application the user dictates into
// keeps it. Whether it was open and where it stood are remembered
// ("quickSettingsPanelVisible", "quickSettingsPanelX", "quickSettingsPanelY"),
// so a panel open at quit comes back when the program is next idle.
//
// The panel is built fresh at each showing and released at each hiding. Its
// content is kept small for now: a title, "All settings…" and Close.
class QuickSettingsPanel : public QObject {
    Q_OBJECT
public:
    static QuickSettingsPanel& shared();

    // The panel while it exists; null before the first showing and after a hiding.
    QWidget* panel() const { return panel_; }
    bool isVisible() const;
    // "quickSettingsPanelVisible" (default false).
    bool savedVisible() const;
    // The remembered top-left corner, when both coordinates are zero or more.
    std::optional<QPoint> savedPosition() const;

    // Shows the panel for the controller; a visible panel is only brought to
    // the front. Does not change savedVisible().
    void show(AppViewModel* viewModel);
    // Remembers the position, records the panel as closed and releases it.
    void hide();
    // Hides a visible panel; otherwise records it as open and shows it.
    void toggle(AppViewModel* viewModel);
    // Raises the panel without activating the application.
    void orderFront();

    // Stores the panel's current top-left corner (after the user moved it).
    void rememberPosition();

private:
    QuickSettingsPanel() = default;
    ~QuickSettingsPanel() override;
    void place(QWidget* panel) const;

    QPointer<QWidget> panel_;
};
