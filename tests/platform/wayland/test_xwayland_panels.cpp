// The program's floating panels on a Wayland desktop with XWayland: a
// headless sway with XWayland, the Qt text field on the wayland platform as
// the window the user dictates into, and the program's own panels in a
// process started as the program starts there (xwayland_panel_standin: the
// window platform chosen by DesktopSession, the panels FloatingPanelWindow).
// Through a whole dictation's course (the indicator shown, the paste while it
// shows, the indicator gone) the field keeps the keyboard; the preview alone
// takes it.

#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"
#include "platform/linux/wayland_platform.h"
#include "platform/wayland/wayland_text_field.h"
#include "support/sway_fixture.h"
#include "support/test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using std::chrono::milliseconds;

// The window sway has given the keyboard: its process and its shell
// ("xdg_shell" for a native window, "xwayland"); none when no window has it.
struct Focused {
    qint64 pid = 0;
    QString shell;
};

std::optional<Focused> focusedIn(const QJsonObject& node) {
    if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
        return Focused{node.value(QStringLiteral("pid")).toInteger(), node.value(QStringLiteral("shell")).toString()};
    for (const char* children : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node.value(QLatin1String(children)).toArray())
            if (std::optional<Focused> found = focusedIn(child.toObject())) return found;
    return std::nullopt;
}

std::optional<Focused> focused(SwayFixture& sway) {
    const QString tree = sway.tree();
    if (tree.isEmpty()) return std::nullopt;
    return focusedIn(QJsonDocument::fromJson(tree.toUtf8()).object());
}

// The panels' process, as the compositor's user (whose XWayland it is).
class PanelProcess {
public:
    explicit PanelProcess(SwayFixture& sway) {
        QStringList arguments = sway.asUser(QStringLiteral(XWAYLAND_PANEL_STANDIN));
        const QString program = arguments.takeFirst();
        process_.setProcessEnvironment(sway.sessionEnvironment());
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine().trimmed());
        });
        process_.start(program, arguments);
    }
    ~PanelProcess() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(1000);
    }
    qint64 pid() const { return process_.processId(); }
    void send(const QByteArray& command) { process_.write(command + '\n'); }
    // The first line so far that starts with `prefix`.
    std::optional<QString> line(const QString& prefix) const {
        for (const QString& line : lines_)
            if (line.startsWith(prefix)) return line;
        return std::nullopt;
    }
    bool waitFor(const QString& prefix, int ms = 10000) const {
        return waitUntil([&] { return line(prefix).has_value(); }, ms);
    }
    const QStringList& lines() const { return lines_; }

private:
    QProcess process_;
    QStringList lines_;
};

}  // namespace

TEST(XWaylandPanels, TheFieldKeepsTheKeyboardThroughADictationAndOnlyThePreviewTakesIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty()) GTEST_SKIP() << "Xwayland is not installed";
    SwayFixture sway(QStringLiteral("output HEADLESS-1 resolution 1280x800"), SwayFixture::XWayland::with);
    if (!sway.available()) GTEST_SKIP() << sway.error().toStdString();
    ASSERT_TRUE(sway.ok()) << sway.error().toStdString();

    WaylandTextField field;
    ASSERT_TRUE(field.start()) << "the text field did not get the keyboard";
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<Focused> now = focused(sway);
        return now && now->pid == field.processId();
    }));
    const int activations = field.activations();

    PanelProcess panels(sway);
    ASSERT_TRUE(panels.waitFor(QStringLiteral("ready "))) << panels.lines().join(QLatin1Char('\n')).toStdString();
    // The program's windows run through XWayland where it runs.
    EXPECT_EQ(*panels.line(QStringLiteral("ready ")), QStringLiteral("ready xcb"));

    // The dictation starts: the indicator shows, unmanaged, and the field
    // keeps the keyboard.
    panels.send("indicator");
    ASSERT_TRUE(panels.waitFor(QStringLiteral("indicator shown ")));
    EXPECT_EQ(*panels.line(QStringLiteral("indicator shown ")), QStringLiteral("indicator shown 1"));
    spinEventLoop(500);
    std::optional<Focused> during = focused(sway);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->pid, field.processId()) << "the indicator took the keyboard (" << during->shell.toStdString() << ")";
    EXPECT_TRUE(field.active());
    EXPECT_EQ(field.activations(), activations) << "the field lost the keyboard and got it back";

    // The text lands in the field while the indicator is still up, as the
    // paste of a dictation does: the clipboard and the paste keys through
    // the compositor.
    QString why;
    std::unique_ptr<Clipboard> clipboard = WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why);
    ASSERT_TRUE(clipboard) << why.toStdString();
    std::unique_ptr<KeySynthesizer> keys = WaylandPlatform::createKeySynthesizer(&why);
    ASSERT_TRUE(keys) << why.toStdString();
    const QString dictated = QStringLiteral("Dictated while the indicator shows.");
    const quint64 offer = clipboard->offerText(dictated);
    ASSERT_NE(offer, 0u);
    ASSERT_TRUE(keys->postPaste(KeySynthesizer::Chord::controlV));
    EXPECT_TRUE(waitUntil([&] { return field.text() == dictated; }, 10000)) << field.text().toStdString();
    EXPECT_TRUE(clipboard->waitForOffer(offer, milliseconds(3000)).fetched);

    // The dictation ends: the indicator goes, the field still has the keyboard.
    panels.send("hide");
    ASSERT_TRUE(panels.waitFor(QStringLiteral("indicator hidden")));
    spinEventLoop(300);
    const std::optional<Focused> after = focused(sway);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, field.processId());
    EXPECT_EQ(field.activations(), activations);

    // The preview takes the keyboard: typed text goes into its field.
    panels.send("preview");
    ASSERT_TRUE(panels.waitFor(QStringLiteral("preview focus"))) << panels.lines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<Focused> now = focused(sway);
        return now && now->pid == panels.pid() && now->shell == QLatin1String("xwayland");
    })) << "the preview did not get the keyboard";
    EXPECT_TRUE(waitUntil([&] { return !field.active(); }));
    const QString edited = QStringLiteral("edited in the preview");
    const quint64 second = clipboard->offerText(edited);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(keys->postPaste(KeySynthesizer::Chord::controlV));
    EXPECT_TRUE(panels.waitFor(QStringLiteral("preview text ") + QString::fromLatin1(edited.toUtf8().toBase64())))
        << panels.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(field.text(), dictated) << "the preview's text reached the field";
}
