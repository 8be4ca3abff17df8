// The rules engine over the real user defaults: resolution by application
// and site, the list's editing operations and their storage, stored
// profiles that cannot be read, and what switching profiles off does to the
// local language model.

#include "platform/user_defaults.h"
#include "profiles/app_rules_engine.h"
#include "support/test_support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// The id is new on every call and takes part in equality, so two profiles built from the same
// arguments are not equal. A test that later compares a profile with a stored or reloaded one has
// to keep the object it passed in. The label and the overrides are not parameters; tests set a
// label on the result when they need one.
AppRewriteRule rule(const QString& bundleID, const QString& name, RuleAction action,
                    std::optional<QString> pattern = std::nullopt, bool enabled = true) {
    AppRewriteRule r;
    r.id = QUuid::createUuid();
    r.bundleID = bundleID;
    r.displayName = name;
    r.action = std::move(action);
    r.urlPattern = std::move(pattern);
    r.enabled = enabled;
    return r;
}

UserDefaults& defaults() { return UserDefaults::standard(); }

// Reads the defaults directly, not through an engine, so it shows what a save really wrote. A
// missing value, text that does not parse and JSON that is no array all come out as an empty
// array; where that difference matters, the tests ask hasStoredValue or stringForKey instead.
QJsonArray storedArray() {
    return QJsonDocument::fromJson(defaults().stringForKey(AppRulesEngine::rulesStorageKey).value_or(QString()).toUtf8())
        .array();
}

// Has to run before an engine is constructed, because the engine loads its list in the
// constructor.
void storeRules(const QJsonArray& array) {
    defaults().setString(AppRulesEngine::rulesStorageKey,
                         QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

// Folds the three outcomes of resolve into one comparable string: "off" when the engine gives no
// resolution, "default:" plus the action's stored spelling when no profile matched, otherwise the
// matching profile's title. The title is the label if there is one, so several profiles named
// Firefox can be told apart only by giving each its own label.
QString host(const std::optional<AppRulesEngine::Resolution>& resolution) {
    if (!resolution) return QStringLiteral("off");
    if (!resolution->matchingRule) return QStringLiteral("default:") + resolution->action.storageKey();
    return resolution->matchingRule->displayTitle();
}

// The engines made here share the process-wide user defaults. Tests that count stored profiles
// after a few calls to add, such as the one expecting four, depend on starting with none stored.
class RulesEngineTest : public ::testing::Test {
protected:
    // The flag is written first so that the new engine starts in the wanted state without a call
    // to setEnabled, which would announce a change and might call the model unloader. The engine
    // has Qt signals and so is a QObject, which cannot be copied or moved; hence the pointer.
    std::unique_ptr<AppRulesEngine> makeEngine(bool enabled = true) {
        defaults().setBool(AppRulesEngine::enabledKey, enabled);
        return std::make_unique<AppRulesEngine>();
    }
};

}  // namespace

// Checks the order of the steps: an enabled site profile of the application, then its profile
// without a pattern, then the default action. Every Firefox address that no site profile covers
// must end at "whole browser", not at the default.
TEST_F(RulesEngineTest, ResolvesSiteProfilesBeforeTheApplicationsOwn) {
    auto engine = makeEngine();
    AppRewriteRule whole = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::skip());
    whole.label = QStringLiteral("whole browser");
    // The wildcard form covers the bare host and any depth below it: example.com, mail.example.com
    // and a.b.example.com match, while notexample.com does not.
    AppRewriteRule site = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"),
                               RuleAction::rewrite(QStringLiteral("email")), QStringLiteral("*.example.com"));
    site.label = QStringLiteral("example site");
    // Without a wildcard only the very same host matches, so sub.docs.other.org falls through to
    // the whole browser.
    AppRewriteRule exact = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"),
                                RuleAction::translate(QStringLiteral("fr")), QStringLiteral("docs.other.org"));
    exact.label = QStringLiteral("exact site");
    AppRewriteRule disabledSite = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::proofread(),
                                       QStringLiteral("*.disabled.net"), false);
    disabledSite.label = QStringLiteral("disabled");
    // The application-wide profile first: the site still wins.
    engine->setRules({whole, site, exact, disabledSite,
                      rule(QStringLiteral("org.kde.kate"), QStringLiteral("Kate"), RuleAction::proofread())});
    // Skip differs from proofread, the action used when nothing valid is stored, so "default:skip"
    // proves that the stored value was read.
    defaults().setString(AppRulesEngine::defaultActionStorageKey, QStringLiteral("skip"));

    struct Case {
        std::optional<QString> bundleID;
        std::optional<QUrl> url;
        QString expected;
    };
    const QString firefox = QStringLiteral("firefox");
    // Application ids are compared with case: "Firefox" finds none of the "firefox" profiles and
    // gets the default, even for a host that a site profile covers. Kate has no site profile, so
    // an address changes nothing for it.
    const std::vector<Case> cases{
        {firefox, QUrl(QStringLiteral("https://mail.example.com/inbox")), QStringLiteral("example site")},
        {firefox, QUrl(QStringLiteral("https://example.com")), QStringLiteral("example site")},
        {firefox, QUrl(QStringLiteral("https://a.b.example.com")), QStringLiteral("example site")},
        {firefox, QUrl(QStringLiteral("https://notexample.com")), QStringLiteral("whole browser")},
        {firefox, QUrl(QStringLiteral("https://docs.other.org/x")), QStringLiteral("exact site")},
        {firefox, QUrl(QStringLiteral("https://sub.docs.other.org/x")), QStringLiteral("whole browser")},
        {firefox, QUrl(QStringLiteral("https://www.disabled.net")), QStringLiteral("whole browser")},
        {firefox, std::nullopt, QStringLiteral("whole browser")},
        // An address without a host skips the site step.
        {firefox, QUrl(QStringLiteral("about:blank")), QStringLiteral("whole browser")},
        {QStringLiteral("Firefox"), QUrl(QStringLiteral("https://mail.example.com")), QStringLiteral("default:skip")},
        {QStringLiteral("org.kde.kate"), QUrl(QStringLiteral("https://mail.example.com")), QStringLiteral("Kate")},
        {QStringLiteral("org.gnome.gedit"), std::nullopt, QStringLiteral("default:skip")},
        {std::nullopt, std::nullopt, QStringLiteral("default:skip")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host(engine->resolve(c.bundleID, c.url)), c.expected)
            << c.bundleID.value_or(QStringLiteral("none")).toStdString() << " "
            << (c.url ? c.url->toString().toStdString() : "no address");

    // The profiles stay in the list, yet every case must now give no resolution at all, not even
    // the default action.
    engine->setEnabled(false);
    for (const Case& c : cases) EXPECT_EQ(host(engine->resolve(c.bundleID, c.url)), QStringLiteral("off"));
}

// BrowserURLDetector::hostMatches accepts every host for a blank pattern. If resolve took that
// answer as a site match, the first profile here would win for example.com, so blank patterns have
// to be set apart before the site step.
TEST_F(RulesEngineTest, ABlankSitePatternIsNoPattern) {
    auto engine = makeEngine();
    AppRewriteRule blank = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::skip(),
                                QStringLiteral("  \t "));
    blank.label = QStringLiteral("blank");
    AppRewriteRule site = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::proofread(),
                               QStringLiteral("example.com"));
    site.label = QStringLiteral("site");
    engine->setRules({blank, site});
    // The blank pattern neither claims every host nor hides the site profile
    // behind it; it serves the whole application.
    EXPECT_EQ(host(engine->resolve(QStringLiteral("firefox"), QUrl(QStringLiteral("https://example.com")))),
              QStringLiteral("site"));
    EXPECT_EQ(host(engine->resolve(QStringLiteral("firefox"), QUrl(QStringLiteral("https://elsewhere.org")))),
              QStringLiteral("blank"));
    EXPECT_EQ(host(engine->resolve(QStringLiteral("firefox"), std::nullopt)), QStringLiteral("blank"));
}

// One engine serves all the cases while the stored string changes underneath it. A value cached at
// construction would pass the first case and fail at "rewrite:email".
TEST_F(RulesEngineTest, DefaultActionIsReadFromTheStoredStringAtEachUse) {
    auto engine = makeEngine();
    struct Case {
        std::optional<QString> stored;
        RuleAction expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, RuleAction::proofread()},
        {QStringLiteral("rewrite:email"), RuleAction::rewrite(QStringLiteral("email"))},
        {QStringLiteral("rewrite:"), RuleAction::proofread()},
        {QStringLiteral("skip"), RuleAction::skip()},
        {QStringLiteral("translate:de"), RuleAction::translate(QStringLiteral("de"))},
        {QStringLiteral("nonsense"), RuleAction::proofread()},
    };
    for (const Case& c : cases) {
        if (c.stored) defaults().setString(AppRulesEngine::defaultActionStorageKey, *c.stored);
        else defaults().removeObject(AppRulesEngine::defaultActionStorageKey);
        const std::optional<AppRulesEngine::Resolution> resolution = engine->resolve(QStringLiteral("org.kde.kate"));
        // An engine that is on resolves even with no profiles; an empty optional would mean that
        // profiles are off. The assertion also guards the dereferences below.
        ASSERT_TRUE(resolution);
        EXPECT_EQ(resolution->action, c.expected) << c.stored.value_or(QStringLiteral("absent")).toStdString();
        EXPECT_FALSE(resolution->matchingRule);
    }
}

// Two profiles count as the same when application and pattern agree; id, name and enabled state do
// not matter. The replacement here differs from the old profile in all three and still takes its
// place.
TEST_F(RulesEngineTest, AddReplacesTheSameApplicationAndPatternAndSortsByName) {
    auto engine = makeEngine();
    AppRewriteRule oldDisabled = rule(QStringLiteral("firefox"), QStringLiteral("firefox"), RuleAction::skip(),
                                      std::nullopt, false);
    AppRewriteRule otherPattern = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::skip(),
                                       QStringLiteral("example.com"));
    engine->add(oldDisabled);
    engine->add(otherPattern);
    engine->add(rule(QStringLiteral("org.kde.kate"), QStringLiteral("kate"), RuleAction::proofread()));
    engine->add(rule(QStringLiteral("Alacritty"), QStringLiteral("Alacritty"), RuleAction::skip()));
    // Same application, both without a pattern: the disabled one goes.
    const AppRewriteRule replacement = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::proofread());
    engine->add(replacement);

    // Each entry is written as name/pattern, so "Firefox/" is the profile without a pattern. The
    // removed profile was added before the example.com one, yet its replacement sorts after it:
    // the new profile counts as the latest arrival and does not inherit the old position.
    QStringList order;
    for (const AppRewriteRule& r : engine->rules()) order << r.displayName + QLatin1Char('/') + r.urlPattern.value_or(QString());
    // Case-insensitive, stable among equal names (the earlier one first).
    EXPECT_EQ(order, (QStringList{QStringLiteral("Alacritty/"), QStringLiteral("Firefox/example.com"),
                                  QStringLiteral("Firefox/"), QStringLiteral("kate/")}));
    // No explicit save was made, so add itself must have written the list, in the sorted order.
    // Index 2 is the replacement, compared in full, id included.
    const QJsonArray stored = storedArray();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(AppRewriteRule::fromJson(stored.at(2)), replacement);
}

TEST_F(RulesEngineTest, UpdateToggleAndDeleteWorkByIdentity) {
    auto engine = makeEngine();
    AppRewriteRule a = rule(QStringLiteral("a"), QStringLiteral("Beta"), RuleAction::skip());
    AppRewriteRule b = rule(QStringLiteral("b"), QStringLiteral("Gamma"), RuleAction::skip());
    engine->add(a);
    engine->add(b);

    // An update that renames re-sorts.
    AppRewriteRule renamed = b;
    renamed.displayName = QStringLiteral("Alpha");
    engine->update(renamed);
    // Gamma became Alpha and moved ahead of Beta, which puts profile a at index 1 for the checks
    // that follow.
    EXPECT_EQ(engine->rules().front(), renamed);

    // Toggling keeps the order and saves.
    engine->toggle(a.id);
    EXPECT_FALSE(engine->rules().at(1).enabled);
    EXPECT_FALSE(storedArray().at(1).toObject().value(QStringLiteral("enabled")).toBool());

    // Gone ids: update and toggle neither change nor save; delete saves what is there.
    defaults().removeObject(AppRulesEngine::rulesStorageKey);
    AppRewriteRule stranger = rule(QStringLiteral("z"), QStringLiteral("Zed"), RuleAction::skip());
    engine->update(stranger);
    engine->toggle(stranger.id);
    // The key was removed just before the two calls, so any save would have brought it back.
    EXPECT_FALSE(defaults().hasStoredValue(AppRulesEngine::rulesStorageKey));
    engine->deleteRule(stranger.id);
    // Deleting an unknown id removes nothing but still saves, which restores both profiles to the
    // emptied key.
    EXPECT_EQ(storedArray().size(), 2);
    engine->deleteRule(a.id);
    ASSERT_EQ(engine->rules().size(), 1);
    EXPECT_EQ(engine->rules().front().id, b.id);

    // What was saved is what a new engine loads.
    AppRulesEngine reloaded;
    EXPECT_EQ(reloaded.rules(), engine->rules());
}

// Profiles are decoded one by one. An element that fails is reported and held back in its raw
// form, so that saving from a build that cannot read it does not lose it.
TEST_F(RulesEngineTest, AnUnreadableProfileKeepsTheOthersAndIsWrittenBackAsItWas) {
    const AppRewriteRule kept = rule(QStringLiteral("org.kde.kate"), QStringLiteral("Kate"), RuleAction::proofread());
    QJsonObject broken = rule(QStringLiteral("firefox"), QStringLiteral("Firefox"), RuleAction::skip()).toJson().toObject();
    broken.remove(QStringLiteral("enabled"));
    // A copy of a readable profile with its own id, so the unknown engine name is the only thing
    // wrong with it.
    QJsonObject futureEngine = kept.toJson().toObject();
    futureEngine.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    futureEngine.insert(QStringLiteral("engineOverride"), QStringLiteral("someFutureEngine"));
    // The readable profile sits between the two others, so a decoder that stops at the first
    // failure would lose it.
    storeRules(QJsonArray{broken, kept.toJson(), futureEngine});

    // Loading happens in the constructor and writes the messages there, so the capture has to
    // exist before the engine does.
    ConsoleCapture console;
    auto engine = makeEngine();
    ASSERT_EQ(engine->rules().size(), 1);
    EXPECT_EQ(engine->rules().front(), kept);
    EXPECT_EQ(engine->unreadableStoredRules().size(), 2);
    int failures = 0;
    for (const QString& line : console.lines())
        if (line.startsWith(QStringLiteral("[AppRulesEngine] Failed to decode rules: "))) ++failures;
    EXPECT_EQ(failures, 2);

    // The next save writes the readable list and the two elements unchanged.
    engine->add(rule(QStringLiteral("Alacritty"), QStringLiteral("Alacritty"), RuleAction::skip()));
    const QJsonArray stored = storedArray();
    ASSERT_EQ(stored.size(), 4);
    // The array is now Alacritty, Kate, broken, futureEngine: the sorted readable profiles first,
    // then the held-back elements in their stored order.
    EXPECT_EQ(stored.at(2).toObject(), broken);
    EXPECT_EQ(stored.at(3).toObject(), futureEngine);
    // The elements written back fail again on the next load and are held again, so they survive
    // repeated loads and saves.
    AppRulesEngine reloaded;
    EXPECT_EQ(reloaded.rules().size(), 2);
    EXPECT_EQ(reloaded.unreadableStoredRules().size(), 2);
}

TEST_F(RulesEngineTest, StoredDataThatIsNoArrayIsKeptAsideBeforeTheNextSave) {
    // The closing brace is left out, so this is not even valid JSON and there are no single
    // elements to hold back.
    const QString garbage = QStringLiteral("{\"not\": \"a list\"");
    defaults().setString(AppRulesEngine::rulesStorageKey, garbage);
    ConsoleCapture console;
    auto engine = makeEngine();
    EXPECT_TRUE(engine->rules().isEmpty());
    EXPECT_TRUE(console.lines().join(QLatin1Char('\n')).contains(QStringLiteral("[AppRulesEngine] Failed to decode rules: ")));
    // Loading alone changes nothing stored.
    EXPECT_EQ(defaults().stringForKey(AppRulesEngine::rulesStorageKey), garbage);

    engine->add(rule(QStringLiteral("org.kde.kate"), QStringLiteral("Kate"), RuleAction::proofread()));
    EXPECT_EQ(storedArray().size(), 1);
    const QVariant aside = defaults().object(AppRulesEngine::rulesStorageKey + QStringLiteral(".unreadable"));
    // The text is kept exactly as it was, as an entry of a string list, which leaves room for
    // later ones.
    EXPECT_EQ(aside.toStringList(), QStringList{garbage});
    // Kept once: the next save does not keep it again.
    engine->add(rule(QStringLiteral("Alacritty"), QStringLiteral("Alacritty"), RuleAction::skip()));
    EXPECT_EQ(storedArray().size(), 2);
    EXPECT_EQ(defaults().object(AppRulesEngine::rulesStorageKey + QStringLiteral(".unreadable")).toStringList(),
              QStringList{garbage});
    // Another unreadable value later is added to the list, not written over it.
    defaults().setString(AppRulesEngine::rulesStorageKey, QStringLiteral("[1, 2"));
    // A save with no edit before it is enough to move the unreadable text aside. The older entry
    // stays first.
    AppRulesEngine again;
    again.save();
    EXPECT_EQ(defaults().object(AppRulesEngine::rulesStorageKey + QStringLiteral(".unreadable")).toStringList(),
              (QStringList{garbage, QStringLiteral("[1, 2")}));
}

// The model stays loaded only while the local engine is the chosen one and automatic rewriting or
// naturalizing still needs it. With no engine stored the outcome is that of mlxGemma4; with
// another engine the two settings make no difference.
TEST_F(RulesEngineTest, SwitchingOffFreesTheLocalModelUnlessItIsStillNeeded) {
    struct Case {
        const char* engine;   // the stored rewrite engine; null: none stored
        bool autoRewrite;
        bool naturalize;
        bool unloads;
    };
    const std::vector<Case> cases{
        {"mlxGemma4", true, false, false},
        {"mlxGemma4", false, true, false},
        {"mlxGemma4", false, false, true},
        {nullptr, true, false, false},
        {"appleIntelligence", true, true, true},
        {"appleIntelligence", false, false, true},
    };
    for (const Case& c : cases) {
        int unloads = 0;
        // The unloader is static, shared by all engines, and here holds a reference to a counter
        // local to this round. The next round replaces it, and the reset after the loop drops the
        // last one before anything can call it with a dead reference.
        AppRulesEngine::setLocalModelUnloader([&unloads] { ++unloads; });
        if (c.engine) defaults().setString(QStringLiteral("selectedRewriteEngine"), QString::fromLatin1(c.engine));
        else defaults().removeObject(QStringLiteral("selectedRewriteEngine"));
        defaults().setBool(QStringLiteral("autoRewriteEnabled"), c.autoRewrite);
        defaults().setBool(QStringLiteral("autoNaturalizeTranslation"), c.naturalize);
        // The engine must start switched on: assigning a value it already has unloads nothing.
        auto engine = makeEngine(true);
        engine->setEnabled(false);
        EXPECT_EQ(unloads, c.unloads ? 1 : 0) << (c.engine ? c.engine : "none") << c.autoRewrite << c.naturalize;
        EXPECT_EQ(defaults().booleanIfPresent(AppRulesEngine::enabledKey), std::optional<bool>(false));
        engine->setEnabled(true);
        EXPECT_EQ(defaults().booleanIfPresent(AppRulesEngine::enabledKey), std::optional<bool>(true));
        // Switching on again must not call the unloader, so the count is still the one from
        // switching off.
        EXPECT_EQ(unloads, c.unloads ? 1 : 0);
    }
    AppRulesEngine::setLocalModelUnloader({});
}

TEST_F(RulesEngineTest, AssigningTheSameValueIsAnnouncedButStoresAndUnloadsNothing) {
    int unloads = 0;
    AppRulesEngine::setLocalModelUnloader([&unloads] { ++unloads; });
    AppRulesEngine engine;  // nothing stored: off
    int announced = 0;
    QObject::connect(&engine, &AppRulesEngine::enabledChanged, [&announced](bool) { ++announced; });
    engine.setEnabled(false);
    // The signal comes even when the value does not change, so a receiver cannot take it as proof
    // of a change.
    EXPECT_EQ(announced, 1);
    // The key stays absent, which keeps "nothing stored" distinct from a stored false.
    EXPECT_FALSE(defaults().hasStoredValue(AppRulesEngine::enabledKey));
    EXPECT_EQ(unloads, 0);
    AppRulesEngine::setLocalModelUnloader({});
}
