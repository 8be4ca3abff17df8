// Pasting into a real Qt field on a fresh X server with a window manager.
// The user's clipboard is set and read by other X clients (xclip, or a second
// clipboard connection of our own), so what the tests see is what any other
// program would see.

#include "core/l10n.h"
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

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <algorithm>
#include <string>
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

// A clipboard owner of the test's own on its own X connection and thread,
// slow (or silent) as a busy program is: each target answers after its
// delay; a silent owner answers nothing, not even TARGETS.
class ScriptedOwner {
public:
    struct Target {
        QByteArray name;
        QByteArray data;
        int delayMs = 0;
    };
    ScriptedOwner(std::vector<Target> targets, bool silent = false) : targets_(std::move(targets)), silent_(silent) {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedOwner() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool owns() const { return clipboardOwner() == window_; }

private:
    void run() {
        while (!stop_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest && !silent_) answer(event.xselectionrequest);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == XInternAtom(display_, "TARGETS", False)) {
            std::vector<long> atoms;
            for (const Target& target : targets_) atoms.push_back(long(XInternAtom(display_, target.name.constData(), False)));
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
            reply.xselection.property = request.property;
        } else {
            for (const Target& target : targets_) {
                if (XInternAtom(display_, target.name.constData(), False) != request.target) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(target.delayMs));
                XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(target.data.constData()), int(target.data.size()));
                reply.xselection.property = request.property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    std::vector<Target> targets_;
    bool silent_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and, asked
// for SAVE_TARGETS, reads every target listed (all at once, through MULTIPLE),
// takes the clipboard and serves what it saved.
class ClipboardManager {
public:
    ClipboardManager() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        XSetSelectionOwner(display_, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        if (!display_) return;
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool running() const { return display_ && XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD_MANAGER", False)) == window_; }
    bool saved() const { return saved_; }
    unsigned long window() const { return window_; }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    bool next(XEvent* event, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (XPending(display_) > 0) {
                XNextEvent(display_, event);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void run() {
        while (!stop_) {
            XEvent event;
            if (!next(&event, 50)) continue;
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
        }
    }
    // Reads the owner's listed targets through one MULTIPLE conversion.
    void save(const XSelectionRequestEvent& request) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format,
                           &count, &after, &data);
        std::vector<long> pairs;
        for (unsigned long i = 0; i < count; ++i) {
            pairs.push_back(reinterpret_cast<long*>(data)[i]);
            pairs.push_back(long(atom(("MANAGER_" + std::to_string(i)).c_str())));
        }
        if (data) XFree(data);
        const Atom multiple = atom("MULTIPLE"), pairsProperty = atom("MANAGER_PAIRS");
        XChangeProperty(display_, window_, pairsProperty, atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
        XConvertSelection(display_, atom("CLIPBOARD"), multiple, pairsProperty, window_, CurrentTime);
        XFlush(display_);
        XEvent event;
        while (next(&event, 3000))
            if (event.type == SelectionNotify && event.xselection.target == multiple) break;
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (XGetWindowProperty(display_, window_, Atom(pairs[i + 1]), 0, 0x100000, True, AnyPropertyType, &type,
                                   &format, &count, &after, &data) == Success && type != None) {
                char* name = XGetAtomName(display_, Atom(pairs[i]));
                char* typeName = XGetAtomName(display_, type);
                held_.push_back({QByteArray(name), QByteArray(typeName), format,
                                 QByteArray(reinterpret_cast<const char*>(data), int(count) * (format / 8))});
                XFree(name);
                XFree(typeName);
            }
            if (data) XFree(data);
        }
        XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
        saved_ = !held_.empty();
    }
    void answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == atom("SAVE_TARGETS")) {
            save(request);
            if (saved_) reply.xselection.property = request.property;
        } else if (request.target == atom("TARGETS")) {
            std::vector<long> atoms;
            for (const Clipboard::Item& item : held_) atoms.push_back(long(atom(item.target.constData())));
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
            reply.xselection.property = request.property;
        } else {
            for (const Clipboard::Item& item : held_) {
                if (atom(item.target.constData()) != request.target) continue;
                XChangeProperty(display_, request.requestor, request.property, atom(item.type.constData()), 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(item.data.constData()),
                                int(item.data.size()));
                reply.xselection.property = request.property;
            }
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::vector<Clipboard::Item> held_;
    std::atomic<bool> saved_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Clipboard::Snapshot itemsOf(const std::vector<ScriptedOwner::Target>& targets) {
    Clipboard::Snapshot items;
    for (const ScriptedOwner::Target& target : targets) items.push_back({target.name, target.name, 8, target.data});
    return items;
}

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

TEST(TextInjector, EveryRepresentationComesBackTheTextFirst) {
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
    // The text first (what a read cut short keeps), the others in their order.
    const Clipboard::Snapshot textFirst{offered[1], offered[0], offered[2]};
    EXPECT_EQ(Clipboard::create()->snapshot(), textFirst);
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

// Owners that are slow to hand over what they hold: every kind they offer
// comes back after the paste, each read with its own wait (the whole read
// once had one 1.5 s bound, and an owner 2.5 s slow on its first kind lost
// everything); a large owner and a slow one in one table.
TEST(TextInjector, SlowAndLargeOwnersKeepEveryKindOfTheirContent) {
    QByteArray large(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
    const struct {
        const char* name;
        std::vector<ScriptedOwner::Target> targets;
    } cases[] = {
        {"slow on its first kind",
         {{"text/html", "<i>kept</i>", 2500}, {"UTF8_STRING", "kept", 0}, {"image/png", QByteArray("\x89PNG", 4), 0}}},
        {"slow on each kind", {{"UTF8_STRING", "kept too", 1200}, {"text/uri-list", "file:///tmp/k\r\n", 1200}}},
        {"three megabytes", {{"UTF8_STRING", large, 0}, {"text/html", "<p>big</p>", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<ScriptedOwner>(c.targets);
        auto field = focusedField();
        TextInjector injector;
        EXPECT_EQ(inject(injector, QStringLiteral("dictated")), QString());
        EXPECT_EQ(field->text(), QStringLiteral("dictated"));
        owner.reset();  // what is on the clipboard now is what we put back
        Clipboard::Snapshot expected = itemsOf(c.targets);
        std::stable_partition(expected.begin(), expected.end(),
                              [](const Clipboard::Item& item) { return Clipboard::isTextType(item.target); });
        const Clipboard::Snapshot back = Clipboard::create()->snapshot();
        ASSERT_EQ(back.size(), expected.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].target, expected[i].target);
            EXPECT_TRUE(back[i].data == expected[i].data) << back[i].target.constData();
        }
    }
}

// An owner that never answers keeps its selection: nothing is taken from it,
// the paste fails with the reason and the text stays with the caller.
TEST(TextInjector, AnOwnerThatNeverAnswersKeepsItsSelection) {
    ScriptedOwner owner({{"UTF8_STRING", "never read", 0}}, true);
    ASSERT_TRUE(owner.owns());
    auto field = focusedField();
    TextInjector injector;
    QString reason;
    const QString outcome = finish([](TextInjector& injector, QString& reason) -> QCoro::Task<> {
        try {
            co_await injector.inject(QStringLiteral("dictated"));
        } catch (const Error& error) {
            reason = error.reason();
            throw;
        }
    }(injector, reason));
    EXPECT_EQ(outcome, failure(Error::clipboardAccessFailed));
    EXPECT_EQ(reason, L10n::string(QStringLiteral("paste.reason.clipboard_owner_silent")));
    EXPECT_TRUE(owner.owns()) << "the silent owner lost the clipboard";
    EXPECT_TRUE(field->text().isEmpty());
}

// On quit, what we put back on the clipboard goes to the desktop's clipboard
// manager (SAVE_TARGETS), which then owns and serves it: the user's
// clipboard outlives the program.
TEST(TextInjector, OnQuitTheRestoredClipboardGoesToTheClipboardManager) {
    ClipboardManager manager;
    ASSERT_TRUE(manager.running());
    const Clipboard::Snapshot offered{{"UTF8_STRING", "UTF8_STRING", 8, "the user's"},
                                      {"text/html", "text/html", 8, "<b>the user's</b>"}};
    {
        std::unique_ptr<Clipboard> other = Clipboard::create();
        ASSERT_NE(other->offerItems(offered), 0u);
        auto field = focusedField();
        TextInjector injector;
        EXPECT_EQ(inject(injector, QStringLiteral("dictated")), QString());
        other.reset();
        ASSERT_EQ(Clipboard::create()->snapshot(), offered);
    }  // the injector goes as the program quits
    EXPECT_TRUE(manager.saved());
    EXPECT_TRUE(waitUntil([&] { return clipboardOwner() == manager.window(); }, 3000));
    EXPECT_EQ(clipboardText(), QStringLiteral("the user's"));
    EXPECT_EQ(Clipboard::create()->snapshot(), offered);
}
