#pragma once

#include <QHash>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

// The window actions that views and the window routing use: open or close one
// of the program's windows by its id, open the settings window.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    virtual void openWindow(const QString& id) = 0;
    virtual void dismissWindow(const QString& id) = 0;
    virtual void openSettings() = 0;
};

// The program's windows: the auxiliary windows registered by id (their
// content made by a factory each time they open) and the settings window.
//
// An auxiliary window has no title bar but keeps its title (task switchers
// show it), takes exactly its content's size, is centred on the screen the
// first time and reopens where it was last; it exists only while open.
// Whenever a window comes on screen it is raised and given the focus, which
// brings the program forward. Opening a window that is open brings it
// forward; dismissing one that is not open does nothing.
//
// The settings window is an ordinary window whose object name contains
// "Settings" (the history toggle finds it by that word); it too exists only
// while open.
class SceneHost : public QObject, public WindowActions {
    Q_OBJECT
public:
    using Factory = std::function<QWidget*()>;

    explicit SceneHost(QObject* parent = nullptr);
    ~SceneHost() override;

    void registerWindow(const QString& id, const QString& title, Factory factory);
    void registerSettings(Factory factory);
    QStringList windowIds() const { return order_; }

    void openWindow(const QString& id) override;
    void dismissWindow(const QString& id) override;
    void openSettings() override;

    // The top-level window of an id while it exists, else null.
    QWidget* window(const QString& id) const;
    // The content the factory made, inside that window.
    QWidget* content(const QString& id) const;
    bool isOpen(const QString& id) const;
    QWidget* settingsWindow() const;

    static QString settingsObjectName() { return QStringLiteral("SettingsWindow"); }

signals:
    void windowOpened(const QString& id);
    void windowClosed(const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Scene {
        QString title;
        Factory factory;
        QPointer<QWidget> window;
        QPointer<QWidget> content;
        std::optional<QPoint> lastPosition;
    };
    // Makes the window around the factory's content; null when the factory gives none.
    QWidget* build(Scene& scene, const QString& objectName, Qt::WindowFlags flags);
    void present(Scene& scene);
    Scene* sceneOf(QObject* window);

    QHash<QString, Scene> scenes_;
    QStringList order_;
    Scene settings_;
    bool hasSettings_ = false;
};
