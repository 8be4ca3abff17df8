// The Wayland side of the paste under a real headless sway: the facilities
// its registry offers, the clipboard through wlr data-control (read by a
// second connection of our own or by a Qt program on the wayland platform,
// exactly as any other client would), the virtual keyboard's chords typed
// into a native Qt field, and the front application through wlr
// foreign-toplevel.

#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "platform/key_synthesizer.h"
#include "platform/linux/wayland_platform.h"
#include "platform/wayland_facilities.h"
#include "profiles/app_rules_engine.h"
#include "platform/workspace.h"
#include "core/l10n.h"
#include "support/sway_fixture.h"
#include "support/weston_fixture.h"
#include "support/test_support.h"
#include "system/injection/text_injector.h"
#include "platform/wayland/wayland_text_field.h"
#include "platform/linux/wayland_client.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using std::chrono::milliseconds;
using Snapshot = Clipboard::Snapshot;

class WaylandPlatformTest : public ::testing::Test {
protected:
    // A Wayland session without an X server: nothing may reach the X server
    // the test script runs for the X11 tests (the accessibility readers would
    // find another test's bus through its root window).
    static void SetUpTestSuite() {
        previousDisplay_ = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        sway_ = new SwayFixture;
    }
    static void TearDownTestSuite() {
        delete sway_;
        sway_ = nullptr;
        if (!previousDisplay_.isEmpty()) qputenv("DISPLAY", previousDisplay_);
    }
    void SetUp() override {
        if (!sway_->available()) GTEST_SKIP() << sway_->error().toStdString();
        ASSERT_TRUE(sway_->ok()) << sway_->error().toStdString();
    }

    static std::unique_ptr<Clipboard> clipboard(Clipboard::Selection selection = Clipboard::Selection::clipboard) {
        QString why;
        std::unique_ptr<Clipboard> result = WaylandPlatform::createClipboard(selection, &why);
        EXPECT_TRUE(result) << why.toStdString();
        return result;
    }

    static SwayFixture* sway_;
    static QByteArray previousDisplay_;
};
SwayFixture* WaylandPlatformTest::sway_ = nullptr;
QByteArray WaylandPlatformTest::previousDisplay_;

Snapshot textItems(const QByteArray& bytes) {
    return {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes}};
}

QByteArray textOf(const Snapshot& snapshot) {
    for (const Clipboard::Item& item : snapshot)
        if (item.target == "text/plain;charset=utf-8") return item.data;
    return {};
}

// A clipboard owner of the test's own, speaking data-control on its own
// connection, as slow as a busy program: each kind is written after its
// delay; a silent owner never writes (nor closes) anything.
class SlowOwner {
public:
    struct Kind {
        QByteArray mime;
        QByteArray data;
        int delayMs = 0;
    };
    SlowOwner(std::vector<Kind> kinds, bool silent = false) : kinds_(std::move(kinds)), silent_(silent) {
        QString why;
        client_ = WaylandClient::connect(&why);
        if (!client_) return;
        manager_ = static_cast<zwlr_data_control_manager_v1*>(client_->bind(&zwlr_data_control_manager_v1_interface, 1));
        if (!manager_ || !client_->seat()) return;
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, client_->seat());
        source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
        zwlr_data_control_source_v1_add_listener(source_, &kListener, this);
        for (const Kind& kind : kinds_) zwlr_data_control_source_v1_offer(source_, kind.mime.constData());
        zwlr_data_control_device_v1_set_selection(device_, source_);
        client_->roundtrip();
        client_->start();
        ok_ = true;
    }
    ~SlowOwner() {
        if (!client_) return;
        client_->call<bool>([this] {
            if (source_ && !lost_) zwlr_data_control_source_v1_destroy(source_);
            if (device_) zwlr_data_control_device_v1_destroy(device_);
            if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
            wl_display_flush(client_->display());
            return true;
        });
        for (std::thread& writer : writers_) writer.join();
        for (int fd : held_) close(fd);
    }
    bool ok() const { return ok_; }
    bool owns() const { return ok_ && !lost_; }
    Snapshot items() const {
        Snapshot result;
        for (const Kind& kind : kinds_) result.push_back({kind.mime, kind.mime, 8, kind.data});
        return result;
    }

private:
    static void send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
        auto* self = static_cast<SlowOwner*>(data);
        if (self->silent_) {
            self->held_.push_back(fd);
            return;
        }
        for (const Kind& kind : self->kinds_) {
            if (kind.mime != mime) continue;
            self->writers_.emplace_back([fd, kind] {
                std::this_thread::sleep_for(std::chrono::milliseconds(kind.delayMs));
                for (qsizetype done = 0; done < kind.data.size();) {
                    const ssize_t put = write(fd, kind.data.constData() + done, size_t(kind.data.size() - done));
                    if (put <= 0) break;
                    done += put;
                }
                close(fd);
            });
            return;
        }
        close(fd);
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<SlowOwner*>(data);
        zwlr_data_control_source_v1_destroy(source);
        self->lost_ = true;
    }
    static constexpr zwlr_data_control_source_v1_listener kListener = {send, cancelled};

    std::vector<Kind> kinds_;
    bool silent_;
    bool ok_ = false;
    std::unique_ptr<WaylandClient> client_;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::atomic<bool> lost_{false};
    std::vector<std::thread> writers_;
    std::vector<int> held_;
};

TEST_F(WaylandPlatformTest, TheSessionOffersSwaysFacilitiesAndIsAWaylandSession) {
    EXPECT_TRUE(DesktopSession::current().isWayland());
    const WaylandFacilities facilities = WaylandFacilities::current();
    EXPECT_TRUE(facilities.connected) << facilities.whyNot.toStdString();
    EXPECT_TRUE(facilities.dataControl);
    EXPECT_TRUE(facilities.virtualKeyboard);
    EXPECT_TRUE(facilities.foreignToplevel);

    // A compositor that is not there is reported, with the reason.
    const QByteArray socket = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", socket + "-gone");
    const WaylandFacilities gone = WaylandFacilities::current();
    QString why;
    EXPECT_FALSE(WaylandPlatform::createClipboard(Clipboard::Selection::clipboard, &why));
    EXPECT_FALSE(why.isEmpty());
    qputenv("WAYLAND_DISPLAY", socket);
    EXPECT_FALSE(gone.connected);
    EXPECT_FALSE(gone.dataControl || gone.virtualKeyboard || gone.foreignToplevel);
    EXPECT_TRUE(gone.whyNot.contains(QString::fromUtf8(socket + "-gone"))) << gone.whyNot.toStdString();

    // Outside a Wayland session nothing is asked of any compositor.
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("XDG_SESSION_TYPE");
    const WaylandFacilities none = WaylandFacilities::current();
    qputenv("WAYLAND_DISPLAY", socket);
    qputenv("XDG_SESSION_TYPE", "wayland");
    EXPECT_FALSE(none.connected);
    EXPECT_EQ(none.whyNot, L10n::string(QStringLiteral("paste.reason.not_wayland")));
}

// What one connection offers, another reads: every representation, its bytes
// exactly, in the order offered; reading is what counts as fetched.
TEST_F(WaylandPlatformTest, AnOfferIsReadByAnotherClientAndCountsAsFetchedOnlyThen) {
    struct Case {
        const char* name;
        Clipboard::Selection selection;
        Snapshot items;
    };
    QByteArray large(3 * 1024 * 1024 + 17, '\0');  // far beyond a pipe's buffer
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = char(i * 7 + i / 4099);
    const QByteArray binary("\x00\x01\xff\xfe png", 9);
    const Case cases[] = {
        {"clipboard, three kinds", Clipboard::Selection::clipboard,
         {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "Grüße"},
          {"text/html", "text/html", 8, "<b>Grüße</b>"},
          {"image/png", "image/png", 8, binary}}},
        {"clipboard, large", Clipboard::Selection::clipboard, {{"application/octet-stream", "application/octet-stream", 8, large}}},
        {"primary", Clipboard::Selection::primary, textItems("selected words")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Clipboard> ours = clipboard(c.selection);
        std::unique_ptr<Clipboard> reader = clipboard(c.selection);
        ASSERT_TRUE(ours && reader);
        const quint64 offer = ours->offerItems(c.items);
        ASSERT_NE(offer, 0u);
        EXPECT_TRUE(ours->isOwner());
        // Announced to everyone, read by nobody: not fetched.
        EXPECT_FALSE(ours->waitForOffer(offer, milliseconds(200)).fetched);
        EXPECT_EQ(reader->snapshot(milliseconds(5000)), c.items);
        const Clipboard::OfferState state = ours->waitForOffer(offer, milliseconds(3000));
        EXPECT_TRUE(state.fetched);
        EXPECT_FALSE(state.lost);
        // Our own offer reads back as it is, without a round trip through a pipe.
        EXPECT_EQ(ours->snapshot(), c.items);
    }
}

TEST_F(WaylandPlatformTest, AnotherClientTakingTheClipboardMakesTheOfferLostAndItsContentIsReadable) {
    std::unique_ptr<Clipboard> ours = clipboard();
    std::unique_ptr<Clipboard> other = clipboard();
    ASSERT_TRUE(ours && other);
    const quint64 offer = ours->offerText(QStringLiteral("ours"));
    ASSERT_NE(offer, 0u);
    ASSERT_NE(other->offerItems(textItems("theirs")), 0u);
    const Clipboard::OfferState state = ours->waitForOffer(offer, milliseconds(3000));
    EXPECT_TRUE(state.lost);
    EXPECT_FALSE(state.fetched);
    EXPECT_FALSE(ours->isOwner());
    EXPECT_EQ(textOf(ours->snapshot(milliseconds(3000))), QByteArray("theirs"));

    // A newer offer of ours supersedes the older: the older reads as lost.
    const quint64 first = ours->offerText(QStringLiteral("one"));
    const quint64 second = ours->offerText(QStringLiteral("two"));
    EXPECT_TRUE(ours->offerState(first).lost);
    EXPECT_FALSE(ours->offerState(second).lost);
    EXPECT_EQ(textOf(other->snapshot(milliseconds(3000))), QByteArray("two"));
}

// The restore: what the user had is saved, replaced by our text and put back;
// an empty clipboard is put back empty.
TEST_F(WaylandPlatformTest, TheSavedClipboardIsPutBackAsItWas) {
    std::unique_ptr<Clipboard> user = clipboard();
    std::unique_ptr<Clipboard> ours = clipboard();
    std::unique_ptr<Clipboard> reader = clipboard();
    ASSERT_TRUE(user && ours && reader);
    const Snapshot had = {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "the user's"},
                          {"text/uri-list", "text/uri-list", 8, "file:///tmp/a\r\n"}};
    ASSERT_NE(user->offerItems(had), 0u);
    const Snapshot saved = ours->snapshot(milliseconds(5000));
    EXPECT_EQ(saved, had);
    ASSERT_NE(ours->offerText(QStringLiteral("dictated")), 0u);
    EXPECT_EQ(textOf(reader->snapshot(milliseconds(3000))), QByteArray("dictated"));
    ASSERT_NE(ours->offerItems(saved), 0u);
    EXPECT_EQ(reader->snapshot(milliseconds(5000)), had);

    const quint64 cleared = ours->offerItems({});
    EXPECT_NE(cleared, 0u);
    EXPECT_FALSE(ours->isOwner());
    EXPECT_TRUE(reader->snapshot(milliseconds(3000)).empty());
}

// The chords typed through the virtual keyboard paste into a native Qt field,
// which reads the selection we offer.
TEST_F(WaylandPlatformTest, TheVirtualKeyboardsChordsPasteIntoANativeField) {
    const struct {
        const char* name;
        KeySynthesizer::Chord chord;
    } cases[] = {{"Ctrl+V", KeySynthesizer::Chord::controlV}, {"Shift+Insert", KeySynthesizer::Chord::shiftInsert}};
    QString why;
    std::unique_ptr<KeySynthesizer> keys = WaylandPlatform::createKeySynthesizer(&why);
    ASSERT_TRUE(keys) << why.toStdString();
    std::unique_ptr<Clipboard> ours = clipboard();
    ASSERT_TRUE(ours);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaylandTextField field;
        ASSERT_TRUE(field.start());
        const QString text = QStringLiteral("pasted with %1, déjà").arg(QLatin1String(c.name));
        const quint64 offer = ours->offerText(text);
        ASSERT_NE(offer, 0u);
        ASSERT_TRUE(keys->postPaste(c.chord));
        EXPECT_TRUE(waitUntil([&] { return field.text() == text; }, 10000)) << field.text().toStdString();
        EXPECT_TRUE(ours->waitForOffer(offer, milliseconds(3000)).fetched);
    }
}

// The fallback is asked only where the compositor has no virtual keyboard,
// and its reason joins ours.
TEST_F(WaylandPlatformTest, TheKeysFallBackOnlyWithoutAVirtualKeyboard) {
    int asked = 0;
    WaylandPlatform::setKeySynthesizerFallback([&](QString* whyNot) -> std::unique_ptr<KeySynthesizer> {
        ++asked;
        if (whyNot) *whyNot = QStringLiteral("The remote desktop was refused.");
        return nullptr;
    });
    QString why;
    EXPECT_TRUE(WaylandPlatform::createKeySynthesizer(&why));
    EXPECT_EQ(asked, 0);

    const QByteArray socket = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", socket + "-gone");
    EXPECT_FALSE(WaylandPlatform::createKeySynthesizer(&why));
    qputenv("WAYLAND_DISPLAY", socket);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(why.contains(QStringLiteral("The remote desktop was refused."))) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromUtf8(socket + "-gone"))) << why.toStdString();
    WaylandPlatform::setKeySynthesizerFallback({});
}

// The front application is the activated toplevel, by its app id; another
// window of the same program is another window; activating the first again
// gives it the keyboard back.
TEST_F(WaylandPlatformTest, TheFrontToplevelIsReportedAndCanBeActivatedAgain) {
    WaylandTextField first;
    ASSERT_TRUE(first.start());
    std::optional<RunningApplication> front;
    ASSERT_TRUE(waitUntil([&] { return (front = Workspace::frontmostApplication()) && first.active(); }, 10000));
    ASSERT_TRUE(front->bundleIdentifier);
    EXPECT_EQ(*front->bundleIdentifier, QStringLiteral("e2e_text_field"));
    EXPECT_NE(front->window, 0u);

    WaylandTextField second;
    ASSERT_TRUE(second.start());
    std::optional<RunningApplication> now;
    ASSERT_TRUE(waitUntil([&] { return (now = Workspace::frontmostApplication()) && !now->sameWindow(*front); }, 10000));
    EXPECT_EQ(now->bundleIdentifier, front->bundleIdentifier);
    const std::vector<RunningApplication> running = Workspace::runningApplications();
    EXPECT_EQ(running.size(), 2u);

    const int before = first.activations();
    ASSERT_TRUE(Workspace::activate(*front));
    EXPECT_TRUE(waitUntil([&] { return first.activations() > before && first.active(); }, 10000));
    EXPECT_TRUE(waitUntil([&] { now = Workspace::frontmostApplication(); return now && now->sameWindow(*front); }, 10000));
    // The window that went away cannot be activated.
    RunningApplication gone = *front;
    gone.window = 999999;
    EXPECT_FALSE(Workspace::activate(gone));
}

// A compositor that goes away (a crash, the session ending) leaves every call
// answering at once with a failure, never waiting on a dead connection.
TEST_F(WaylandPlatformTest, ACompositorThatWentAwayFailsEveryCallAtOnce) {
    std::unique_ptr<Clipboard> ours;
    std::unique_ptr<KeySynthesizer> keys;
    quint64 before = 0;
    {
        SwayFixture shortLived;
        ASSERT_TRUE(shortLived.ok()) << shortLived.error().toStdString();
        ours = clipboard();
        QString why;
        keys = WaylandPlatform::createVirtualKeyboard(&why);
        ASSERT_TRUE(ours && keys) << why.toStdString();
        before = ours->offerText(QStringLiteral("before"));
        ASSERT_NE(before, 0u);
    }
    EXPECT_TRUE(ours->waitForOffer(before, milliseconds(3000)).lost);
    EXPECT_FALSE(ours->isOwner());
    EXPECT_TRUE(ours->snapshot(milliseconds(500)).empty());
    EXPECT_EQ(ours->offerText(QStringLiteral("after")), 0u);
    EXPECT_FALSE(keys->postPaste(KeySynthesizer::Chord::controlV));
    // The suite's compositor answers again once WAYLAND_DISPLAY names it.
    EXPECT_TRUE(WaylandFacilities::current().dataControl);
}

// Where the compositor lists no toplevels (GNOME, KDE Plasma), the front
// application is the one whose window the accessibility bus reports active:
// asked here directly, beside sway's own list.
TEST_F(WaylandPlatformTest, TheAccessibilityBusNamesTheActiveApplication) {
    DBusSessionFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    AtSpiFixture accessibility;
    ASSERT_TRUE(accessibility.ok()) << accessibility.error().toStdString();
    EXPECT_FALSE(atspi_session::activeApplication());
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    WaylandTextField field;
    const bool started = field.start();
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    ASSERT_TRUE(started);
    std::optional<RunningApplication> front;
    EXPECT_TRUE(waitUntil([&] { return (front = atspi_session::activeApplication()).has_value(); }, 10000));
    ASSERT_TRUE(front && front->bundleIdentifier);
    EXPECT_EQ(*front->bundleIdentifier, QStringLiteral("e2e_text_field"));
    EXPECT_EQ(front->processIdentifier, field.processId());
}

// The profiles know a Wayland application by its app id, as they know an X11
// one by its window class: it is listed among the running applications, and
// a profile made for it applies while it is in front.
TEST_F(WaylandPlatformTest, TheProfilesKnowTheFrontApplicationByItsAppId) {
    WaylandTextField field;
    ASSERT_TRUE(field.start());
    QList<std::pair<QString, QString>> running;
    ASSERT_TRUE(waitUntil([&] { return !(running = AppRulesEngine::runningApps()).isEmpty(); }, 10000));
    ASSERT_EQ(running.size(), 1);
    EXPECT_EQ(running.front().first, QStringLiteral("e2e_text_field"));

    AppRulesEngine engine;
    engine.setEnabled(true);
    AppRewriteRule rule;
    rule.id = QUuid::createUuid();
    rule.bundleID = running.front().first;
    rule.displayName = running.front().second;
    rule.action = RuleAction::skip();
    engine.add(rule);
    const std::optional<RunningApplication> front = Workspace::frontmostApplicationNow();
    ASSERT_TRUE(front);
    const std::optional<AppRulesEngine::Resolution> resolution = engine.resolve(front->bundleIdentifier);
    ASSERT_TRUE(resolution);
    ASSERT_TRUE(resolution->matchingRule);
    EXPECT_EQ(resolution->matchingRule->id, rule.id);
}

// The injector over the Wayland facilities: the text reaches the native field,
// the user's clipboard is back afterwards; a field that never reads the
// clipboard is a failure, not a success, and the clipboard is back too. One
// injector, as in the program: once it is gone, so is what it put back.
TEST_F(WaylandPlatformTest, TheInjectorPastesAndRestoresAndReportsAnUnreadOffer) {
    std::unique_ptr<Clipboard> user = clipboard();
    ASSERT_TRUE(user);
    const Snapshot had = textItems("what the user copied");
    ASSERT_NE(user->offerItems(had), 0u);
    TextInjector injector;
    {
        WaylandTextField field;
        ASSERT_TRUE(field.start());
        ASSERT_NO_THROW(injector.injectAndWait(QStringLiteral("Hello from the dictation"), {}));
        EXPECT_TRUE(waitUntil([&] { return field.text() == QStringLiteral("Hello from the dictation"); }, 10000))
            << field.text().toStdString();
        EXPECT_EQ(clipboard()->snapshot(milliseconds(5000)), had);
    }
    {
        WaylandTextField readOnly;
        ASSERT_TRUE(readOnly.start({QStringLiteral("--read-only")}));
        try {
            injector.injectAndWait(QStringLiteral("never read"), {});
            ADD_FAILURE() << "an unread paste counted as a success";
        } catch (const TextInjector::InjectionError& e) {
            EXPECT_EQ(e.kind(), TextInjector::InjectionError::injectionFailed);
        }
        EXPECT_TRUE(readOnly.text().isEmpty());
        EXPECT_EQ(clipboard()->snapshot(milliseconds(5000)), had);
    }
}

// foot, a native Wayland terminal, is known by its app id and gets the
// terminal's chord (Ctrl+Shift+V; Ctrl+V would type a control character):
// what it receives reaches the program running in it.
TEST_F(WaylandPlatformTest, TheInjectorPastesIntoANativeTerminalWithItsChord) {
    if (QStandardPaths::findExecutable(QStringLiteral("foot")).isEmpty()) GTEST_SKIP() << "foot is not installed";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString received = folder.filePath(QStringLiteral("received"));
    QProcess foot;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    foot.setProcessEnvironment(environment);
    foot.setProcessChannelMode(QProcess::ForwardedChannels);
    // The terminal's line discipline hands a line over once it ends.
    foot.start(QStringLiteral("foot"), {QStringLiteral("sh"), QStringLiteral("-c"),
                                        QStringLiteral("stty -icanon; exec cat > '%1'").arg(received)});
    ASSERT_TRUE(foot.waitForStarted(5000));
    std::optional<RunningApplication> front;
    ASSERT_TRUE(waitUntil([&] { return (front = Workspace::frontmostApplication()) && front->bundleIdentifier == QStringLiteral("foot"); },
                          15000));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(received); }, 10000));
    TextInjector injector;
    EXPECT_NO_THROW(injector.injectAndWait(QStringLiteral("typed into foot"), {}));
    EXPECT_TRUE(waitUntil([&] { return readFileBytes(received).contains("typed into foot"); }, 10000))
        << readFileBytes(received).toStdString();
    foot.terminate();
    if (!foot.waitForFinished(3000)) foot.kill();
    foot.waitForFinished(1000);
}

// ---- a compositor that offers none of the three -------------------------------

class BareCompositorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!weston.available()) GTEST_SKIP() << weston.error().toStdString();
        ASSERT_TRUE(weston.ok()) << weston.error().toStdString();
        qunsetenv("DISPLAY");
    }
    void TearDown() override {
        if (!previousDisplay_.isEmpty()) qputenv("DISPLAY", previousDisplay_);
    }
    const QByteArray previousDisplay_ = qgetenv("DISPLAY");
    WestonFixture weston;
};

// A way to type that only says it was used.
class CountingKeys final : public KeySynthesizer {
public:
    explicit CountingKeys(int* posted) : posted_(posted) {}
    bool postPaste(Chord) override {
        ++*posted_;
        return true;
    }
    WindowClass focusedWindowClass() override { return {}; }

private:
    int* posted_;
};

TEST_F(BareCompositorTest, EveryMissingFacilityIsReportedWithItsReason) {
    const WaylandFacilities facilities = WaylandFacilities::current();
    EXPECT_TRUE(facilities.connected) << facilities.whyNot.toStdString();
    EXPECT_FALSE(facilities.dataControl);
    EXPECT_FALSE(facilities.virtualKeyboard);
    EXPECT_FALSE(facilities.foreignToplevel);

    QString why;
    EXPECT_FALSE(Clipboard::create(Clipboard::Selection::clipboard, &why));
    EXPECT_EQ(why, L10n::string(QStringLiteral("paste.reason.no_data_control")));
    EXPECT_FALSE(KeySynthesizer::create(&why));
    EXPECT_TRUE(why.startsWith(L10n::string(QStringLiteral("paste.reason.no_virtual_keyboard")))) << why.toStdString();
    EXPECT_TRUE(why.endsWith(L10n::string(QStringLiteral("paste.reason.no_other_way")))) << why.toStdString();
    // No toplevel list, no accessibility bus: no front application, nothing to activate.
    EXPECT_FALSE(Workspace::frontmostApplicationNow());
    EXPECT_TRUE(Workspace::runningApplications().empty());
    RunningApplication someone;
    someone.window = 1;
    EXPECT_FALSE(Workspace::activate(someone));
}

// Without a virtual keyboard the fallback types the keys.
TEST_F(BareCompositorTest, TheFallbackTypesWhereThereIsNoVirtualKeyboard) {
    int posted = 0;
    WaylandPlatform::setKeySynthesizerFallback(
        [&](QString*) -> std::unique_ptr<KeySynthesizer> { return std::make_unique<CountingKeys>(&posted); });
    QString why;
    std::unique_ptr<KeySynthesizer> keys = KeySynthesizer::create(&why);
    WaylandPlatform::setKeySynthesizerFallback({});
    ASSERT_TRUE(keys) << why.toStdString();
    EXPECT_TRUE(keys->postPaste(KeySynthesizer::Chord::controlV));
    EXPECT_EQ(posted, 1);
}

// The injector fails before touching anything, with the reason.
TEST_F(BareCompositorTest, TheInjectorSaysWhyItCannotPaste) {
    TextInjector injector;
    try {
        injector.injectAndWait(QStringLiteral("nowhere to go"), {});
        ADD_FAILURE() << "a paste without a clipboard counted as a success";
    } catch (const TextInjector::InjectionError& e) {
        EXPECT_EQ(e.kind(), TextInjector::InjectionError::clipboardAccessFailed);
        EXPECT_EQ(e.reason(), L10n::string(QStringLiteral("paste.reason.no_data_control")));
    }
}

}  // namespace

// Owners slow to hand over what they hold keep every kind of it through a
// dictation, the text first; one that never answers keeps its selection
// (nothing is taken from it: the paste fails with the reason, and the text
// stays with the caller).
TEST_F(WaylandPlatformTest, SlowAndSilentClipboardOwnersKeepTheirContent) {
    QByteArray large(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
    const struct {
        const char* name;
        std::vector<SlowOwner::Kind> kinds;
    } cases[] = {
        {"slow on its first kind",
         {{"text/html", "<i>kept</i>", 2500}, {"text/plain;charset=utf-8", "kept", 0}, {"image/png", "\x89PNG", 0}}},
        {"slow on each kind", {{"text/plain;charset=utf-8", "kept too", 1200}, {"text/uri-list", "file:///k\r\n", 1200}}},
        {"three megabytes", {{"text/plain;charset=utf-8", large, 0}, {"text/html", "<p>big</p>", 0}}},
    };
    TextInjector injector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowOwner owner(c.kinds);
        ASSERT_TRUE(owner.ok());
        WaylandTextField field;
        ASSERT_TRUE(field.start());
        ASSERT_NO_THROW(injector.injectAndWait(QStringLiteral("dictated"), {}));
        EXPECT_TRUE(waitUntil([&] { return field.text() == QStringLiteral("dictated"); }, 10000))
            << field.text().toStdString();
        Snapshot expected = owner.items();
        std::stable_partition(expected.begin(), expected.end(),
                              [](const Clipboard::Item& item) { return Clipboard::isTextType(item.target); });
        const Snapshot back = clipboard()->snapshot(milliseconds(5000));
        ASSERT_EQ(back.size(), expected.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].target, expected[i].target);
            EXPECT_TRUE(back[i].data == expected[i].data) << back[i].target.constData();
        }
    }

    SlowOwner silent({{"text/plain;charset=utf-8", "never read", 0}}, true);
    ASSERT_TRUE(silent.ok());
    WaylandTextField field;
    ASSERT_TRUE(field.start());
    try {
        injector.injectAndWait(QStringLiteral("dictated"), {});
        ADD_FAILURE() << "pasted over a clipboard whose owner gave nothing";
    } catch (const TextInjector::InjectionError& e) {
        EXPECT_EQ(e.kind(), TextInjector::InjectionError::clipboardAccessFailed);
        EXPECT_EQ(e.reason(), L10n::string(QStringLiteral("paste.reason.clipboard_owner_silent")));
    }
    spinEventLoop(200);
    EXPECT_TRUE(silent.owns()) << "the silent owner lost the clipboard";
    EXPECT_TRUE(field.text().isEmpty());
}
