// The tray item tells what went wrong: the controller's published error or a
// refused start, with what to do, in its tooltip and its menu, until a later
// dictation succeeds.

#include "shell/status_item.h"
#include "shell/scene_host.h"
#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "core/notification_center.h"
#include "support/fake_environment.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "platform/desktop_appearance.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

// Builds one tray item over a view model with a quiet environment and reads back what it shows.
// The tests push states, errors and notices into the model, or emit its signals by hand, and then
// compare the tooltip and the visible menu lines. Nothing here clicks on a real tray.
class StatusItemNotice : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the item exists, so that the item starts from a known state and the tooltip
        // checks can expect the idle title.
        model.setState(AppState::idle);
        item = std::make_unique<StatusItem>(&model, host);
    }
    // The language is set through a static call and outlives the fixture. TearDown also runs after
    // a failed assertion, so a test that stops halfway in French does not pass its language on.
    void TearDown() override { L10n::setLanguage(QString()); }

    QString tooltip() const { return item->trayIcon()->toolTip(); }
    // The visible menu lines, in order.
    QStringList menuLines() const {
        QStringList lines;
        // Hidden actions and separators are left out, but the permanent Settings and Quit lines
        // are counted: a menu without a notice gives two lines. A wrapped notice is drawn by a
        // label, yet its action carries the same text and so appears here too.
        for (QAction* action : item->trayIcon()->contextMenu()->actions())
            if (action->isVisible() && !action->isSeparator()) lines << action->text();
        return lines;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // item goes before the model and the host it was built on.
    SceneHost host;
    AppViewModel model{nullptr, quietEnvironment()};
    std::unique_ptr<StatusItem> item;
};

TEST_F(StatusItemNotice, ThePublishedErrorAndItsRecoveryAreShownInBothLanguages) {
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        const TalvoError error(TalvoError::microphoneAccessDenied);
        // The second pass sets an equal error again after the switch to French. The expected texts
        // are also made after the switch, so a tooltip or menu still in English fails.
        model.setError(error);
        const QString text = error.errorDescription();
        // Dereferenced without a check, which holds only for an error that has a recovery
        // suggestion, as this one must.
        const QString recovery = *error.recoverySuggestion();
        EXPECT_TRUE(tooltip().contains(text)) << qPrintable(tooltip());
        EXPECT_TRUE(tooltip().contains(recovery)) << qPrintable(tooltip());
        // The state stays at the front of the tooltip; the error's texts come after it.
        EXPECT_TRUE(tooltip().startsWith(L10n::string(QStringLiteral("menubar.tooltip %@"),
                                                      {AppState(AppState::idle).localizedTitle()})));
        const QStringList lines = menuLines();
        // An assertion rather than an expectation, because the next lines index into the list.
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], text);
        EXPECT_EQ(lines[1], recovery);
    }
}

TEST_F(StatusItemNotice, TheTooltipSaysHowFarALongTranscriptionHasComeInBothLanguages) {
    const struct {
        // The titles are UTF-8 because of the ellipsis, so they are decoded with fromUtf8 below.
        // French also puts a space before the percent sign.
        const char* language;
        const char* title;
    } cases[] = {{"en", "Transcribing… 40%"}, {"fr", "Transcription… 40 %"}};
    for (const auto& c : cases) {
        L10n::setLanguage(QString::fromLatin1(c.language));
        model.setState(AppState::transcribing);
        model.setProcessingStep(ProcessingStep::transcribing);
        const QString plain = L10n::string(QStringLiteral("menubar.tooltip %@"),
                                           {AppState(AppState::transcribing).localizedTitle()});
        // No fraction is known yet, so the title is plain. On the French pass this also shows that
        // the 0.4 of the English pass is gone.
        EXPECT_EQ(tooltip(), plain);
        // 0.4 becomes 40% inside the state's title; the exact comparison below rules out a second
        // line or a leftover plain title.
        model.setTranscriptionProgress(0.4);
        EXPECT_EQ(tooltip(), L10n::string(QStringLiteral("menubar.tooltip %@"), {QString::fromUtf8(c.title)}));
        // The dictation moves on: the plain state again.
        model.setState(AppState::idle);
        // The model itself drops the fraction when it leaves the transcribing state, so the next
        // transcription cannot begin with an old percentage.
        EXPECT_FALSE(model.transcriptionProgress());
        EXPECT_EQ(tooltip(), L10n::string(QStringLiteral("menubar.tooltip %@"), {AppState(AppState::idle).localizedTitle()}));
    }
}

TEST_F(StatusItemNotice, AnErrorWithoutRecoveryShowsOneLine) {
    model.setError(TalvoError::transcriptionFailed(QStringLiteral("no engine")));
    const QStringList lines = menuLines();
    ASSERT_EQ(lines.size(), 3) << qPrintable(lines.join(u'|'));  // the error, Settings, Quit
    EXPECT_TRUE(lines[0].contains(QStringLiteral("no engine")));
}

TEST_F(StatusItemNotice, ARefusedStartIsShownUntilALaterDictationSucceeds) {
    const DictationNotice refused = DictationNotice::refusedWhileBusy(QStringLiteral("Transcribing"));
    model.publishDictationNotice(refused);
    EXPECT_TRUE(tooltip().contains(refused.message));
    // mid() accepts a list that is too short, so a missing line fails the comparison instead of
    // indexing past the end.
    EXPECT_EQ(menuLines().mid(0, 2), (QStringList{refused.message, refused.recovery}));
    // A failed dictation leaves the notice; a successful one clears it.
    emit model.dictationEnded(1, false);
    // The signals are emitted by hand and no dictation runs; the second argument says whether the
    // dictation succeeded.
    EXPECT_TRUE(item->notice());
    emit model.dictationEnded(1, true);
    EXPECT_FALSE(item->notice());
    EXPECT_FALSE(tooltip().contains(refused.message));
    // Only Settings and Quit are left.
    EXPECT_EQ(menuLines().size(), 2);

    // An error set on the model becomes the same kind of notice as a refused start, and a
    // successful ending clears it in the same way.
    model.setError(TalvoError(TalvoError::audioRecordingFailed));
    EXPECT_TRUE(item->notice());
    emit model.dictationEnded(2, true);
    EXPECT_FALSE(item->notice());
}

TEST_F(StatusItemNotice, AnErrorTheControllerWithdrawsIsNoLongerShown) {
    model.setError(TalvoError(TalvoError::injectionFailed));
    ASSERT_TRUE(item->notice());
    // Withdrawing the error is enough by itself: no dictation ends in this test.
    model.setError(std::nullopt);
    EXPECT_FALSE(item->notice());
    EXPECT_EQ(menuLines().size(), 2);
}

// A failed dictation's notice reaches the tray in the same plain words as
// the indicator's card: no host name, no path; its long lines wrap inside a
// width that follows the font and stays inside the screen.
TEST_F(StatusItemNotice, ADictationsNoticeIsShownInPlainWordsWrappedInsideTheScreen) {
    DictationNotice::TranscriptionFailure failure;
    // The error text holds a host name and a path on purpose, so that the checks below have
    // something to find if the raw text gets through.
    failure.error = TranscriptionError::modelLoadFailed(
        QStringLiteral("The network transfer failed: Host huggingface.co not found (/home/u/.cache/murmela/a.onnx)"));
    failure.engine = EngineType::fluidAudio;
    // With the model absent and a recording path given, the notice is expected to offer three ways
    // out: download, another engine, and the recording.
    failure.modelPresent = false;
    const DictationNotice notice = DictationNotice::fromTranscriptionFailure(
        failure, QStringLiteral("/home/u/.local/share/be.corvane.murmela/untranscribed/recording.wav"));
    model.publishDictationNotice(notice);
    const QStringList lines = menuLines();
    ASSERT_GE(lines.size(), 2);
    // The sentence about the kept recording is joined to the message on the same line; it tells of
    // the recording without showing its path.
    EXPECT_EQ(lines[0], notice.message + u' ' + DictationNotice::keptRecordingSentence());
    EXPECT_EQ(lines[1], notice.recovery);
    for (const QString& shown : {lines[0], lines[1], tooltip()}) {
        // One slash is enough to betray either path, the cache file's in the error or the
        // recording's.
        EXPECT_FALSE(shown.contains(u'/')) << qPrintable(shown);
        EXPECT_FALSE(shown.contains(QStringLiteral("huggingface"))) << qPrintable(shown);
    }
    auto* label = item->trayIcon()->contextMenu()->findChild<QLabel*>(QStringLiteral("noticeLineLabel"));
    ASSERT_NE(label, nullptr) << "a line that wraps";
    EXPECT_EQ(label->text(), lines[0]);
    const QFontMetrics metrics(label->font());
    // These checks work together: the label is at most half the screen wide, narrower than its
    // text on one line, and at least two lines high. A 900-pixel text in a 400-pixel label, for
    // example, needs three lines or more, and the height must equal what the label asks for at
    // that width, or the last line would be cut off.
    EXPECT_LE(label->width(), QGuiApplication::primaryScreen()->availableGeometry().width() / 2);
    EXPECT_LT(label->width(), metrics.horizontalAdvance(lines[0])) << "the long line is wrapped, not cut";
    EXPECT_GE(label->height(), 2 * metrics.lineSpacing());
    EXPECT_EQ(label->height(), label->heightForWidth(label->width())) << "every wrapped line shows";

    // Its ways out are menu items too; the download one opens the model window.
    EXPECT_EQ(lines.mid(2, 3), (QStringList{DictationNotice::actionTitle(DictationNotice::Action::downloadModel),
                                            DictationNotice::actionTitle(DictationNotice::Action::chooseEngine),
                                            DictationNotice::actionTitle(DictationNotice::Action::showRecording)}));
    int opened = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("openWindow_model-download"), &context,
                                                    [&opened](const QVariantMap&) { ++opened; });
    for (QAction* action : item->trayIcon()->contextMenu()->actions())
        if (action->text() == lines[2]) action->trigger();
    // Exactly one: the item must post the request, and must not post it twice for one click.
    EXPECT_EQ(opened, 1);
    // A later notice replaces them.
    model.setError(TalvoError(TalvoError::injectionFailed));
    // One line for the new error, then Settings and Quit; the three actions of the earlier notice
    // are gone.
    EXPECT_EQ(menuLines().size(), 3);
}

// ---- The tray icon's colours -------------------------------------------------

// The settings portal of a desktop, on the test's own bus: "color-scheme"
// of "org.freedesktop.appearance" as `scheme`, read with ReadOne, or only
// with the older Read (a variant in a variant), and SettingChanged when it
// changes.
class FakeSettingsPortal : public QDBusVirtualObject {
public:
    FakeSettingsPortal(const QString& address, quint32 scheme, bool readOneKnown)
        : scheme_(scheme), readOneKnown_(readOneKnown),
          bus_(QDBusConnection::connectToBus(address, QStringLiteral("fake-portal"))) {
        // The object is registered before the service name, so a client that sees the name appear
        // already finds the object. A failed step skips the ones after it and leaves registered()
        // false.
        registered_ = bus_.isConnected() && bus_.registerVirtualObject(kPath, this) && bus_.registerService(kService);
    }
    ~FakeSettingsPortal() override {
        bus_.unregisterService(kService);
        bus_.unregisterObject(kPath);
        // Qt keeps connections by name for the whole process. Without this, the next portal would
        // get the old connection back, still tied to the earlier bus address.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
    bool registered() const { return registered_; }

    void change(quint32 scheme) {
        // Stored before the signal goes out, so that a client which answers the signal with a new
        // read gets the new value.
        scheme_ = scheme;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(scheme_));
        bus_.send(signal);
    }

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // value() gives an invalid variant for a missing argument, so a call with too few
        // arguments simply does not match.
        const bool ours = message.arguments().value(0).toString() == QLatin1String("org.freedesktop.appearance") &&
                          message.arguments().value(1).toString() == QLatin1String("color-scheme");
        if (message.interface() == kInterface && ours && message.member() == QLatin1String("ReadOne") && readOneKnown_) {
            // ReadOne answers with the number in one variant; Read, below, wraps that variant in
            // another, and the reader has to unwrap both.
            bus_.send(message.createReply(QVariant::fromValue(QDBusVariant(scheme_))));
            return true;
        }
        if (message.interface() == kInterface && ours && message.member() == QLatin1String("Read")) {
            bus_.send(message.createReply(
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_))))));
            return true;
        }
        // ReadOne on a portal that knows only Read ends here, and this error is what tells the
        // reader to try the older call. True is returned because a reply has been sent, even
        // though it is an error.
        bus_.send(message.createErrorReply(QDBusError::UnknownMethod, message.member()));
        return true;
    }

private:
    inline static const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
    inline static const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
    inline static const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
    quint32 scheme_;
    bool readOneKnown_;
    QDBusConnection bus_;
    bool registered_ = false;
};

// The mean lightness (0 to 255) of the symbol's opaque pixels in the
// icon's 22-pixel image; -1 without any.
int symbolLightness(const QIcon& icon) {
    // ARGB32 is not premultiplied, so a partly transparent pixel keeps its real colour.
    const QImage image = icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
    long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            // Leaves out the background and the soft edges, which would blur the mean.
            if (c.alpha() < 200) continue;
            sum += c.lightness();
            ++count;
        }
    // -1 keeps an empty image apart from a black symbol, whose mean is 0.
    return count ? int(sum / count) : -1;
}

// A symbol painted from this palette would measure 240 with the window text colour or 160 with the
// placeholder colour. Both are well above the limit of 80 used below, so following the palette by
// mistake cannot pass.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    palette.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
    palette.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA0, 0xA0));
    return palette;
}

// The desktop's scheme as the portal tells it, through ReadOne or, on an
// older portal, Read; followed when it changes.
TEST(DesktopAppearanceReader, ReadsTheSchemeFromEitherCallAndFollowsItsChanges) {
    for (const bool readOneKnown : {true, false}) {
        SCOPED_TRACE(readOneKnown ? "ReadOne" : "Read only");
        DBusSessionFixture bus;
        ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
        // The numbers map as the waits below expect: 2 is light, 1 is dark and 0 is no preference.
        // Starting at 2 means the first wait can only pass on a value that was read, not on a
        // default of no preference.
        FakeSettingsPortal portal(bus.address(), 2, readOneKnown);
        ASSERT_TRUE(portal.registered());
        DesktopAppearance reader(DesktopAppearance::Options{bus.address()});
        EXPECT_TRUE(waitUntil([&] { return reader.colorScheme() == DesktopColorScheme::light; }, 5000));
        portal.change(1);
        EXPECT_TRUE(waitUntil([&] { return reader.colorScheme() == DesktopColorScheme::dark; }, 5000));
        portal.change(0);
        EXPECT_TRUE(waitUntil([&] { return reader.colorScheme() == DesktopColorScheme::noPreference; }, 5000));
    }
}

// The symbol handed to the tray follows the desktop's colour scheme, the
// tray's own background, whatever the application's palette: dark on a
// light scheme under a dark palette (a processing state's secondary
// symbol too), light once the desktop turns dark.
TEST(StatusItemIcon, TheTraySymbolFollowsTheDesktopsColourSchemeNotTheApplicationsPalette) {
    DBusSessionFixture bus;  // the session bus of the program's own reader
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    FakeSettingsPortal portal(bus.address(), 2, true);
    ASSERT_TRUE(portal.registered());
    QGuiApplication::setPalette(darkPalette());

    SceneHost host;
    AppViewModel model{nullptr, quietEnvironment()};
    model.setState(AppState::idle);
    StatusItem item(&model, host);
    // Fetches the icon anew at each call, so that polling sees an icon the item has replaced
    // meanwhile.
    const auto lightness = [&] { return symbolLightness(item.trayIcon()->icon()); };
    // The lower bound matters: without it, an icon with no opaque pixels would give -1 and pass as
    // dark.
    EXPECT_TRUE(waitUntil([&] { return lightness() >= 0 && lightness() < 80; }, 5000))
        << "symbol lightness " << lightness();
    model.setState(AppState::transcribing);
    EXPECT_LT(lightness(), 80);
    model.setState(AppState::idle);

    portal.change(1);
    EXPECT_TRUE(waitUntil([&] { return lightness() > 200; }, 5000)) << "symbol lightness " << lightness();
}

}  // namespace
