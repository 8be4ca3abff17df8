// The paste keys through the desktop portal's remote desktop, over a portal
// service of the test's own on a private session bus: the session the user
// consents to once, the chord's keys as the portal receives them, the restore
// token kept private and sent back the next time, and the refusals in words.

#include "platform/linux/portal_clipboard.h"
#include "platform/linux/portal_remote_desktop_keys.h"

#include "platform/desktop_portal_facilities.h"

#include "core/l10n.h"
#include "support/portal_service.h"
#include "support/servers.h"
#include "support/test_support.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

constexpr int kControl = 0xffe3, kShift = 0xffe1, kV = 0x76, kInsert = 0xff63;

class RemoteDesktopKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << qPrintable(bus.error());
        L10n::setLanguage(QStringLiteral("en"));
        QFile::remove(PortalRemoteDesktopKeys::restoreTokenPath());
    }
    void TearDown() override { L10n::setLanguage(QString()); }

    void startPortal(PortalService::Options options = {}) {
        portal = std::make_unique<PortalService>(options);
        ASSERT_TRUE(portal->ok()) << qPrintable(portal->error());
    }

    DBusSessionFixture bus;
    std::unique_ptr<PortalService> portal;
};

using Key = std::pair<int, uint>;  // keysym, 1 pressed / 0 released

std::vector<Key> keysOf(const std::vector<PortalService::KeyEvent>& events) {
    std::vector<Key> keys;
    for (const PortalService::KeyEvent& event : events) {
        EXPECT_EQ(event.method, QStringLiteral("NotifyKeyboardKeysym"));
        keys.push_back({event.code, event.state});
    }
    return keys;
}

}  // namespace

TEST_F(RemoteDesktopKeys, WithConsentEachChordSendsItsKeysInOrder) {
    startPortal();
    QString why;
    std::unique_ptr<KeySynthesizer> keys = PortalRemoteDesktopKeys::create(&why);
    ASSERT_TRUE(keys) << qPrintable(why);
    EXPECT_EQ(portal->consentsAsked(), 1);
    // The keyboard alone, kept until revoked.
    const auto selections = portal->calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(selections.size(), 1u);
    const QVariantMap selection = selections.front().arguments.value(1).toMap();
    EXPECT_EQ(selection.value(QStringLiteral("types")).toUInt(), 1u);
    EXPECT_EQ(selection.value(QStringLiteral("persist_mode")).toUInt(), 2u);
    EXPECT_FALSE(selection.contains(QStringLiteral("restore_token")));

    const struct {
        KeySynthesizer::Chord chord;
        std::vector<Key> expected;
    } cases[] = {
        {KeySynthesizer::Chord::controlV, {{kControl, 1}, {kV, 1}, {kV, 0}, {kControl, 0}}},
        {KeySynthesizer::Chord::controlShiftV,
         {{kControl, 1}, {kShift, 1}, {kV, 1}, {kV, 0}, {kShift, 0}, {kControl, 0}}},
        {KeySynthesizer::Chord::shiftInsert, {{kShift, 1}, {kInsert, 1}, {kInsert, 0}, {kShift, 0}}},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.chord));
        EXPECT_TRUE(keys->postPaste(c.chord));
        const std::vector<PortalService::KeyEvent> events = portal->keyEvents();
        ASSERT_GE(events.size(), seen);
        EXPECT_EQ(keysOf({events.begin() + long(seen), events.end()}), c.expected);
        seen = events.size();
    }
    const KeySynthesizer::WindowClass window = keys->focusedWindowClass();
    EXPECT_TRUE(window.instanceName.isEmpty() && window.className.isEmpty());
}

TEST_F(RemoteDesktopKeys, TheRestoreTokenIsKeptPrivateAndSentBackNextTime) {
    startPortal();
    QString why;
    std::unique_ptr<KeySynthesizer> first = PortalRemoteDesktopKeys::create(&why);
    ASSERT_TRUE(first) << qPrintable(why);
    const QString path = PortalRemoteDesktopKeys::restoreTokenPath();
    ASSERT_TRUE(QFileInfo::exists(path)) << qPrintable(path);
    EXPECT_EQ(permissionBits(path), 0600);
    ASSERT_EQ(portal->restoreTokensGiven().size(), 1);
    const QString token = portal->restoreTokensGiven().front();
    EXPECT_EQ(QString::fromUtf8(readFileBytes(path)).trimmed(), token);
    // Never in the settings.
    EXPECT_FALSE(readFileBytes(
                     QStringLiteral("%1/be.corvane.murmela/settings.json").arg(qEnvironmentVariable("XDG_CONFIG_HOME")))
                     .contains(token.toUtf8()));
    first.reset();

    // The next session brings the token back and the user is not asked again;
    // the new token replaces the old one.
    std::unique_ptr<KeySynthesizer> second = PortalRemoteDesktopKeys::create(&why);
    ASSERT_TRUE(second) << qPrintable(why);
    const auto selections = portal->calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections.back().arguments.value(1).toMap().value(QStringLiteral("restore_token")).toString(), token);
    EXPECT_EQ(portal->consentsAsked(), 1);
    ASSERT_EQ(portal->restoreTokensGiven().size(), 2);
    EXPECT_EQ(QString::fromUtf8(readFileBytes(path)).trimmed(), portal->restoreTokensGiven().back());
    EXPECT_EQ(permissionBits(path), 0600);
    EXPECT_TRUE(second->postPaste(KeySynthesizer::Chord::controlV));

    // Revoked by the user: the desktop asks again, and the refusal drops the token.
    second.reset();
    portal->revokeRestoreTokens();
    portal->setResponse(QStringLiteral("Start"), 1);
    EXPECT_FALSE(PortalRemoteDesktopKeys::create(&why));
    EXPECT_EQ(portal->consentsAsked(), 2);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// Every way the desktop may say no, and what the user reads.
TEST_F(RemoteDesktopKeys, RefusalsGiveNoKeysAndTheReason) {
    struct Case {
        const char* name;
        bool service;
        PortalService::Options options;
        std::map<QString, uint> responses;
        const char* reason;
    };
    PortalService::Options noInterface;
    noInterface.remoteDesktop = false;
    PortalService::Options noKeyboard;
    noKeyboard.grantedDevices = 2;  // the pointer only
    const Case cases[] = {
        {"no portal", false, {}, {}, "This desktop has no portal that lets Murmela type."},
        {"no remote desktop", true, noInterface, {}, "This desktop has no portal that lets Murmela type."},
        {"consent refused", true, {}, {{QStringLiteral("Start"), 1}}, "The desktop refused to let Murmela type."},
        {"session refused",
         true,
         {},
         {{QStringLiteral("RemoteDesktop.CreateSession"), 1}},
         "The desktop refused to let Murmela type."},
        {"selection failed",
         true,
         {},
         {{QStringLiteral("SelectDevices"), 2}},
         "The desktop's portal did not answer when Murmela asked to type."},
        {"no keyboard granted", true, noKeyboard, {}, "The desktop did not give Murmela a keyboard to type with."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.service) {
            startPortal(c.options);
            for (const auto& [method, response] : c.responses) portal->setResponse(method, response);
        }
        QString why;
        EXPECT_FALSE(PortalRemoteDesktopKeys::create(&why));
        EXPECT_EQ(why, QString::fromUtf8(c.reason));
        EXPECT_FALSE(QFileInfo::exists(PortalRemoteDesktopKeys::restoreTokenPath()));
        portal.reset();
    }
}

TEST_F(RemoteDesktopKeys, AnOlderPortalTypesWithoutKeepingAToken) {
    PortalService::Options old;
    old.remoteDesktopVersion = 1;
    startPortal(old);
    QString why;
    std::unique_ptr<KeySynthesizer> keys = PortalRemoteDesktopKeys::create(&why);
    ASSERT_TRUE(keys) << qPrintable(why);
    const QVariantMap selection = portal->calls(QStringLiteral("SelectDevices")).front().arguments.value(1).toMap();
    EXPECT_FALSE(selection.contains(QStringLiteral("persist_mode")));
    EXPECT_TRUE(keys->postPaste(KeySynthesizer::Chord::controlV));
    EXPECT_EQ(portal->keyEvents().size(), 4u);
    EXPECT_FALSE(QFileInfo::exists(PortalRemoteDesktopKeys::restoreTokenPath()));
}

// What the Permissions page reads of the portal: its interfaces, as their
// "version" properties tell, without asking the user anything.
TEST_F(RemoteDesktopKeys, ThePortalsFacilitiesAreReadWithoutAQuestion) {
    DesktopPortalFacilities none = DesktopPortalFacilities::current();
    EXPECT_FALSE(none.reachable);
    EXPECT_FALSE(none.remoteDesktop);
    EXPECT_FALSE(none.globalShortcuts);

    struct Case {
        const char* name;
        bool remoteDesktop, globalShortcuts;
    };
    for (const Case c : {Case{"both", true, true}, Case{"typing only", true, false}, Case{"keys only", false, true}}) {
        SCOPED_TRACE(c.name);
        PortalService::Options options;
        options.remoteDesktop = c.remoteDesktop;
        options.globalShortcuts = c.globalShortcuts;
        startPortal(options);
        const DesktopPortalFacilities facilities = DesktopPortalFacilities::current();
        EXPECT_TRUE(facilities.reachable);
        EXPECT_EQ(facilities.remoteDesktop, c.remoteDesktop);
        EXPECT_EQ(facilities.globalShortcuts, c.globalShortcuts);
        EXPECT_EQ(portal->consentsAsked(), 0);
        EXPECT_TRUE(portal->calls(QStringLiteral("CreateSession")).empty());
        portal.reset();
    }
}

// The clipboard on the same remote-desktop session: asked for before the
// start, under the one consent; the desktop's selection read, ours set and
// served only through a transfer the desktop asks for, and put back.
TEST_F(RemoteDesktopKeys, ThePortalsClipboardSharesTheSessionAndServesThroughTransfers) {
    PortalService::Options options;
    options.clipboard = true;
    startPortal(options);
    portal->setDesktopSelection({{QStringLiteral("text/html"), "<b>the user's</b>"},
                                 {QStringLiteral("text/plain;charset=utf-8"), "the user's"}});
    QString why;
    std::unique_ptr<Clipboard> clipboard = PortalClipboard::create(&why);
    ASSERT_TRUE(clipboard) << qPrintable(why);
    std::unique_ptr<KeySynthesizer> keys = PortalRemoteDesktopKeys::create(&why);
    ASSERT_TRUE(keys) << qPrintable(why);
    EXPECT_EQ(portal->consentsAsked(), 1);
    EXPECT_EQ(portal->calls(QStringLiteral("CreateSession")).size(), 1u) << "a second session";
    // RequestClipboard on the session, before its start.
    const std::vector<PortalService::Call> calls = portal->calls();
    const auto at = [&](const char* member) {
        return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.member == QLatin1String(member); });
    };
    ASSERT_NE(at("RequestClipboard"), calls.end());
    EXPECT_LT(at("RequestClipboard"), at("Start"));

    // The user's clipboard, the text first.
    Clipboard::Reading reading;
    const Clipboard::Snapshot saved = clipboard->snapshot(Clipboard::kTypeWait, &reading);
    const Clipboard::Snapshot had{{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "the user's"},
                                  {"text/html", "text/html", 8, "<b>the user's</b>"}};
    EXPECT_EQ(saved, had);
    EXPECT_TRUE(reading.owned);

    // Ours: announced, not fetched until a program asks for a transfer.
    const quint64 offer = clipboard->offerText(QStringLiteral("dictated"));
    ASSERT_NE(offer, 0u);
    EXPECT_TRUE(portal->sessionOwnsSelection());
    EXPECT_TRUE(portal->selectionTypes().contains(QStringLiteral("text/plain;charset=utf-8")));
    EXPECT_FALSE(clipboard->waitForOffer(offer, std::chrono::milliseconds(200)).fetched);
    ASSERT_TRUE(keys->postPaste(KeySynthesizer::Chord::controlV));
    EXPECT_TRUE(clipboard->waitForOffer(offer, std::chrono::milliseconds(3000)).fetched);
    ASSERT_TRUE(PortalService::waitFor([&] { return !portal->pastes().empty(); }));
    EXPECT_EQ(portal->pastes().back(), QByteArray("dictated"));

    // Put back: every kind, served by us for the programs that read it.
    ASSERT_NE(clipboard->offerItems(saved), 0u);
    EXPECT_EQ(portal->readSelection(QStringLiteral("text/plain;charset=utf-8")), QByteArray("the user's"));
    EXPECT_EQ(portal->readSelection(QStringLiteral("text/html")), QByteArray("<b>the user's</b>"));

    // Another program takes the clipboard: our offer is lost.
    const quint64 again = clipboard->offerText(QStringLiteral("again"));
    portal->setDesktopSelection({{QStringLiteral("text/plain;charset=utf-8"), "newer"}});
    EXPECT_TRUE(clipboard->waitForOffer(again, std::chrono::milliseconds(3000)).lost);
    EXPECT_FALSE(clipboard->isOwner());
}

// Where the portal has no clipboard (an older one) or the desktop does not
// grant it, there is none, and the reason says so in words.
TEST_F(RemoteDesktopKeys, WithoutThePortalsClipboardTheReasonSaysWhy) {
    const struct {
        const char* name;
        bool clipboard;
        bool granted;
        const char* reason;
    } cases[] = {
        {"an older portal", false, true, "paste.reason.no_clipboard_way"},
        {"not granted", true, false, "paste.reason.portal_clipboard_refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalService::Options options;
        options.clipboard = c.clipboard;
        options.clipboardGranted = c.granted;
        startPortal(options);
        QString why;
        EXPECT_FALSE(PortalClipboard::create(&why));
        EXPECT_EQ(why, L10n::string(QString::fromLatin1(c.reason)));
        // The keys still come.
        EXPECT_TRUE(PortalRemoteDesktopKeys::create(&why)) << qPrintable(why);
        EXPECT_EQ(portal->calls(QStringLiteral("RequestClipboard")).empty(), !c.clipboard);
        portal.reset();
    }
}
