// The caret context read through the accessibility bus from a real Qt
// program (caret_target), on a fresh X server with a window manager.

#include "platform/accessibility.h"
#include "support/servers.h"
#include "support/test_support.h"
#include "system/injection/caret_context.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Starts caret_target with the arguments and waits until its field has the focus.
std::unique_ptr<QProcess> startTarget(const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // Forces Qt's X11 backend, so an inherited platform setting cannot put the window anywhere but
    // the X server.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral(CARET_TARGET), arguments);
    if (!process->waitForStarted(5000)) return nullptr;
    QElapsedTimer timer;
    timer.start();
    // Each pass drains the output read so far, so nothing printed up to "ready" is left for a
    // later reader.
    while (!process->readAllStandardOutput().contains("ready")) {
        // Returning here destroys the QProcess, which also kills a program that is still running.
        if (timer.elapsed() > 10000 || process->state() != QProcess::Running) return nullptr;
        process->waitForReadyRead(100);
    }
    return process;
}

// The target registers on the bus a moment after it shows its window.
std::unique_ptr<AccessibleText> waitForFocusedText() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto element = Accessibility::focusedTextElement(std::chrono::milliseconds(100))) return element;
        QThread::msleep(50);
    }
    return nullptr;
}

// Members are destroyed in reverse order: the target first, then the accessibility fixture, and
// the session bus last.
class CaretContextOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error().toStdString();
        atspi_ = std::make_unique<AtSpiFixture>();
        ASSERT_TRUE(atspi_->ok()) << atspi_->error().toStdString();
    }
    void TearDown() override { stop(); }
    // Does nothing without a target, so TearDown may call it after a test has already stopped its
    // own or when SetUp failed.
    void stop() {
        if (!target_) return;
        target_->terminate();
        target_->waitForFinished(3000);
        target_.reset();
    }
    // A failed ASSERT only leaves this method, so callers check HasFatalFailure() before they go
    // on.
    void show(const QStringList& arguments) {
        target_ = startTarget(arguments);
        ASSERT_TRUE(target_) << "caret_target did not come up";
        ASSERT_TRUE(waitForFocusedText()) << "the target's field never appeared on the accessibility bus";
    }

    DBusSessionFixture bus_;
    std::unique_ptr<AtSpiFixture> atspi_;
    std::unique_ptr<QProcess> target_;
};

}  // namespace

TEST_F(CaretContextOnTheBus, CaretInTheField) {
    struct Case {
        QString text;
        int caret;
        CaretContext expected;
    };
    // Expected values are, in order: starts a sentence, has text after the caret, follows a word.
    // Carets count characters, not UTF-8 bytes: in "Ça va. Très bien" 6 lies just after the full
    // stop, while six bytes would end before it and give no sentence start.
    const std::vector<Case> cases{
        {QStringLiteral("Hello world."), 12, {true, false, true}},
        {QStringLiteral("Hello world"), 5, {false, true, true}},
        {QStringLiteral("Ça va. Très bien"), 6, {true, true, true}},
        // Without text before the caret, and with a blank or an opening mark there.
        {QStringLiteral("Hello"), 0, {true, true, false}},
        {QStringLiteral("at "), 3, {false, false, false}},
        {QStringLiteral("(x"), 1, {false, true, false}},
        {QStringLiteral("that"), 4, {false, false, true}},
    };
    for (const Case& c : cases) {
        show({c.text, QString::number(c.caret)});
        if (HasFatalFailure()) return;
        EXPECT_EQ(CaretContext::capture(), c.expected) << c.text.toStdString();
        // The old target has to go before the next one starts, or two fields would compete for the
        // focus.
        stop();
    }
}

TEST_F(CaretContextOnTheBus, SelectionGivesNoContext) {
    // Four arguments make caret_target select 5 characters from 6, "world"; the caret argument "0"
    // is then ignored but keeps the positions right.
    show({QStringLiteral("Hello world."), QStringLiteral("0"), QStringLiteral("6"), QStringLiteral("5")});
    if (HasFatalFailure()) return;
    auto element = waitForFocusedText();
    ASSERT_TRUE(element);
    const auto range = element->selectedTextRange();
    ASSERT_TRUE(range);  // the field is readable: the absence below is the selection's
    EXPECT_EQ(range->location, 6);
    EXPECT_EQ(range->length, 5);
    EXPECT_FALSE(CaretContext::capture());
}

// A plain TEST, because the fixture would bring up the very bus that has to be absent here.
TEST(CaretContextWithoutBus, NoAccessibilityBusGivesNoContext) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("AT_SPI_BUS_ADDRESS");
    EXPECT_FALSE(Accessibility::focusedTextElement(std::chrono::milliseconds(100)));
    EXPECT_FALSE(CaretContext::capture());
}
