// The value types of the profiles: actions in their string and JSON forms,
// profiles in their JSON form and titles, the host patterns of site
// profiles, and the overrides an advanced shortcut applies to an action.

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "profiles/app_rewrite_rule.h"
#include "profiles/browser_url_detector.h"
#include "profiles/json_decoding.h"
#include "profiles/rule_action.h"
#include "profiles/tones_registry.h"
#include "system/hotkeys/dictation_overrides.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// QJsonDocument takes its top level here as an object or an array, so a scalar such as "skip" is
// parsed as ["skip"] and read back from index 0. Text that does not parse gives an undefined
// value, not an error, so a typo in a test string shows up as a decoding failure of the type under
// test.
QJsonValue parse(const char* json) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    if (document.isObject()) return document.object();
    if (document.isArray()) return document.array();
    // A bare scalar: wrapped and taken out again.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// QJsonObject keeps its keys sorted, so the text is the same on each run and can be compared
// literally. A value that is no object comes out as {}, which hides its real type.
QString compact(const QJsonValue& value) {
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The decoding error of the text, or none when it decodes.
std::optional<JsonDecodingError> actionError(const char* json) {
    try {
        // Only whether it throws matters, so the decoded action is dropped. An exception of
        // another type is not caught and fails the test.
        RuleAction::fromJson(parse(json));
    } catch (const JsonDecodingError& error) {
        return error;
    }
    return std::nullopt;
}

// Takes a value instead of text because its caller alters a good profile member by member rather
// than writing out JSON.
std::optional<JsonDecodingError> ruleError(const QJsonValue& value) {
    try {
        AppRewriteRule::fromJson(value);
    } catch (const JsonDecodingError& error) {
        return error;
    }
    return std::nullopt;
}

// Fills every field, optionals included, with a fixed id, so two calls give equal profiles with
// equal hashes. A field added to AppRewriteRule needs a value here, and an entry in the equality
// test, or neither the round trip nor the comparison covers it.
AppRewriteRule fullRule() {
    AppRewriteRule rule;
    rule.id = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    rule.bundleID = QStringLiteral("firefox");
    rule.displayName = QStringLiteral("Firefox");
    rule.label = QStringLiteral("Work mail");
    rule.urlPattern = QStringLiteral("*.example.com");
    rule.action = RuleAction::rewrite(QStringLiteral("email"));
    rule.engineOverride = RewriteEngineChoice::mlxGemma4;
    rule.mlxModelOverride = QStringLiteral("gemma4_e4b");
    rule.transcriptionEngineOverride = EngineType::whisperKit;
    rule.transcriptionModelOverride = QStringLiteral("small");
    rule.enabled = false;
    return rule;
}

}  // namespace

// The match is exact: no trimming and no change of case, so "Skip" and " skip" are unknown and
// become proofread. A payload is everything after the first colon, taken as it is:
// "rewrite:custom-1:b" gives the tone "custom-1:b" and "rewrite: x" keeps its leading space.
TEST(RuleActionStringForm, ParsesEveryStoredSpellingAndFallsBackToProofread) {
    struct Case {
        QString key;
        RuleAction expected;
    };
    const std::vector<Case> cases{
        {QStringLiteral("skip"), RuleAction::skip()},
        {QStringLiteral("proofread"), RuleAction::proofread()},
        {QStringLiteral("rewrite:email"), RuleAction::rewrite(QStringLiteral("email"))},
        {QStringLiteral("rewrite:custom-1:b"), RuleAction::rewrite(QStringLiteral("custom-1:b"))},
        {QStringLiteral("rewrite: x"), RuleAction::rewrite(QStringLiteral(" x"))},
        {QStringLiteral("translate:fr"), RuleAction::translate(QStringLiteral("fr"))},
        {QStringLiteral("translate: de"), RuleAction::translate(QStringLiteral(" de"))},
        {QStringLiteral("rewrite:"), RuleAction::proofread()},
        {QStringLiteral("translate:"), RuleAction::proofread()},
        {QStringLiteral("Skip"), RuleAction::proofread()},
        {QStringLiteral(" skip"), RuleAction::proofread()},
        {QStringLiteral("skip "), RuleAction::proofread()},
        {QStringLiteral("Proofread"), RuleAction::proofread()},
        {QStringLiteral("Rewrite:email"), RuleAction::proofread()},
        {QString(), RuleAction::proofread()},
        {QStringLiteral("summary"), RuleAction::proofread()},
    };
    for (const Case& c : cases) EXPECT_EQ(RuleAction::fromStorageKey(c.key), c.expected) << c.key.toStdString();

    // Every action with a payload comes back from its string form.
    for (const RuleAction& action : {RuleAction::skip(), RuleAction::proofread(), RuleAction::rewrite(QStringLiteral("a:b c")),
                                     RuleAction::translate(QStringLiteral("pt"))})
        EXPECT_EQ(RuleAction::fromStorageKey(action.storageKey()), action) << action.storageKey().toStdString();
    // An empty payload cannot be told from nothing: it comes back as proofread.
    EXPECT_EQ(RuleAction::rewrite(QString()).storageKey(), QStringLiteral("rewrite:"));
    // So the string form is not a lossless store: a rewrite action with no tone changes its
    // meaning once it is saved and read again.
    EXPECT_EQ(RuleAction::fromStorageKey(RuleAction::rewrite(QString()).storageKey()), RuleAction::proofread());
    EXPECT_EQ(RuleAction::fromStorageKey(RuleAction::translate(QString()).storageKey()), RuleAction::proofread());
}

// Cases without a payload still write an empty object as their value. These member names are part
// of the stored profiles, so renaming one in the code would make existing profiles unreadable.
TEST(RuleActionJson, WritesOneMemberNamedAfterTheCase) {
    EXPECT_EQ(compact(RuleAction::skip().toJson()), QStringLiteral(R"({"skip":{}})"));
    EXPECT_EQ(compact(RuleAction::proofread().toJson()), QStringLiteral(R"({"proofread":{}})"));
    EXPECT_EQ(compact(RuleAction::rewrite(QStringLiteral("email")).toJson()), QStringLiteral(R"({"rewrite":{"toneId":"email"}})"));
    EXPECT_EQ(compact(RuleAction::translate(QStringLiteral("fr")).toJson()), QStringLiteral(R"({"translate":{"toLang":"fr"}})"));
}

// Exactly one known case must be present. Unknown members are not counted, neither beside the case
// nor inside its payload: skip with "other" is one case and decodes, "other" alone is none and
// fails, and skip with proofread is two and fails.
TEST(RuleActionJson, ReadsTheCaseMemberAndRefusesWhatIsNotOne) {
    struct Case {
        const char* json;
        std::optional<RuleAction> expected;  // none: fails
        const char* description;             // the failure's description, when it fails
    };
    const char* invalidCount = "Invalid number of keys found, expected one.";
    // The payload has to be an object even for a case that needs nothing from it, so a null after
    // "skip" fails. The last entry shows that the plain string form used for the default action is
    // not accepted as JSON.
    const std::vector<Case> cases{
        {R"({"skip":{}})", RuleAction::skip(), nullptr},
        {R"({"proofread":{"ignored":true}})", RuleAction::proofread(), nullptr},
        {R"({"skip":{},"other":1})", RuleAction::skip(), nullptr},
        {R"({"rewrite":{"toneId":"email","extra":1}})", RuleAction::rewrite(QStringLiteral("email")), nullptr},
        {R"({"translate":{"toLang":"de"}})", RuleAction::translate(QStringLiteral("de")), nullptr},
        {R"({"skip":{},"proofread":{}})", std::nullopt, invalidCount},
        {R"({})", std::nullopt, invalidCount},
        {R"({"other":{}})", std::nullopt, invalidCount},
        {R"({"skip":null})", std::nullopt, nullptr},
        {R"({"rewrite":{}})", std::nullopt, nullptr},
        {R"({"rewrite":{"toneId":3}})", std::nullopt, nullptr},
        {R"({"translate":{"to":"fr"}})", std::nullopt, nullptr},
        {R"("skip")", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<JsonDecodingError> error = actionError(c.json);
        if (c.expected) {
            // The guard on the next check keeps a failed case from decoding a second time and
            // throwing out of the loop, so the remaining cases still run.
            EXPECT_FALSE(error) << c.json << ": " << (error ? error->errorDescription().toStdString() : "");
            if (!error) EXPECT_EQ(RuleAction::fromJson(parse(c.json)), *c.expected) << c.json;
        } else {
            // An assertion, because the checks below dereference the error.
            ASSERT_TRUE(error) << c.json;
            // A null description means that only the failure itself is fixed, not its wording or
            // kind.
            if (c.description) {
                EXPECT_EQ(error->description(), QString::fromUtf8(c.description)) << c.json;
                EXPECT_EQ(error->kind(), JsonDecodingError::Kind::typeMismatch) << c.json;
            }
        }
    }
}

TEST(RuleActionValue, EqualityAndHashFollowCaseAndPayload) {
    // Both carry the payload "fr", so the case has to be compared as well as the text.
    EXPECT_NE(RuleAction::rewrite(QStringLiteral("fr")), RuleAction::translate(QStringLiteral("fr")));
    EXPECT_NE(RuleAction::rewrite(QStringLiteral("Email")), RuleAction::rewrite(QStringLiteral("email")));
    EXPECT_EQ(qHash(RuleAction::rewrite(QStringLiteral("email"))), qHash(RuleAction::rewrite(QStringLiteral("email"))));
    // Unequal values may share a hash in general; this pair shows that the case, the only thing
    // that differs here, goes into it.
    EXPECT_NE(qHash(RuleAction::skip()), qHash(RuleAction::proofread()));
}

TEST(RuleActionDisplay, NamesTheToneOrLanguageAfterTheCasesText) {
    // The language is set first because the expected language names below are literal text in that
    // language.
    L10n::setLanguage(QStringLiteral("en"));
    EXPECT_EQ(RuleAction::translate(QStringLiteral("fr")).displayName(),
              L10n::string(QStringLiteral("rule_action.display.translate_prefix")) + QString::fromUtf8(" · French"));
    // A code with no known language name is shown in capitals: "xq" gives "XQ".
    EXPECT_EQ(RuleAction::translate(QStringLiteral("xq")).displayName(),
              L10n::string(QStringLiteral("rule_action.display.translate_prefix")) + QString::fromUtf8(" · XQ"));
    // The prefix follows the new language on both sides of the comparison, so "allemand" is what
    // proves that the language name is translated too. French stays set after this test; later
    // checks of texts compare with L10n::string and hold in either language.
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(RuleAction::translate(QStringLiteral("de")).displayName(),
              L10n::string(QStringLiteral("rule_action.display.translate_prefix")) + QString::fromUtf8(" · allemand"));
    // The tone's name from the registry; a tone that is gone shows its id.
    const std::optional<RewriteTone> email = TonesRegistry::shared().tone(QStringLiteral("email"));
    // Guards the use of email->name below. Reading the name from the registry instead of writing
    // it out keeps the check independent of the current language.
    ASSERT_TRUE(email);
    EXPECT_EQ(RuleAction::rewrite(QStringLiteral("email")).displayName(),
              L10n::string(QStringLiteral("rule_action.display.rewrite_prefix")) + QString::fromUtf8(" · ") + email->name);
    EXPECT_EQ(RuleAction::rewrite(QStringLiteral("custom-gone")).displayName(),
              L10n::string(QStringLiteral("rule_action.display.rewrite_prefix")) + QString::fromUtf8(" · custom-gone"));
    EXPECT_EQ(RuleAction::skip().displayName(), L10n::string(QStringLiteral("rule_action.display.skip")));
    EXPECT_EQ(RuleAction::proofread().displayName(), L10n::string(QStringLiteral("rule_action.display.proofread")));
}

TEST(AppRewriteRuleJson, RoundTripsEveryFieldAndLeavesAbsentOptionalsOut) {
    const AppRewriteRule full = fullRule();
    const QJsonObject written = full.toJson().toObject();
    // Capitals and no braces, whereas QUuid::toString gives lower case, and braces by default. The
    // stored form therefore needs its own conversion, and this line pins it down.
    EXPECT_EQ(written.value(QStringLiteral("id")).toString(), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(written.value(QStringLiteral("engineOverride")).toString(), QStringLiteral("mlxGemma4"));
    // The stored spelling is all lower case and differs from the enumerator whisperKit, so the
    // text cannot be derived from the name in the code.
    EXPECT_EQ(written.value(QStringLiteral("transcriptionEngineOverride")).toString(), QStringLiteral("whisperkit"));
    EXPECT_EQ(AppRewriteRule::fromJson(written), full);

    // Only the id, application and name are set. The action and the enabled flag are written all
    // the same, from their initial values, while unset optionals leave no key at all, not even a
    // null.
    AppRewriteRule bare;
    bare.id = QUuid::createUuid();
    bare.bundleID = QStringLiteral("org.kde.kate");
    bare.displayName = QStringLiteral("Kate");
    const QJsonObject minimal = bare.toJson().toObject();
    QStringList keys = minimal.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("action"), QStringLiteral("bundleID"), QStringLiteral("displayName"),
                                 QStringLiteral("enabled"), QStringLiteral("id")}));
    EXPECT_EQ(AppRewriteRule::fromJson(minimal), bare);
}

// Each case changes one member of a complete, valid profile, so the result can be put down to that
// member alone. A failure here is what makes the rules engine hold a stored profile back as
// unreadable.
TEST(AppRewriteRuleJson, RequiredKeysAndKnownEnginesOrTheWholeProfileFails) {
    const QJsonObject good = fullRule().toJson().toObject();
    struct Case {
        const char* what;
        QString key;
        QJsonValue value;  // undefined: the key removed
        bool decodes;
    };
    // The two engine overrides must name a known engine, and an unknown name fails the whole
    // profile instead of being dropped. The model override is free text, so "gemma9" passes. For
    // an optional member null means the same as absent, and unknown keys are ignored.
    const std::vector<Case> cases{
        {"without enabled", QStringLiteral("enabled"), QJsonValue(QJsonValue::Undefined), false},
        {"enabled as text", QStringLiteral("enabled"), QStringLiteral("true"), false},
        {"without id", QStringLiteral("id"), QJsonValue(QJsonValue::Undefined), false},
        {"id that is no UUID", QStringLiteral("id"), QStringLiteral("not-a-uuid"), false},
        {"without action", QStringLiteral("action"), QJsonValue(QJsonValue::Undefined), false},
        {"malformed action", QStringLiteral("action"), QJsonObject{}, false},
        {"unknown rewrite engine", QStringLiteral("engineOverride"), QStringLiteral("openai"), false},
        {"unknown speech engine", QStringLiteral("transcriptionEngineOverride"), QStringLiteral("vosk"), false},
        {"null label", QStringLiteral("label"), QJsonValue(QJsonValue::Null), true},
        {"null engine", QStringLiteral("engineOverride"), QJsonValue(QJsonValue::Null), true},
        {"unknown key", QStringLiteral("future"), QStringLiteral("kept out"), true},
        {"any model string", QStringLiteral("mlxModelOverride"), QStringLiteral("gemma9"), true},
    };
    for (const Case& c : cases) {
        QJsonObject object = good;
        if (c.value.isUndefined()) object.remove(c.key);
        else object.insert(c.key, c.value);
        const std::optional<JsonDecodingError> error = ruleError(object);
        // Comparing the absence of an error with the expected flag catches both a wrong failure
        // and a wrong success.
        EXPECT_EQ(!error, c.decodes) << c.what << (error ? ": " + error->errorDescription().toStdString() : "");
    }
    // The table shows only that a null label decodes. This checks the result: no label at all, not
    // an empty string.
    AppRewriteRule nullLabel = AppRewriteRule::fromJson([&] {
        QJsonObject object = good;
        object.insert(QStringLiteral("label"), QJsonValue(QJsonValue::Null));
        return object;
    }());
    EXPECT_FALSE(nullLabel.label);
}

// The test for blank looks at spaces and tabs only, so a lone newline counts as a label and is
// shown. A label that passes is returned untrimmed: " Work " keeps its spaces. Otherwise the title
// is the display name, Firefox here.
TEST(AppRewriteRuleTitle, LabelWhenItHoldsMoreThanSpacesAndTabs) {
    struct Case {
        std::optional<QString> label;
        QString title;
    };
    const std::vector<Case> cases{
        {std::nullopt, QStringLiteral("Firefox")},
        {QString(), QStringLiteral("Firefox")},
        {QStringLiteral("   "), QStringLiteral("Firefox")},
        {QStringLiteral("\t \t"), QStringLiteral("Firefox")},
        {QStringLiteral(" Work "), QStringLiteral(" Work ")},
        {QStringLiteral("\n"), QStringLiteral("\n")},
    };
    for (const Case& c : cases) {
        AppRewriteRule rule = fullRule();
        rule.label = c.label;
        EXPECT_EQ(rule.displayTitle(), c.title) << (c.label ? c.label->toStdString() : "none");
    }
}

TEST(AppRewriteRuleValue, EveryFieldTakesPartInEquality) {
    const AppRewriteRule base = fullRule();
    // One copy for each field, each changed in a single place, so a comparison that forgets a
    // field fails at that index. The count has to grow with the struct.
    std::vector<AppRewriteRule> variants(11, base);
    variants[0].id = QUuid::createUuid();
    // This and the next variant differ from the base only in letter case, so they also show that
    // the comparison is case-sensitive.
    variants[1].bundleID = QStringLiteral("Firefox");
    variants[2].displayName = QStringLiteral("firefox");
    variants[3].label.reset();
    variants[4].urlPattern = QStringLiteral("example.com");
    variants[5].action = RuleAction::rewrite(QStringLiteral("casual"));
    variants[6].engineOverride = RewriteEngineChoice::appleIntelligence;
    variants[7].mlxModelOverride.reset();
    variants[8].transcriptionEngineOverride = EngineType::fluidAudio;
    variants[9].transcriptionModelOverride = QStringLiteral("tiny");
    variants[10].enabled = true;
    for (size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i], base) << "field " << i;
    // The two profiles are built separately; equal values must hash alike or lookups in a hash
    // would miss them.
    EXPECT_EQ(qHash(base), qHash(fullRule()));
}

// Both sides are compared without regard to case, and the pattern is trimmed. A leading "*." is
// the only wildcard. A blank pattern matches everything, even a missing host, so a caller for whom
// blank means "no site" has to check that first.
TEST(SitePatterns, HostsCoveredByAPattern) {
    struct Case {
        std::optional<QString> host;
        QString pattern;
        bool matches;
    };
    // With "*.example.com" the dot matters: a.b.example.com ends in ".example.com" and matches,
    // notexample.com ends only in "example.com" and does not; the bare host is accepted as well. A
    // pattern is a host and nothing more, so one with a scheme or a path matches no host, and a
    // star in the middle is not expanded.
    const std::vector<Case> cases{
        {QStringLiteral("Mail.Example.COM"), QStringLiteral("  mail.example.com\t"), true},
        {QStringLiteral("example.com"), QStringLiteral("*.example.com"), true},
        {QStringLiteral("a.b.example.com"), QStringLiteral("*.example.com"), true},
        {QStringLiteral("notexample.com"), QStringLiteral("*.example.com"), false},
        {QStringLiteral("mail.example.com"), QStringLiteral("example.com"), false},
        {QStringLiteral("example.com"), QStringLiteral("example.com"), true},
        {QStringLiteral("anything.org"), QString(), true},
        {QStringLiteral("anything.org"), QStringLiteral("   "), true},
        {std::nullopt, QString(), true},
        {std::nullopt, QStringLiteral("example.com"), false},
        {QString(), QStringLiteral("example.com"), false},
        {QStringLiteral("example.com"), QStringLiteral("https://example.com"), false},
        {QStringLiteral("example.com"), QStringLiteral("example.com/path"), false},
        {QStringLiteral("mail.example.com"), QStringLiteral("mail.*.com"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BrowserURLDetector::hostMatches(c.host, c.pattern), c.matches)
            << (c.host ? c.host->toStdString() : "none") << " / '" << c.pattern.toStdString() << "'";
    }
}

// Ids are compared exactly, so a browser known under two spellings, such as "firefox" and
// "Firefox", needs both. "Navigator" is refused although document_browser_target.cpp gives it to
// its window: there it is the instance name (res_name), not the class.
TEST(SitePatterns, OnlyTheKnownBrowsersExactly) {
    for (const char* id : {"firefox", "Firefox", "firefox-esr", "Google-chrome", "Chromium", "chromium", "Brave-browser",
                           "Microsoft-edge", "Vivaldi-stable", "Opera"})
        EXPECT_TRUE(BrowserURLDetector::isBrowser(QString::fromLatin1(id))) << id;
    for (const char* id : {"FIREFOX", "google-chrome", "brave-browser", "Navigator", "", "org.kde.kate"})
        EXPECT_FALSE(BrowserURLDetector::isBrowser(QString::fromLatin1(id))) << id;
    // An application that is no browser is never asked.
    EXPECT_FALSE(BrowserURLDetector::currentURL(QStringLiteral("google-chrome")));
}

// Correction off turns every action into skip and outranks the rest. Correction on raises skip to
// proofread. Translation set either way turns a translate action into skip. Review changes no
// action.
TEST(DictationOverridesAction, EachShortcutsOverridesOnEachAction) {
    const RuleAction rewrite = RuleAction::rewrite(QStringLiteral("email"));
    const RuleAction translate = RuleAction::translate(QStringLiteral("fr"));
    const std::vector<RuleAction> actions{RuleAction::skip(), RuleAction::proofread(), rewrite, translate};
    struct Case {
        const char* overrides;
        DictationOverrides value;
        // Matched by position with the list of actions above, so the order of both must stay the
        // same.
        std::vector<RuleAction> expected;  // for skip, proofread, rewrite, translate
    };
    // An empty optional means the shortcut leaves that setting alone, which is not the same as
    // false: correction left empty keeps all four actions, correction false skips them all.
    const auto with = [](std::optional<bool> t, std::optional<bool> c, std::optional<bool> r) {
        DictationOverrides o;
        o.translation = t;
        o.correction = c;
        o.review = r;
        return o;
    };
    const RuleAction skip = RuleAction::skip(), proofread = RuleAction::proofread();
    // In the entry with translation and correction both on, translate ends as skip, not proofread:
    // the skip that translation produces is not raised again by correction, while an action that
    // was skip from the start is.
    const std::vector<Case> cases{
        {"none", with({}, {}, {}), {skip, proofread, rewrite, translate}},
        {"translation on", with(true, {}, {}), {skip, proofread, rewrite, skip}},
        {"translation off", with(false, {}, {}), {skip, proofread, rewrite, skip}},
        {"correction on", with({}, true, {}), {proofread, proofread, rewrite, translate}},
        {"correction off", with({}, false, {}), {skip, skip, skip, skip}},
        {"review on", with({}, {}, true), {skip, proofread, rewrite, translate}},
        {"review off", with({}, {}, false), {skip, proofread, rewrite, translate}},
        // Combinations no shortcut makes: the rules' order decides.
        {"translation and correction on", with(true, true, {}), {proofread, proofread, rewrite, skip}},
        {"translation on, correction off", with(true, false, {}), {skip, skip, skip, skip}},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < actions.size(); ++i)
            EXPECT_EQ(c.value.adjustedAction(actions[i]), c.expected[i]) << c.overrides << " / " << actions[i].storageKey().toStdString();
    }
}

TEST(AdvancedShortcutTexts, TitleFollowsTheStoredChoice) {
    UserDefaults& defaults = UserDefaults::standard();
    const AdvancedShortcut review(AdvancedShortcut::review);
    // With nothing stored the choice is "with", so this check needs the key to be absent when the
    // test starts.
    EXPECT_TRUE(review.currentWithSetting());
    EXPECT_EQ(review.title(), L10n::string(QStringLiteral("settings.advanced_shortcuts.dictate")) + QLatin1Char(' ') +
                                  L10n::string(QStringLiteral("settings.advanced_shortcuts.review.with")));
    defaults.setBool(QStringLiteral("advancedShortcutReviewWith"), false);
    // The same object gives a new title after the change, so the choice is read from the defaults
    // on each call and not kept from construction.
    EXPECT_TRUE(review.title().endsWith(L10n::string(QStringLiteral("settings.advanced_shortcuts.review.without"))));
    // Something other than a Boolean counts as nothing stored.
    defaults.setString(QStringLiteral("advancedShortcutReviewWith"), QStringLiteral("false"));
    // The stored text "false" is not converted. If it were, the result would be false; the value
    // falls back to "with" instead.
    EXPECT_TRUE(review.currentWithSetting());
    // Goes through every shortcut in both forms, so a shortcut added to allCases without its texts
    // fails here.
    for (AdvancedShortcut::Value value : AdvancedShortcut::allCases()) {
        const AdvancedShortcut shortcut(value);
        for (bool w : {true, false}) {
            const QString base = QStringLiteral("settings.advanced_shortcuts.") + shortcut.rawValue() +
                                 (w ? QStringLiteral(".with") : QStringLiteral(".without"));
            // Checked apart from the label below, which compares two lookups of the same key and
            // would agree even if the text did not exist.
            EXPECT_TRUE(L10n::hasKey(base)) << base.toStdString();
            EXPECT_EQ(shortcut.label(w), L10n::string(base));
            EXPECT_EQ(shortcut.hint(w), L10n::string(base + QStringLiteral(".hint")));
            // Catches a missing hint that would show up as its own key.
            EXPECT_NE(shortcut.hint(w), base + QStringLiteral(".hint"));
        }
    }
}
