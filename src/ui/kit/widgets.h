#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "ui/kit/symbol_icons.h"

#include <optional>

class QScrollArea;
class QVBoxLayout;

// The small vocabulary the settings pages and their sheets are drawn with:
// the text styles (headline, body, subheadline, caption, caption 2) relative
// to the application font, the secondary, tertiary and quaternary shades of
// the window's text colour, section boxes of a grouped form (a header, a
// rounded content box and a footer), badges, dividers, switches, and the
// and the icons of installed applications.
// Main thread.
namespace settings_ui {

enum class TextStyle { headline, body, subheadline, caption, caption2 };
QFont font(TextStyle style, const QFont& base = QFont());
void setTextStyle(QWidget* widget, TextStyle style);

enum class Shade { primary, secondary, tertiary, quaternary };
QColor shade(const QWidget* widget, Shade level);
// Sets the widget's text colour (QLabel, buttons).
void setTextColour(QWidget* widget, const QColor& colour);

// A label in a style and shade; wraps when `wraps`.
QLabel* makeLabel(const QString& text, TextStyle style = TextStyle::body, Shade level = Shade::primary,
                  bool wraps = false, QWidget* parent = nullptr);

// A horizontal line.
QFrame* makeDivider(QWidget* parent = nullptr);

// The whole percent every download shows for a fraction, 0 to 100: 0.29
// gives 29 (not the 28 of a plain floor of 28.999...), 0.999 gives 99.
int wholePercent(double fraction);

// A rounded box that paints a fill under its children (a group's content,
// a badge's background, an icon preview).
class RoundedBox : public QFrame {
    Q_OBJECT
public:
    explicit RoundedBox(double radius = 6.0, QWidget* parent = nullptr);
    void setFill(const QColor& colour);
    void setRadius(double radius);
    void setCapsule(bool capsule);
    void setBorder(const QColor& colour);
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    bool capsule_ = false;
    QColor fill_;
    QColor border_;
};

// A short text on a rounded fill (a pattern, a count, "Built in").
class Badge : public QLabel {
    Q_OBJECT
public:
    Badge(const QString& text, TextStyle style, QWidget* parent = nullptr);
    // Padding around the text, the background and its shape.
    void setInsets(int horizontal, int vertical);
    void setFill(const QColor& colour);
    void setCapsule(bool capsule);
    void setRadius(double radius);
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    bool capsule_ = false;
    double radius_ = 4.0;
};

// One section of a grouped form: a header above, the content in a rounded
// box, a footer below (each text optional).
class FormSection : public QWidget {
    Q_OBJECT
public:
    FormSection(const QString& header, const QString& footer, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return contentLayout_; }
    QLabel* header() const { return header_; }
    QLabel* footer() const { return footer_; }
    void setFooter(const QString& text);
    RoundedBox* box() const { return box_; }

private:
    QLabel* header_ = nullptr;
    QLabel* footer_ = nullptr;
    RoundedBox* box_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
};

// The body of a settings page: a frameless scroll area filling `page`, and
// in it the column of the page's sections (12 px at the sides, 16 above and
// below, 18 between sections). The names are the scroll area's and the
// content's object names.
struct ScrollingForm {
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;
    QVBoxLayout* form = nullptr;
};
ScrollingForm makeScrollingForm(QWidget* page, const QString& scrollName, const QString& contentName);

// A command for the user to run in a terminal: the whole of it in view in a
// fixed-width font, wrapped where it must be (a copy takes it as one line),
// selectable with the mouse and the keyboard, with a Copy button beside it
// whose title says "copied" once pressed.
class CommandLineBox : public QWidget {
    Q_OBJECT
public:
    struct Names {
        QString row, command, copyButton;
    };
    CommandLineBox(const Names& names, const QString& accessibleName, const QString& copyTitle,
                   const QString& copiedTitle, QWidget* parent = nullptr);
    QLabel* command() const { return command_; }
    QPushButton* copyButton() const { return copy_; }
    // Shows `text` (unchanged text keeps a selection in it).
    void setCommand(const QString& text);

private:
    QLabel* command_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// A switch: a checkable button drawn as a track with a knob.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(const QString& text = QString(), QWidget* parent = nullptr);
    // The small size of a row's switch.
    void setSmall(bool small);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool small_ = false;
};

// A flat button whose label is a layout of widgets (a picker's row): it
// takes its size from that layout, so the texts inside are never squeezed,
// and Return activates it as Space does.
class LayoutButton : public QPushButton {
    Q_OBJECT
public:
    explicit LayoutButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A flat button draws no focus of its own: the ring shows the keyboard's place.
    void paintEvent(QPaintEvent* event) override;
};

// The filled look of a prominent button (the onboarding pages' and the
// download window's primary buttons): `fill` behind the label in the body
// font at semibold weight and `foreground`, 8 px of padding above and below
// and 16 px at the sides, corners of 6 px; drawn at 75 % while pressed, a
// ring while it has the keyboard focus, faded while disabled.
void setAccentProminentStyle(QPushButton* button, const QColor& fill, const QColor& foreground = Qt::white);

// Adds the system's icon folders and a fallback theme where the platform
// names none (offscreen, a bare X server), once.
void ensureFallbackIconTheme();

// The icon of an installed application (its desktop entry's icon, from the
// icon theme or its file); none when the application is not installed or
// its entry names no icon that can be found.
std::optional<QIcon> applicationIcon(const QString& bundleID);

}  // namespace settings_ui
