// Pasting into a real Qt field on a fresh X server with a window manager.
// The user's clipboard is set and read by other X clients (xclip, or a second
// clipboard connection of our own), so what the tests see is what any other
// program would see.

#include "platform/clipboard.h"
#include "platform/key_synthesizer.h"
#include "support/test_support.h"
#include "system/injection/text_injector.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <ostream>
#include <thread>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using Error = TextInjector::InjectionError;

// Puts `text` on the clipboard from another client; xclip stays behind to serve it.
// The window that owns CLIPBOARD now (0: nobody).
unsigned long clipboardOwner() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// Another client takes the clipboard (or PRIMARY); nothing reads it back.
void takeClipboardSilently(const QString& text, const QString& selection = QStringLiteral("clipboard")) {
    QProcess xclip;
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), selection, QStringLiteral("-i")});
    ASSERT_TRUE(xclip.waitForStarted(3000));
    xclip.write(text.toUtf8());
    xclip.closeWriteChannel();
    ASSERT_TRUE(xclip.waitForFinished(3000));
}

// Another client takes the clipboard, and it is readable before the test goes on.
void setClipboard(const QString& text) {
    takeClipboardSilently(text);
    ASSERT_TRUE(waitUntil([] { return Clipboard::create()->snapshot().size() > 0; }, 3000));
}

// The clipboard's (or PRIMARY's) text as another client reads it; none when nobody offers text.
std::optional<QString> clipboardText(const QString& selection = QStringLiteral("clipboard")) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), selection, QStringLiteral("-o"),
                                          QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
    if (!xclip.waitForFinished(5000) || xclip.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(process.waitForFinished(3000));
}

// A line edit that has the keyboard focus in the active window. A read-only
// one takes the paste chord but never asks the clipboard for its text.
std::unique_ptr<QLineEdit> focusedField(bool readOnly = false) {
    auto widget = std::make_unique<QLineEdit>();
    widget->setReadOnly(readOnly);
    widget->resize(400, 60);
    EXPECT_TRUE(bringToFront(widget.get()));
    return widget;
}

// How an injection ended: empty when it succeeded, "cancelled", or the error's description.
// (QCoro::waitFor does not end its loop when the awaited task throws, so the
// task's failure is turned into a value inside a coroutine first.)
QCoro::Task<QString> outcomeOf(QCoro::Task<> injection) {
    try {
        co_await injection;
    } catch (const Error& error) {
        co_return error.errorDescription();
    } catch (const TextInjector::Cancelled&) {
        co_return QStringLiteral("cancelled");
    }
    co_return QString();
}

QString finish(QCoro::Task<> injection) { return QCoro::waitFor(outcomeOf(std::move(injection))); }

QString inject(TextInjector& injector, const QString& text, std::stop_token cancel = {}) {
    return finish(injector.inject(text, cancel));
}

QString failure(Error::Kind kind) { return Error(kind).errorDescription(); }

}  // namespace

TEST(TextInjector, PastesIntoTheFocusedFieldAndRestoresTheClipboard) {
    setClipboard(QStringLiteral("OLD"));
    auto field = focusedField();
    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("héllo wörld ✓")), QString());
    EXPECT_EQ(field->text(), QStringLiteral("héllo wörld ✓"));
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, HeldModifiersDoNotJoinThePasteChord) {
    auto field = focusedField();
    TextInjector injector;
    for (const QString& key : {QStringLiteral("shift"), QStringLiteral("alt"), QStringLiteral("super")}) {
        field->clear();
        xdotool({QStringLiteral("keydown"), key});
        EXPECT_EQ(inject(injector, QStringLiteral("abc")), QString()) << key.toStdString();
        EXPECT_EQ(field->text(), QStringLiteral("abc")) << key.toStdString();
        xdotool({QStringLiteral("keyup"), key});
    }
}

TEST(TextInjector, ATargetThatNeverFetchesIsAFailure) {
    setClipboard(QStringLiteral("OLD"));
    auto plain = focusedField(true);
    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("lost words")), failure(Error::injectionFailed));
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, ASlowTargetStillGetsTheDictatedText) {
    setClipboard(QStringLiteral("OLD"));
    auto plain = focusedField(true);  // takes the chord without reading the clipboard
    // The slow target: another client that reads the clipboard 600 ms after the chord.
    Clipboard::Snapshot fetched;
    std::thread slowTarget([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(650));
        fetched = Clipboard::create()->snapshot();
    });
    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("late words")), QString());
    slowTarget.join();
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.front().data, QByteArray("late words"));
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, OverlappingInjectionsKeepTheUsersClipboard) {
    setClipboard(QStringLiteral("OLD"));
    auto field = focusedField();
    TextInjector injector;
    QCoro::Task<> first = injector.inject(QStringLiteral("first "));
    QCoro::Task<> second = injector.inject(QStringLiteral("second"));
    EXPECT_EQ(finish(std::move(first)), QString());
    EXPECT_EQ(finish(std::move(second)), QString());
    EXPECT_EQ(field->text(), QStringLiteral("first second"));
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, AProgramThatTookTheClipboardMeanwhileKeepsIt) {
    setClipboard(QStringLiteral("OLD"));
    auto plain = focusedField(true);
    const unsigned long before = clipboardOwner();
    TextInjector injector;
    QCoro::Task<> pending = injector.inject(QStringLiteral("lost words"));
    // Once the injector offers its text (and before the target would fetch
    // it), another program takes the clipboard without reading ours.
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner() != before; }, 2000));
    takeClipboardSilently(QStringLiteral("NEW"));
    EXPECT_EQ(finish(std::move(pending)), failure(Error::injectionFailed));
    EXPECT_EQ(clipboardText(), QStringLiteral("NEW"));
}

TEST(TextInjector, CancellationRestoresTheClipboard) {
    setClipboard(QStringLiteral("OLD"));
    auto plain = focusedField(true);
    TextInjector injector;
    std::stop_source stop;
    QCoro::Task<> pending = injector.inject(QStringLiteral("lost words"), stop.get_token());
    spinEventLoop(200);
    stop.request_stop();
    EXPECT_EQ(finish(std::move(pending)), QStringLiteral("cancelled"));
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, EveryRepresentationComesBackInItsOrder) {
    // Another client offers rich text, plain text and a file list.
    std::unique_ptr<Clipboard> other = Clipboard::create();
    const Clipboard::Snapshot offered{
        {"text/html", "text/html", 8, "<b>OLD</b>"},
        {"UTF8_STRING", "UTF8_STRING", 8, "OLD"},
        {"text/uri-list", "text/uri-list", 8, "file:///tmp/old.txt\r\n"},
    };
    ASSERT_NE(other->offerItems(offered), 0u);
    auto field = focusedField();
    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("new")), QString());
    EXPECT_EQ(field->text(), QStringLiteral("new"));
    EXPECT_FALSE(other->isOwner());
    EXPECT_EQ(Clipboard::create()->snapshot(), offered);
}

TEST(TextInjector, AnEmptyClipboardStaysEmpty) {
    auto field = focusedField();
    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("words")), QString());
    EXPECT_EQ(field->text(), QStringLiteral("words"));
    EXPECT_EQ(clipboardText(), std::nullopt);
    EXPECT_TRUE(Clipboard::create()->snapshot().empty());
}

TEST(TextInjector, WithoutAccessibilityNothingIsTouched) {
    setClipboard(QStringLiteral("OLD"));
    TextInjector injector;
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");  // no X session: no synthesised keys
    EXPECT_EQ(inject(injector, QString()), QString());
    EXPECT_EQ(inject(injector, QStringLiteral("words")), failure(Error::accessibilityNotGranted));
    qputenv("DISPLAY", display);
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
}

TEST(TextInjector, ElectronApplications) {
    EXPECT_TRUE(TextInjector::isElectronApplication(RunningApplication{QStringLiteral("com.microsoft.VSCode"), {}, 0, 0}));
    EXPECT_FALSE(TextInjector::isElectronApplication(std::nullopt));

    // An unlisted application whose executable sits beside "resources/app.asar".
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("resources")));
    ASSERT_TRUE(writeFileBytes(folder.filePath(QStringLiteral("resources/app.asar")), "asar"));
    const QString executable = folder.filePath(QStringLiteral("someapp"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), executable));
    QProcess app;
    app.start(executable, {QStringLiteral("30")});
    ASSERT_TRUE(app.waitForStarted(3000));
    const qint64 pid = app.processId();
    EXPECT_TRUE(TextInjector::isElectronApplication(RunningApplication{QStringLiteral("someapp"), {}, pid, 0}));
    // Without an identifier the executable is not examined.
    EXPECT_FALSE(TextInjector::isElectronApplication(RunningApplication{std::nullopt, {}, pid, 0}));
    QFile::remove(folder.filePath(QStringLiteral("resources/app.asar")));
    EXPECT_FALSE(TextInjector::isElectronApplication(RunningApplication{QStringLiteral("someapp"), {}, pid, 0}));
    app.kill();
    app.waitForFinished(3000);
}

TEST(TextInjector, TerminalsThatPasteThePrimarySelection) {
    struct Case {
        KeySynthesizer::WindowClass windowClass;
        bool terminal;
        bool primary;
    };
    const std::vector<Case> cases{
        {{QStringLiteral("xterm"), QStringLiteral("XTerm")}, true, true},
        {{QStringLiteral("urxvt"), QStringLiteral("URxvt")}, true, true},
        {{QStringLiteral("gnome-terminal-server"), QStringLiteral("Gnome-terminal")}, true, false},
        {{QStringLiteral("konsole"), QStringLiteral("konsole")}, true, false},
        {{QStringLiteral("caret_target"), QStringLiteral("caret_target")}, false, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextInjector::isTerminal(c.windowClass), c.terminal) << c.windowClass.className.toStdString();
        EXPECT_EQ(TextInjector::pastesPrimarySelection(c.windowClass), c.primary) << c.windowClass.className.toStdString();
    }
}

TEST(TextInjector, AnXtermGetsTheTextThroughThePrimarySelection) {
    if (QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty()) GTEST_SKIP() << "xterm is not installed";
    setClipboard(QStringLiteral("OLD"));
    takeClipboardSilently(QStringLiteral("SELECTED"), QStringLiteral("primary"));
    ASSERT_TRUE(waitUntil([] { return clipboardText(QStringLiteral("primary")) == QStringLiteral("SELECTED"); }, 3000));

    // The terminal's shell writes the line it reads to a file.
    QTemporaryDir folder;
    const QString received = folder.filePath(QStringLiteral("line"));
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                          QStringLiteral("read l; printf '%s' \"$l\" > '%1'").arg(received)});
    ASSERT_TRUE(xterm.waitForStarted(5000));
    std::unique_ptr<KeySynthesizer> keys = KeySynthesizer::create();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(waitUntil([&] { return keys->focusedWindowClass().className == QStringLiteral("XTerm"); }, 10000))
        << "the xterm never got the keyboard focus";

    TextInjector injector;
    EXPECT_EQ(inject(injector, QStringLiteral("héllo from the terminal ✓")), QString());
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_TRUE(xterm.waitForFinished(10000)) << "the shell never read a line";
    EXPECT_EQ(QString::fromUtf8(readFileBytes(received)), QStringLiteral("héllo from the terminal ✓"));
    // Both selections hold again what they held before.
    EXPECT_EQ(clipboardText(), QStringLiteral("OLD"));
    EXPECT_EQ(clipboardText(QStringLiteral("primary")), QStringLiteral("SELECTED"));
    if (xterm.state() != QProcess::NotRunning) {
        xterm.kill();
        xterm.waitForFinished(3000);
    }
}
