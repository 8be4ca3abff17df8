#include "shell/scene_host.h"

#include "core/console.h"
#include "core/l10n.h"
#include "ui/kit/window_fit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Auxiliary windows: no title bar, no system buttons, but a title.
constexpr Qt::WindowFlags kAuxiliaryFlags = Qt::Window | Qt::CustomizeWindowHint;
constexpr Qt::WindowFlags kSettingsFlags = Qt::Window;

void centreOnScreen(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect frame(QPoint(), window->size());
    frame.moveCenter(area.center());
    // A window nearly as tall as the screen: its frame (title bar and
    // borders included) moved up and in as far as it must.
    const QSize outer = window->size() + kit::windowFrameSize(window);
    const int x = std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    const int y = std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    window->move(x, y);
}

// A window that grew (its content showing more) past its screen's edge
// moves back inside it, as far as it can.
void keepInsideScreen(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen || !window->isVisible()) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    if (area.contains(frame)) return;
    QPoint topLeft = frame.topLeft();
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft()) window->move(topLeft);
}

}  // namespace

SceneHost::SceneHost(QObject* parent) : QObject(parent) {}

SceneHost::~SceneHost() {
    for (Scene& scene : scenes_) delete scene.window.data();
    delete settings_.window.data();
}

void SceneHost::registerWindow(const QString& id, const QString& title, Factory factory) {
    if (!scenes_.contains(id)) order_.append(id);
    Scene& scene = scenes_[id];
    scene.title = title;
    scene.factory = std::move(factory);
}

void SceneHost::registerSettings(Factory factory) {
    settings_.title = L10n::string(QStringLiteral("settings.window.title"));
    settings_.factory = std::move(factory);
    hasSettings_ = true;
}

QWidget* SceneHost::build(Scene& scene, const QString& objectName, Qt::WindowFlags flags) {
    QWidget* content = scene.factory ? scene.factory() : nullptr;
    if (!content) return nullptr;
    auto* window = new QWidget(nullptr, flags);
    window->setObjectName(objectName);
    window->setWindowTitle(scene.title);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content's size limits are the window's: it cannot be resized beyond them.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    window->installEventFilter(this);
    scene.window = window;
    scene.content = content;
    window->adjustSize();
    if (scene.lastPosition)
        window->move(*scene.lastPosition);
    else
        centreOnScreen(window);
    return window;
}

void SceneHost::present(Scene& scene) {
    QWidget* window = scene.window;
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->show();
    // Already on screen: no show event, so bring it forward here.
    window->raise();
    window->activateWindow();
}

void SceneHost::openWindow(const QString& id) {
    auto it = scenes_.find(id);
    if (it == scenes_.end()) {
        Console::printLine(QStringLiteral("[DEBUG] SceneHost: no window with id ") + id);
        return;
    }
    Scene& scene = it.value();
    const bool isNew = !scene.window;
    if (isNew && !build(scene, id, kAuxiliaryFlags)) return;
    present(scene);
    if (isNew) emit windowOpened(id);
}

void SceneHost::dismissWindow(const QString& id) {
    auto it = scenes_.find(id);
    if (it == scenes_.end() || !it->window) return;
    it->window->close();
}

void SceneHost::openSettings() {
    if (!hasSettings_) return;
    const bool isNew = !settings_.window;
    if (isNew && !build(settings_, settingsObjectName(), kSettingsFlags)) return;
    present(settings_);
    if (isNew) emit windowOpened(settingsObjectName());
}

QWidget* SceneHost::window(const QString& id) const {
    const auto it = scenes_.constFind(id);
    return it == scenes_.constEnd() ? nullptr : it->window.data();
}

QWidget* SceneHost::content(const QString& id) const {
    const auto it = scenes_.constFind(id);
    return it == scenes_.constEnd() ? nullptr : it->content.data();
}

bool SceneHost::isOpen(const QString& id) const {
    QWidget* w = window(id);
    return w && w->isVisible();
}

QWidget* SceneHost::settingsWindow() const { return settings_.window; }

SceneHost::Scene* SceneHost::sceneOf(QObject* window) {
    if (settings_.window == window) return &settings_;
    for (Scene& scene : scenes_)
        if (scene.window == window) return &scene;
    return nullptr;
}

bool SceneHost::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show: {
        // The content coming on screen brings the program forward.
        auto* window = static_cast<QWidget*>(watched);
        window->raise();
        window->activateWindow();
        break;
    }
    case QEvent::Resize:
        keepInsideScreen(static_cast<QWidget*>(watched));
        break;
    case QEvent::Close: {
        Scene* scene = sceneOf(watched);
        if (!scene) break;
        // Remember where it stood; it reopens there.
        auto* window = static_cast<QWidget*>(watched);
        scene->lastPosition = window->pos();
        const QString id = watched->objectName();
        // The window deletes itself once the event loop comes round. The
        // scene forgets it now, so a request before then builds a fresh one,
        // and it loses its name, so nothing looking windows up by name finds
        // the dying one.
        scene->window = nullptr;
        scene->content = nullptr;
        watched->setObjectName(QString());
        emit windowClosed(id);
        break;
    }
    default: break;
    }
    return QObject::eventFilter(watched, event);
}
