// The tones registry over the real user defaults file: merging the shipped
// tones with the user's edits and tones, the hidden set, and what stored
// data that cannot be read does (and must not do) to the rest.

#include "profiles/tones_registry.h"

#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The process-wide store is shared by the helpers below and each registry made here, so a test can
// plant stored data or inspect it without going through the registry.
UserDefaults& defaults() { return UserDefaults::standard(); }

// Keeps the order of the tones, so comparing two of these lists checks position as well as
// membership.
QStringList ids(const QList<RewriteTone>& tones) {
    QStringList list;
    for (const RewriteTone& tone : tones) list << tone.id;
    return list;
}

// The values are positional: id, name, icon, prompt, an empty summary, then false for a tone that
// is not shipped. Most neighbours are strings, so reordering the fields of RewriteTone would still
// compile and put text in the wrong place.
RewriteTone customTone(const QString& id, const QString& name) {
    return RewriteTone{id, name, QStringLiteral("star"), QStringLiteral("Write like ") + name, QString(), false};
}

// Compact text can be spliced into a larger JSON literal, which is how the tests below build
// stored lists that mix readable and broken tones.
QString toneJson(const RewriteTone& tone) {
    return QString::fromUtf8(QJsonDocument(tone.toJson()).toJson(QJsonDocument::Compact));
}

// The stored text of a data key, parsed.
QJsonDocument storedDocument(const QString& key) {
    // Text that does not parse gives a null document, for which isObject() and isArray() are both
    // false, so a bad write shows up as a failed expectation.
    return QJsonDocument::fromJson(defaults().object(key).toString().toUtf8());
}

// A restart is simulated by calling launch() again over the same store; only what was written
// there carries over from one registry to the next.
class TonesRegistryTest : public ::testing::Test {
protected:
    // Both steps must come before launch(): leftovers of another test would be merged into the
    // tones, and the default locale decides which shipped table is used.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // The default locale belongs to the whole process, so a French one set by a test would
    // otherwise leak into the suites that run later.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // The registry as the program would make it at launch.
    std::unique_ptr<TonesRegistry> launch() { return std::make_unique<TonesRegistry>(); }
};

}  // namespace

TEST_F(TonesRegistryTest, WithNothingStoredItOffersTheShippedTonesOfTheLocale) {
    auto registry = launch();
    EXPECT_EQ(ids(registry->tones()), ids(RewriteTone::englishBuiltIns()));
    // Compares whole tones, prompts and summaries included, where the line before gives a shorter
    // message when only the ids differ.
    EXPECT_EQ(registry->tones(), RewriteTone::englishBuiltIns());
    EXPECT_EQ(registry->defaultTone().id, QStringLiteral("professional"));
    EXPECT_EQ(registry->barTones(), registry->tones());

    // The region differs from the one used in the next test, yet the language alone leads to the
    // French table.
    QLocale::setDefault(QLocale(QLocale::French, QLocale::Canada));
    registry = launch();
    EXPECT_EQ(registry->tones(), RewriteTone::frenchBuiltIns());
    EXPECT_EQ(registry->defaultTone().name, QStringLiteral("Professionnel"));
}

TEST_F(TonesRegistryTest, AnOverrideWithoutSummaryTakesTheShippedSummaryOfTheCurrentLanguage) {
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    auto registry = launch();
    RewriteTone edited = *registry->tone(QStringLiteral("email"));
    edited.name = QStringLiteral("Courriel");
    edited.tonePrompt = QStringLiteral("Voix : moi.\nRegistre : bref.\nFormat : court.");
    // The empty summary is the case under test: it tells the registry to fill in the shipped text
    // when merging, while the edited name and prompt stand.
    edited.summary.clear();
    QSignalSpy changed(registry.get(), &TonesRegistry::tonesChanged);
    registry->saveOverride(edited);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(registry->isOverridden(QStringLiteral("email")));
    const RewriteTone shown = *registry->tone(QStringLiteral("email"));
    EXPECT_EQ(shown.name, QStringLiteral("Courriel"));
    EXPECT_EQ(shown.tonePrompt, edited.tonePrompt);
    EXPECT_EQ(shown.summary, RewriteTone::builtIn(QStringLiteral("email"), QLocale())->summary);
    // The edited tone takes the place of the shipped one, second in the list, instead of being
    // appended.
    EXPECT_EQ(registry->tones().indexOf(shown), 1);

    // The same edit seen after a restart under English: the override is keyed
    // by id alone, its empty summary filled from the English table now.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // The new registry is built before the old one is destroyed, so it sees only what
    // saveOverride() had already written.
    registry = launch();
    const RewriteTone after = *registry->tone(QStringLiteral("email"));
    EXPECT_EQ(after.name, QStringLiteral("Courriel"));
    EXPECT_EQ(after.summary, QStringLiteral("The body of an email: short, polite paragraphs."));
    EXPECT_EQ(registry->tone(QStringLiteral("professional"))->name, QStringLiteral("Professional"));
}

TEST_F(TonesRegistryTest, EditsThatDoNotApplyChangeNothingAndWriteNothing) {
    auto registry = launch();
    QSignalSpy changed(registry.get(), &TonesRegistry::tonesChanged);
    RewriteTone notBuiltIn = *registry->tone(QStringLiteral("email"));
    // A shipped id without the built-in flag is refused, and the pirate tone below is the reverse:
    // the flag is set but no shipped tone has that id. An override needs both.
    notBuiltIn.isBuiltIn = false;
    registry->saveOverride(notBuiltIn);
    registry->saveOverride(RewriteTone{QStringLiteral("pirate"), QStringLiteral("Pirate"), QStringLiteral("flag"),
                                       QStringLiteral("Arr."), QString(), true});
    // From here on the ids match nothing the call may touch: no shipped tone to reset, no user's
    // tone to update, and a shipped tone cannot be deleted.
    registry->resetOverride(QStringLiteral("custom-42"));
    registry->updateCustom(customTone(QStringLiteral("custom-42"), QStringLiteral("Nobody")));
    registry->deleteCustom(QStringLiteral("__custom__"));
    registry->deleteCustom(QStringLiteral("email"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(registry->tones(), RewriteTone::englishBuiltIns());
    // No key may exist at all, not even with an empty value, so a refused edit must return before
    // it reaches the save.
    for (const QString& key : {TonesRegistry::builtInOverridesKey, TonesRegistry::customsKey, TonesRegistry::hiddenInBarKey})
        EXPECT_FALSE(defaults().hasStoredValue(key)) << key.toStdString();
}

TEST_F(TonesRegistryTest, ResettingAShippedToneWithoutAnOverrideStillSavesAndRebuilds) {
    auto registry = launch();
    QSignalSpy changed(registry.get(), &TonesRegistry::tonesChanged);
    // A shipped id is enough to go through the save, although there is no override to remove; the
    // unknown id in the test above stops earlier.
    registry->resetOverride(QStringLiteral("email"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(defaults().hasStoredValue(TonesRegistry::builtInOverridesKey));
    // One save writes all three keys: the overrides as an object keyed by id, the user's tones as
    // an array that keeps their order, and the hidden ids as a list.
    EXPECT_TRUE(storedDocument(TonesRegistry::builtInOverridesKey).isObject());
    EXPECT_TRUE(storedDocument(TonesRegistry::customsKey).isArray());
    EXPECT_TRUE(defaults().hasStoredValue(TonesRegistry::hiddenInBarKey));
}

TEST_F(TonesRegistryTest, UsersTonesFollowTheShippedOnesAndSurviveARestart) {
    auto registry = launch();
    registry->setCustoms({customTone(QStringLiteral("custom-a"), QStringLiteral("Alpha")),
                          customTone(QStringLiteral("custom-b"), QStringLiteral("Beta"))});
    // The list is set, then stored, then merged into tones() by rebuild(); the edit methods used
    // elsewhere need no such calls after them.
    registry->save();
    registry->rebuild();
    // 15 shipped tones plus 2 of the user's make 17, so index 15 is the first user's tone.
    ASSERT_EQ(registry->tones().size(), 17);
    EXPECT_EQ(registry->tones()[15].id, QStringLiteral("custom-a"));

    RewriteTone renamed = customTone(QStringLiteral("custom-a"), QStringLiteral("Alpha Two"));
    // The id picks the entry to replace, which keeps its place: after the restart custom-a still
    // comes before custom-b.
    registry->updateCustom(renamed);
    registry = launch();
    EXPECT_EQ(ids(registry->customs()), (QStringList{QStringLiteral("custom-a"), QStringLiteral("custom-b")}));
    EXPECT_EQ(registry->tone(QStringLiteral("custom-a")), renamed);
    // The default is the first built-in, never a user's tone.
    EXPECT_EQ(registry->defaultTone().id, QStringLiteral("professional"));
}

TEST_F(TonesRegistryTest, HidingChangesTheBarTonesAtOnceAndPersistsWithoutRebuilding) {
    auto registry = launch();
    QSignalSpy changed(registry.get(), &TonesRegistry::tonesChanged);
    registry->setHidden(true, QStringLiteral("email"));
    registry->setHidden(true, QStringLiteral("legal"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(registry->tones().size(), 15);
    // Of 15 tones two are hidden, which leaves 13 for the bar, while tones() keeps them all.
    EXPECT_EQ(registry->barTones().size(), 13);
    EXPECT_FALSE(ids(registry->barTones()).contains(QStringLiteral("email")));
    // Hidden tones are still found by id (the indicator shows a hidden choice).
    EXPECT_TRUE(registry->tone(QStringLiteral("email")));
    registry->setHidden(false, QStringLiteral("legal"));

    registry = launch();
    EXPECT_EQ(registry->hiddenBarToneIds(), QSet<QString>{QStringLiteral("email")});
    // Hiding does not rebuild the list, so the loop can walk tones() while it hides each one. No
    // tone is held back: the bar may end up empty.
    for (const RewriteTone& tone : registry->tones()) registry->setHidden(true, tone.id);
    EXPECT_TRUE(registry->barTones().isEmpty());
}

TEST_F(TonesRegistryTest, DeletingAHiddenUsersToneAlsoUnhidesItsId) {
    auto registry = launch();
    registry->setCustoms({customTone(QStringLiteral("custom-a"), QStringLiteral("Alpha")),
                          customTone(QStringLiteral("custom-b"), QStringLiteral("Beta"))});
    registry->save();
    registry->rebuild();
    registry->setHidden(true, QStringLiteral("custom-a"));
    // Deletes and stores in one call. If the id stayed in the hidden set, it would name a tone
    // that no longer exists.
    registry->deleteCustom(QStringLiteral("custom-a"));
    EXPECT_FALSE(registry->tone(QStringLiteral("custom-a")));
    EXPECT_TRUE(registry->hiddenBarToneIds().isEmpty());
    EXPECT_EQ(defaults().object(TonesRegistry::hiddenInBarKey).toStringList(), QStringList());
    EXPECT_EQ(ids(launch()->customs()), QStringList{QStringLiteral("custom-b")});
}

// One tone that cannot be read never costs the others, and its bytes stay
// stored through later saves.
TEST_F(TonesRegistryTest, AnUnreadableUsersToneLeavesTheOthersAndIsWrittenBack) {
    const RewriteTone alpha = customTone(QStringLiteral("custom-a"), QStringLiteral("Alpha"));
    const RewriteTone beta = customTone(QStringLiteral("custom-b"), QStringLiteral("Beta"));
    // Well-formed JSON that is still no tone, since it has no prompt. A parse error would spoil
    // the whole array instead, which a later test covers.
    const QString broken = QStringLiteral(R"({"id":"custom-z","name":"Zed","iconName":"star"})");
    // The broken entry sits in the middle, so reading has to go on past it to reach Beta. The
    // three-argument arg() replaces all places in one pass, leaving any percent sign in the
    // inserted JSON alone.
    defaults().setString(TonesRegistry::customsKey,
                         QStringLiteral("[%1,%2,%3]").arg(toneJson(alpha), broken, toneJson(beta)));
    SystemLogCapture log;
    auto registry = launch();
    EXPECT_EQ(registry->customs(), (QList<RewriteTone>{alpha, beta}));
    EXPECT_FALSE(log.messages(QStringLiteral("TonesRegistry")).isEmpty());

    registry->setHidden(true, QStringLiteral("email"));  // any save
    registry->deleteCustom(QStringLiteral("custom-a"));
    const QJsonArray stored = storedDocument(TonesRegistry::customsKey).array();
    // Stored were Alpha, broken, Beta. With Alpha deleted, Beta comes first and the broken entry
    // second: readable tones are written before the unreadable ones.
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(RewriteTone::fromJson(stored[0]), beta);
    EXPECT_EQ(stored[1].toObject(), QJsonDocument::fromJson(broken.toUtf8()).object());
    EXPECT_EQ(launch()->customs(), QList<RewriteTone>{beta});
}

TEST_F(TonesRegistryTest, AnUnreadableEditOfAShippedToneIsKeptUntilANewEditTakesItsPlace) {
    RewriteTone edited = *RewriteTone::builtIn(QStringLiteral("concise"), QLocale());
    edited.name = QStringLiteral("Short");
    const QString broken = QStringLiteral(R"({"id":"email","name":"Mail","isBuiltIn":"yes"})");
    defaults().setString(TonesRegistry::builtInOverridesKey,
                         QStringLiteral(R"({"concise":%1,"email":%2})").arg(toneJson(edited), broken));
    auto registry = launch();
    EXPECT_EQ(registry->tone(QStringLiteral("concise"))->name, QStringLiteral("Short"));
    // The name is the shipped "Email", not "Mail" from the broken entry: an edit is taken whole or
    // not at all.
    EXPECT_EQ(registry->tone(QStringLiteral("email"))->name, QStringLiteral("Email"));

    // Resetting another tone saves the whole object, and that save must carry the unreadable email
    // entry along.
    registry->resetOverride(QStringLiteral("concise"));
    QJsonObject stored = storedDocument(TonesRegistry::builtInOverridesKey).object();
    EXPECT_FALSE(stored.contains(QStringLiteral("concise")));
    EXPECT_EQ(stored.value(QStringLiteral("email")).toObject(), QJsonDocument::fromJson(broken.toUtf8()).object());

    // The user edits that tone anew: the new edit is stored, the old bytes
    // move aside instead of vanishing.
    RewriteTone mail = *registry->tone(QStringLiteral("email"));
    mail.name = QStringLiteral("Mail");
    registry->saveOverride(mail);
    stored = storedDocument(TonesRegistry::builtInOverridesKey).object();
    EXPECT_EQ(RewriteTone::fromJson(stored.value(QStringLiteral("email"))), mail);
    // The side key holds a list of JSON texts. An entry is wrapped with its id, as in
    // {"email":{...}}, so it stays clear which tone it belonged to.
    const QStringList kept = defaults().object(TonesRegistry::builtInOverridesKey + QStringLiteral(".unreadable")).toStringList();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(kept[0].toUtf8()).object(),
              QJsonObject({{QStringLiteral("email"), QJsonDocument::fromJson(broken.toUtf8()).object()}}));
}

TEST_F(TonesRegistryTest, AStoredValueThatCannotBeReadAtAllIsMovedAsideBeforeTheNextSave) {
    // The last field is the text expected in the side key: a stored string is kept as it is, other
    // values become compact JSON, so the number 12 turns into "12".
    const struct {
        QString key;
        QVariant stored;
        QString raw;
    } cases[] = {
        {TonesRegistry::customsKey, QStringLiteral("{\"not\":\"an array\"}"), QStringLiteral("{\"not\":\"an array\"}")},
        {TonesRegistry::customsKey, QStringLiteral("[{\"id\":"), QStringLiteral("[{\"id\":")},
        {TonesRegistry::builtInOverridesKey, QStringLiteral("[]"), QStringLiteral("[]")},
        {TonesRegistry::builtInOverridesKey, QVariant(12), QStringLiteral("12")},
        {TonesRegistry::hiddenInBarKey, QVariantList{QStringLiteral("email"), 3}, QStringLiteral("[\"email\",3]")},
        {TonesRegistry::hiddenInBarKey, QStringLiteral("email"), QStringLiteral("email")},
    };
    for (const auto& c : cases) {
        TestEnvironment::resetSettingsAndModelCache();
        defaults().setValue(c.key, c.stored);
        auto registry = launch();
        EXPECT_TRUE(registry->customs().isEmpty());
        EXPECT_TRUE(registry->builtInOverrides().isEmpty());
        // The list with "email" and 3 gives no hidden id at all: one wrong element discards the
        // list, unlike the user's tones, which are read one by one.
        EXPECT_TRUE(registry->hiddenBarToneIds().isEmpty());
        EXPECT_EQ(registry->tones(), RewriteTone::englishBuiltIns());
        // Loading alone writes nothing.
        EXPECT_EQ(defaults().object(c.key), c.stored) << c.key.toStdString();

        registry->setCustoms({customTone(QStringLiteral("custom-n"), QStringLiteral("New"))});
        registry->save();
        // The second save must not move anything aside again: the side key still holds exactly one
        // text afterwards.
        registry->save();
        EXPECT_EQ(defaults().object(c.key + QStringLiteral(".unreadable")).toStringList(), QStringList{c.raw})
            << c.key.toStdString();
        EXPECT_EQ(ids(launch()->customs()), QStringList{QStringLiteral("custom-n")});
    }
}
