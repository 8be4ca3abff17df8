// The caret context's reading of a text element and its text functions.
// The element here is a scripted one, for the reads a real application
// cannot be made to fail; the reading through the accessibility bus is in
// test_caret_context_atspi.cpp.

#include "platform/accessibility.h"
#include "system/injection/caret_context.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A text element with a caret; reads can be made to fail, and every range asked for is recorded.
class ScriptedText : public AccessibleText {
public:
    QString text;
    std::optional<Range> range;
    bool countReadable = true;
    bool beforeReadable = true;
    bool afterReadable = true;
    std::vector<std::pair<int, int>> requests;

    std::optional<Range> selectedTextRange() override { return range; }
    std::optional<int> numberOfCharacters() override {
        return countReadable ? std::optional<int>(int(text.toUcs4().size())) : std::nullopt;
    }
    std::optional<QString> stringForRange(int location, int length) override {
        requests.emplace_back(location, length);
        const bool before = range && location < range->location;
        if (before ? !beforeReadable : !afterReadable) return std::nullopt;
        const QList<uint> scalars = text.toUcs4();
        if (location > scalars.size()) return QString();
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()) + location,
                                 std::min<qsizetype>(length, scalars.size() - location));
    }
};

ScriptedText caretAt(const QString& text, int caret) {
    ScriptedText element;
    element.text = text;
    element.range = AccessibleText::Range{caret, 0};
    return element;
}

}  // namespace

TEST(CaretContext, SentenceStartBeforeTheCaret) {
    const std::vector<std::pair<QString, bool>> cases{
        {QString(), true},
        {QStringLiteral("Hello world"), false},
        {QStringLiteral("Hello world."), true},
        {QStringLiteral("He said \u201Cstop.\u201D"), true},
        {QStringLiteral("(see above)"), false},
        {QStringLiteral("Done.\nnext"), false},
        {QStringLiteral("First line.\n   "), true},
        {QStringLiteral("Really?\t "), true},
        {QStringLiteral("Wait\u2026"), true},
        {QStringLiteral("\u201D)"), true},          // only closing marks left: a start
        {QStringLiteral("end.\u0301"), false},      // the full stop carries an accent: another character
    };
    for (const auto& [before, expected] : cases)
        EXPECT_EQ(CaretContext::isSentenceStart(before), expected) << before.toStdString();
}

TEST(CaretContext, TextAfterTheCaretOnItsLine) {
    const std::vector<std::pair<QString, bool>> cases{
        {QStringLiteral("  \nmore text"), false},
        {QStringLiteral(" x"), true},
        {QString(), false},
        {QStringLiteral("\t\u00A0"), false},
    };
    for (const auto& [after, expected] : cases)
        EXPECT_EQ(CaretContext::hasLineRest(after), expected) << after.toStdString();
}

TEST(CaretContext, AWordBeforeTheCaretKeepsTheTextApart) {
    const std::vector<std::pair<QString, bool>> before{
        {QString(), false},
        {QStringLiteral("that"), true},
        {QStringLiteral("Done."), true},
        {QStringLiteral("that "), false},
        {QStringLiteral("line\n"), false},
        {QStringLiteral("tab\t"), false},
        {QStringLiteral("no-break\u00A0"), false},
        {QStringLiteral("see ("), false},
        {QStringLiteral("list ["), false},
        {QStringLiteral("\u00AB"), false},
        {QStringLiteral("he said \u201C"), false},
        {QStringLiteral("\u00BF"), false},
        {QStringLiteral("said \""), false},   // a straight quote after a blank opens
        {QStringLiteral("\""), false},
        {QStringLiteral("\"stop\""), true},  // after a word it closes
        {QStringLiteral("(see)"), true},
        {QStringLiteral("caf\u00E9"), true},
        {QStringLiteral("e\u0301"), true},     // a letter with a combining accent
    };
    for (const auto& [text, expected] : before)
        EXPECT_EQ(CaretContext::isWordBefore(text), expected) << text.toStdString();

    const CaretContext afterWord{false, false, true};
    const std::vector<std::pair<QString, QString>> spaced{
        {QStringLiteral("he said"), QStringLiteral(" he said")},
        {QStringLiteral("I mean"), QStringLiteral(" I mean")},
        {QStringLiteral(" already apart"), QStringLiteral(" already apart")},
        {QStringLiteral("\nnew line"), QStringLiteral("\nnew line")},
        {QStringLiteral(", and"), QStringLiteral(", and")},
        {QStringLiteral(". Next"), QStringLiteral(". Next")},
        {QStringLiteral("?"), QStringLiteral("?")},
        {QStringLiteral(")"), QStringLiteral(")")},
        {QStringLiteral("'s"), QStringLiteral("'s")},
        {QStringLiteral("(aside)"), QStringLiteral(" (aside)")},
        {QStringLiteral("\"quoted\""), QStringLiteral(" \"quoted\"")},
        {QStringLiteral("\u201Cquoted\u201D"), QStringLiteral(" \u201Cquoted\u201D")},
        {QStringLiteral("42 items"), QStringLiteral(" 42 items")},
        {QStringLiteral("\u2026 and so on"), QStringLiteral("\u2026 and so on")},
        {QStringLiteral("% more"), QStringLiteral("% more")},
        {QStringLiteral("\u00BB, he said"), QStringLiteral("\u00BB, he said")},
        {QStringLiteral("\u2014 and then"), QStringLiteral(" \u2014 and then")},
        {QStringLiteral("-5 degrees"), QStringLiteral(" -5 degrees")},
        {QStringLiteral("#tag"), QStringLiteral(" #tag")},
        {QString(), QString()},
    };
    for (const auto& [text, expected] : spaced)
        EXPECT_EQ(afterWord.spacedBefore(text), expected) << text.toStdString();
    EXPECT_EQ((CaretContext{false, false, false}).spacedBefore(QStringLiteral("he said")), QStringLiteral("he said"));
}

TEST(CaretContext, ReadsAtMostSixtyFourUnitsEachSide) {
    QString paragraph;
    for (int i = 0; i < 100; ++i) paragraph += QStringLiteral("word ");
    ScriptedText element = caretAt(paragraph, 500);
    const auto context = CaretContext::capture(element);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->startsSentence);  // the window ends in "word "
    EXPECT_FALSE(context->hasTextAfterCaret);
    EXPECT_FALSE(context->followsWord);
    ASSERT_EQ(element.requests.size(), 1u);  // the caret is at the end: nothing is read after it
    EXPECT_EQ(element.requests[0], std::make_pair(436, 64));
}

TEST(CaretContext, FailedReads) {
    {  // a selection is not a caret
        ScriptedText element = caretAt(QStringLiteral("Hello"), 1);
        element.range = AccessibleText::Range{1, 3};
        EXPECT_FALSE(CaretContext::capture(element));
    }
    {  // no caret at all
        ScriptedText element = caretAt(QStringLiteral("Hello"), 1);
        element.range.reset();
        EXPECT_FALSE(CaretContext::capture(element));
    }
    {  // the text before the caret is needed
        ScriptedText element = caretAt(QStringLiteral("Hello. x"), 7);
        element.beforeReadable = false;
        EXPECT_FALSE(CaretContext::capture(element));
    }
    {  // the text after the caret is not: it reads as empty
        ScriptedText element = caretAt(QStringLiteral("Hello. x"), 7);
        element.afterReadable = false;
        EXPECT_EQ(CaretContext::capture(element), (CaretContext{true, false}));
    }
    {  // without a character count, 64 units after the caret are asked for anyway
        ScriptedText element = caretAt(QStringLiteral("ab cd"), 0);
        element.countReadable = false;
        EXPECT_EQ(CaretContext::capture(element), (CaretContext{true, true}));
        ASSERT_EQ(element.requests.size(), 1u);
        EXPECT_EQ(element.requests[0], std::make_pair(0, 64));
    }
}

TEST(ContainsEmoji, DefaultEmojiOrEmojiSequences) {
    const std::vector<std::pair<QString, bool>> cases{
        {QStringLiteral("\U0001F600"), true},
        {QStringLiteral("1"), false},
        {QStringLiteral("1\uFE0F\u20E3"), true},
        {QStringLiteral("\u263A"), false},
        {QStringLiteral("\u263A\uFE0F"), true},
        {QString(), false},
        {QStringLiteral("a"), false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(containsEmoji(text), expected) << text.toStdString();
}
