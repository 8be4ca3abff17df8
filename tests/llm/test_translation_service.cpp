// On-device translation: the table of translation models and the languages
// of the translation settings, downloads from a model hub on 127.0.0.1 with
// verification, and the translation service over the generated Marian
// models of tests/platform/fixtures/make_marian_model.py (direct pairs,
// through English, the source language told from the text, the errors it
// keeps, the count of translations running).

#include "llm/translation_models.h"
#include "llm/translation_service.h"
#include "llm/translation_settings_manager.h"

#include "models/model_hub_downloader.h"
#include "platform/language_identifier.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QSet>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

using hubtest::Behaviour;
using hubtest::HubServer;

namespace {

// The macro must be a string literal set by the build, because it is joined to "/" at compile
// time; fixture("marian_en_fr") then names the folder marian_en_fr below it.
QString fixture(const QString& name) { return QStringLiteral(MURMELA_MARIAN_FIXTURES "/") + name; }

// The two codes make the repository name, so "en" and "fr" give "tests/opus-mt-en-fr". The
// revision has the form of a full commit hash, which the download test later expects to find
// written in the model folder. Tests that need a branch or another precision copy a model and
// change that one field.
TranslationModel testModel(const char* source, const char* target) {
    return {QString::fromLatin1(source), QString::fromLatin1(target),
            QStringLiteral("tests/opus-mt-%1-%2").arg(QLatin1String(source), QLatin1String(target)),
            QStringLiteral("0123456789abcdef0123456789abcdef01234567"), QString(), QString()};
}

// The files of a fixture folder, relative to it.
QStringList filesOf(const QString& folder) {
    QStringList names;
    // Hidden files are listed too, so a dot file left in a model folder takes part in the
    // comparisons instead of going unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(folder).relativeFilePath(it.next());
    // QDirIterator promises no order, and callers compare these lists with ==, so they have to be
    // sorted.
    names.sort();
    return names;
}

// A hub repository holding a fixture folder and what the hub's exports hold
// beside it (other precisions, a read-me), models as large (LFS) files.
void serve(HubServer& server, const QString& folder) {
    // Only names under onnx/ are served as large files; configuration and vocabulary files go out
    // as plain ones, so a download meets both kinds.
    for (const QString& name : filesOf(folder))
        server.addFile(name, readFileBytes(folder + QLatin1Char('/') + name), name.startsWith(QLatin1String("onnx/")));
    // These files are bait: their bytes are a mere pattern, and a download that took everything in
    // the repository would show them among its requests and in the model folder.
    server.addFile(QStringLiteral("onnx/decoder_model_merged_quantized.onnx"), hubtest::pattern(900, 3), true);
    server.addFile(QStringLiteral("onnx/decoder_model.onnx"), hubtest::pattern(700, 4), true);
    server.addFile(QStringLiteral("README.md"), QByteArray("# test model\n"), false);
}

// What a coroutine leaves for the test that waits on it. It is held by shared_ptr on both sides,
// so a coroutine that finishes after a wait has given up still writes to live memory.
struct Outcome {
    bool done = false;
    QString text;
    std::optional<TranslationError> error;
    std::optional<ModelHubDownloadError> downloadError;
    bool translatingAfter = false;
};

// Text and languages are taken by value so that they live in the coroutine's frame across
// suspensions; the service is only referenced and has to outlive the run. Only TranslationError is
// caught: after another exception `done` stays false and the waiting test reports a timeout.
QCoro::Task<void> translating(TranslationService& service, QString text, std::optional<QString> source, QString target,
                              std::shared_ptr<Outcome> out) {
    try {
        // The task is a named local so that the inner coroutine's result stays owned here until it
        // has been taken.
        QCoro::Task<QString> work = service.translate(std::move(text), std::move(source), std::move(target));
        QString translated = co_await work;
        out->text = translated;
    } catch (const TranslationError& error) {
        out->error = error;
    }
    // Read right after this translation ended, on success and on failure, so true means that
    // another one was still running at that moment.
    out->translatingAfter = service.isTranslating();
    // Set last, because the waiting test reads the other fields as soon as it sees this flag.
    out->done = true;
}

// The counterpart of translating() for downloads: the returned folder goes into `text`, a download
// error into `downloadError`, and `done` is again set last.
QCoro::Task<void> downloading(TranslationModels& models, TranslationModel model, std::shared_ptr<Outcome> out) {
    try {
        QCoro::Task<QString> work = models.downloadModel(std::move(model));
        QString folder = co_await work;
        out->text = folder;
    } catch (const ModelHubDownloadError& error) {
        out->downloadError = error;
    }
    out->done = true;
}

class TranslationTest : public ::testing::Test {
protected:
    // GoogleTest calls this after the members below have been constructed, so `models` and
    // `service` already exist when settings and model cache are reset.
    void SetUp() override { TestEnvironment::resetSettingsAndModelCache(); }

    // Serves the fixture folder on a fresh loopback hub and downloads it as `model`.
    std::shared_ptr<Outcome> download(const TranslationModel& model, const QString& fixtureName,
                                      const std::function<void(HubServer&)>& adjust = {}) {
        // The hub lives only as long as this call. The base URL setting still names it afterwards,
        // so a later download has to set its own.
        HubServer server;
        EXPECT_TRUE(server.listening());
        serve(server, fixture(fixtureName));
        // Runs once the files are registered and before the download starts, so that a test can
        // spoil the answer for a file that is already there.
        if (adjust) adjust(server);
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        auto out = std::make_shared<Outcome>();
        // The outer task is kept in the fixture rather than in this call, so it is still owned if
        // the wait below runs out.
        tasks.push_back(std::make_unique<QCoro::Task<void>>(downloading(models, model, out)));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        // Copied out because the server is destroyed on return and tests look at the requests
        // afterwards.
        requests = server.requests();
        return out;
    }

    // The ASSERT macros return from this function only, not from the test that called it: a failed
    // install marks the test as failed, but its remaining lines still run.
    void install(const TranslationModel& model, const QString& fixtureName) {
        const auto out = download(model, fixtureName);
        // The streamed message is evaluated only when the check fails, so the empty optional is
        // not dereferenced after a good download. Many checks below rely on the same behaviour.
        ASSERT_FALSE(out->downloadError) << out->downloadError->message().toStdString();
        ASSERT_TRUE(models.isInstalled(model));
    }

    // Does not wait. A QCoro task runs at once up to its first suspension, so the service has
    // already been called when this returns, while the outcome may still be empty. Use it to
    // overlap translations.
    std::shared_ptr<Outcome> start(const QString& text, std::optional<QString> source, const QString& target) {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(translating(service, text, std::move(source), target, out)));
        return out;
    }
    // Starts a translation and spins until it is done. On a timeout the check fails but the
    // outcome is still returned, with `done` false and its other fields at their defaults.
    std::shared_ptr<Outcome> translate(const QString& text, std::optional<QString> source, const QString& target) {
        auto out = start(text, std::move(source), target);
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    }

    // There is deliberately no pair between French and German here, so that direction has to take
    // two steps, fr to en and then en to de.
    const TranslationModel enFr = testModel("en", "fr");
    const TranslationModel frEn = testModel("fr", "en");
    const TranslationModel enDe = testModel("en", "de");
    // Order matters from here on: the list copies the three models above, and the service is built
    // on `models`, so each must be declared after what it uses.
    TranslationModels models{{enFr, frEn, enDe}};
    TranslationService service{models, LanguageIdentifier::shared()};
    // The requests of the latest download() only; each call replaces them.
    QList<hubtest::SeenRequest> requests;
    SystemLogCapture log;
    // Declared last and therefore destroyed first, before the service and the models that the
    // coroutines refer to.
    std::vector<std::unique_ptr<QCoro::Task<void>>> tasks;
};

}  // namespace

TEST(TranslationModelTable, EveryPairIsBetweenTranslationLanguagesOnce) {
    QSet<QString> languages;
    for (const auto& [code, name] : TranslationSettingsManager::languages()) languages.insert(code);
    QSet<QString> pairs;
    for (const TranslationModel& model : TranslationModels::supportedModels()) {
        SCOPED_TRACE(model.repository.toStdString());
        EXPECT_TRUE(languages.contains(model.source));
        EXPECT_TRUE(languages.contains(model.target));
        EXPECT_NE(model.source, model.target);
        // The separator keeps the direction in the key: "en>fr" and "fr>en" are two pairs, while a
        // second row for "en>fr" would fail here.
        EXPECT_FALSE(pairs.contains(model.source + QLatin1Char('>') + model.target));
        pairs.insert(model.source + QLatin1Char('>') + model.target);
        EXPECT_TRUE(model.repository.startsWith(QLatin1String("Xenova/opus-mt-")));
        EXPECT_FALSE(model.revision.isEmpty());
        const HubModelExport hub = model.hubExport();
        // The shipped rows ask for the quantized pair, unlike the test models, which use the files
        // without that suffix. The comparison covers the order too, encoder before decoder.
        EXPECT_EQ(hub.modelFiles, (QStringList{QStringLiteral("onnx/encoder_model_quantized.onnx"),
                                               QStringLiteral("onnx/decoder_model_merged_quantized.onnx")}));
    }
    // Every language the table reaches from English it also reaches from French, through English.
    TranslationModels table;
    EXPECT_EQ(table.modelsFor(QStringLiteral("fr"), QStringLiteral("de")).size(), 1);  // the direct pair
    EXPECT_EQ(table.modelsFor(QStringLiteral("fr"), QStringLiteral("ru")).size(), 2);  // through English
    // The same language on both sides needs no model, so the list is empty rather than a detour
    // such as fr to en to fr.
    EXPECT_TRUE(table.modelsFor(QStringLiteral("fr"), QStringLiteral("fr")).isEmpty());
}

TEST(TranslationModelTable, LanguageCodesForTranslation) {
    // Case and separator do not matter and a region is dropped, so "en_GB" gives "en". Chinese
    // keeps its script instead: a bare "zh" and "zh-CN" become "zh-Hans", "zh_TW" becomes
    // "zh-Hant". Codes that are no language give nothing: "auto", an empty string, a whole word, a
    // single letter, or an empty part as in "en--US".
    const std::vector<std::pair<QString, std::optional<QString>>> table{
        {QStringLiteral("en"), QStringLiteral("en")},           {QStringLiteral("en-US"), QStringLiteral("en")},
        {QStringLiteral("en_GB"), QStringLiteral("en")},        {QStringLiteral("FR"), QStringLiteral("fr")},
        {QStringLiteral("pt-BR"), QStringLiteral("pt")},        {QStringLiteral("zh"), QStringLiteral("zh-Hans")},
        {QStringLiteral("zh-Hans"), QStringLiteral("zh-Hans")}, {QStringLiteral("zh-CN"), QStringLiteral("zh-Hans")},
        {QStringLiteral("zh-Hant"), QStringLiteral("zh-Hant")}, {QStringLiteral("zh_TW"), QStringLiteral("zh-Hant")},
        {QStringLiteral("zh-Hant-HK"), QStringLiteral("zh-Hant")}, {QStringLiteral("no"), QStringLiteral("nb")},
        {QStringLiteral("auto"), std::nullopt},                 {QString(), std::nullopt},
        {QStringLiteral("English"), std::nullopt},              {QStringLiteral("e"), std::nullopt},
        {QStringLiteral("en--US"), std::nullopt},
    };
    for (const auto& [code, expected] : table) EXPECT_EQ(TranslationModels::translationLanguage(code), expected) << code.toStdString();
}

TEST(TranslationSettings, NamesLanguagesByTheTableThenTheLocale) {
    // The default locale is global to the process and decides the fallback names, so it is fixed
    // before they are compared.
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    // The lookup is case-sensitive: "zh-Hans" finds the table's own name, while "zh-hans" misses
    // it and gets the English locale name.
    const std::vector<std::pair<QString, QString>> table{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("zh-Hans"), QStringLiteral("简体中文")},
        {QStringLiteral("nb"), QStringLiteral("Norsk Bokmål")},
        {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia")},
        // Not in the table: the locale's name.
        {QStringLiteral("zh-hans"), QStringLiteral("Chinese (Simplified)")},
        {QStringLiteral("FR"), QStringLiteral("French")},
        {QStringLiteral("sw"), QStringLiteral("Swahili")},
        // No name: the code itself.
        {QString(), QString()},
        {QStringLiteral("qq"), QStringLiteral("qq")},
    };
    for (const auto& [code, name] : table) EXPECT_EQ(TranslationSettingsManager::displayName(code), name) << code.toStdString();
    QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
    // The same code now gets a French name because it comes from the locale, whereas "de" below
    // keeps the table's name whatever the locale is.
    EXPECT_EQ(TranslationSettingsManager::displayName(QStringLiteral("sw")), QStringLiteral("swahili"));
    EXPECT_EQ(TranslationSettingsManager::displayName(QStringLiteral("de")), QStringLiteral("Deutsch"));
    // Leaves later tests in this process without the French locale. The checks above are EXPECT,
    // not ASSERT, so that this line is reached even when one of them fails.
    QLocale::setDefault(QLocale::c());
    // Adding or removing a language means changing this number as well.
    EXPECT_EQ(TranslationSettingsManager::languages().size(), 31);
}

TEST_F(TranslationTest, TheNaturalTranslationFlagIsAUserDefault) {
    TranslationSettingsManager settings;
    int changes = 0;
    QObject::connect(&settings, &TranslationSettingsManager::autoNaturalizeTranslationChanged, [&] { ++changes; });
    EXPECT_FALSE(settings.autoNaturalizeTranslation());
    settings.setAutoNaturalizeTranslation(true);
    // Read by its literal key, so renaming the key, which would lose the value users have stored,
    // fails here.
    EXPECT_TRUE(UserDefaults::standard().boolForKey(QStringLiteral("autoNaturalizeTranslation")));
    EXPECT_TRUE(settings.autoNaturalizeTranslation());
    // Setting the value it already has must not signal again, hence one change after two calls.
    settings.setAutoNaturalizeTranslation(true);
    EXPECT_EQ(changes, 1);
}

TEST(TranslationConfiguration, RequestsAreEqualByIdAlone) {
    using Configuration = TranslationService::TranslationConfiguration;
    // Each make() gives a new id, so the same text requested twice counts as two requests.
    const Configuration first = Configuration::make(QStringLiteral("Hello"), QStringLiteral("fr"));
    const Configuration again = Configuration::make(QStringLiteral("Hello"), QStringLiteral("fr"));
    EXPECT_NE(first, again);
    // The copy keeps the id, so it stays equal to the first even with another text and target.
    Configuration edited = first;
    edited.text = QStringLiteral("Something else");
    edited.targetLanguage = QStringLiteral("de");
    EXPECT_EQ(edited, first);
}

TEST_F(TranslationTest, DownloadsAndVerifiesExactlyTheModelsFiles) {
    const auto out = download(enFr, QStringLiteral("marian_en_fr"));
    ASSERT_FALSE(out->downloadError) << out->downloadError->message().toStdString();
    const QString folder = TranslationModels::modelFolder(enFr);
    EXPECT_EQ(out->text, folder);
    EXPECT_TRUE(folder.endsWith(QLatin1String("/.cache/murmela/translation/tests/opus-mt-en-fr")));
    QStringList expected = filesOf(fixture(QStringLiteral("marian_en_fr")));
    QStringList present = filesOf(folder);
    // The marker and the revision file are written by the downloader and are not in the fixture,
    // so both are taken out before the lists are compared.
    present.removeAll(ModelHubDownloader::completionMarkerName);
    // The commit the download was taken at is kept beside the marker.
    EXPECT_TRUE(present.removeOne(ModelHubDownloader::revisionFileName));
    EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + ModelHubDownloader::revisionFileName).trimmed(), enFr.revision.toLatin1());
    EXPECT_EQ(present, expected);
    for (const QString& name : expected)
        EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + name), readFileBytes(fixture(QStringLiteral("marian_en_fr/") + name)))
            << name.toStdString();
    QStringList fetched;
    for (const hubtest::SeenRequest& r : requests)
        if (!r.path.startsWith(QLatin1String("/api/"))) fetched << r.path.section(QLatin1Char('/'), 5);
    fetched.sort();
    // Duplicates would remain in the sorted list, so this also proves that each file was requested
    // once and the bait files not at all.
    EXPECT_EQ(fetched, expected);
    EXPECT_TRUE(models.isInstalled(enFr));
    EXPECT_FALSE(models.isInstalled(frEn));
}

TEST_F(TranslationTest, AFaultyDownloadLeavesNothingInstalled) {
    struct Case {
        const char* name;
        std::function<void(HubServer&)> adjust;
        DownloadFailure failure;
        QString says;
    };
    // One large file and one plain file, since both kinds have to be verified.
    const std::vector<Case> table{
        {"corrupt decoder",
         [](HubServer& s) { s.setBehaviour(QStringLiteral("onnx/decoder_model_merged.onnx"), Behaviour(Behaviour::Mode::corrupt)); },
         DownloadFailure::hashMismatch, QStringLiteral("onnx/decoder_model_merged.onnx")},
        {"corrupt vocabulary",
         [](HubServer& s) { s.setBehaviour(QStringLiteral("vocab.json"), Behaviour(Behaviour::Mode::corrupt)); },
         DownloadFailure::hashMismatch, QStringLiteral("vocab.json")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // What the last case fetched would be resumed.
        TestEnvironment::resetSettingsAndModelCache();
        const auto out = download(enFr, QStringLiteral("marian_en_fr"), c.adjust);
        ASSERT_TRUE(out->downloadError);
        EXPECT_EQ(out->downloadError->failure(), c.failure);
        EXPECT_TRUE(out->downloadError->message().contains(c.says)) << out->downloadError->message().toStdString();
        EXPECT_FALSE(models.isInstalled(enFr));
        // The folder itself must be absent, not merely lack its marker.
        EXPECT_FALSE(QFileInfo::exists(TranslationModels::modelFolder(enFr)));
        // To the service a refused download is the same as none: it reports the pair as
        // unsupported instead of trying to load something.
        const auto translated = translate(QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("fr"));
        ASSERT_TRUE(translated->error);
        EXPECT_EQ(translated->error->kind(), TranslationError::Kind::unsupportedLanguagePair);
    }
}

TEST_F(TranslationTest, ADownloadOfABranchKeepsTheCommitItFirstNamed) {
    TranslationModel model = enFr;
    model.revision = QStringLiteral("main");
    // The hub is created here rather than by download(), because the same one has to survive three
    // fetches and count the requests of all of them.
    HubServer server;
    ASSERT_TRUE(server.listening());
    serve(server, fixture(QStringLiteral("marian_en_fr")));
    server.setCommit(hubtest::kCommit);
    const QString cut = QStringLiteral("onnx/decoder_model_merged.onnx");
    // The first transfer of the decoder stops after 5000 bytes; the resumed request checked at the
    // end starts at exactly that offset.
    server.setBehaviour(cut, Behaviour(Behaviour::Mode::truncate, 5000, 0, QString(), 1));
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
    const auto fetch = [&] {
        auto out = std::make_shared<Outcome>();
        tasks.push_back(std::make_unique<QCoro::Task<void>>(downloading(models, model, out)));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000));
        return out;
    };
    const QString folder = TranslationModels::modelFolder(model);

    const auto first = fetch();
    ASSERT_TRUE(first->downloadError);
    EXPECT_EQ(first->downloadError->failure(), DownloadFailure::networkError);
    // The commit has to be on disk already after the failed attempt, or the resume could not know
    // which one the partial file belongs to.
    EXPECT_EQ(ModelHubDownloader::keptRevision(folder, model.repository), hubtest::kCommit);

    // "main" moves on; the resume, and a download after it, keep the first commit.
    server.setCommit(hubtest::kLaterCommit);
    const auto second = fetch();
    ASSERT_FALSE(second->downloadError) << second->downloadError->message().toStdString();
    EXPECT_TRUE(models.isInstalled(model));
    EXPECT_TRUE(ModelHubDownloader::isComplete(folder, model.repository, hubtest::kCommit));
    EXPECT_EQ(readFileBytes(folder + QLatin1Char('/') + ModelHubDownloader::revisionFileName).trimmed(),
              hubtest::kCommit.toLatin1());
    // Counted before the third download, so that the comparison below shows that a complete model
    // fetches no file again.
    const int fetched = server.countRequests(QStringLiteral("/") + model.repository + QStringLiteral("/resolve/"));
    const auto third = fetch();
    ASSERT_FALSE(third->downloadError) << third->downloadError->message().toStdString();
    EXPECT_EQ(third->text, folder);

    // One lookup for three downloads: "main" is resolved the first time and the kept commit is
    // used from then on. A second lookup would return the later commit and mix files of two
    // versions.
    EXPECT_EQ(server.revisionLookups(), 1);
    EXPECT_EQ(server.countRequests(QStringLiteral("/") + model.repository + QStringLiteral("/resolve/")), fetched);
    QList<QByteArray> ranges;
    for (const hubtest::SeenRequest& r : server.requests()) {
        if (r.path.contains(QLatin1String("/resolve/"))) {
            // File requests have to name the resolved commit and never "main", which could change
            // between two files.
            EXPECT_TRUE(r.path.contains(QStringLiteral("/resolve/") + hubtest::kCommit + QLatin1Char('/'))) << r.path.toStdString();
        }
        if (r.path.endsWith(cut)) ranges << r.range;
    }
    // The first request has no range and is cut; the second asks for the rest from byte 5000. A
    // third entry would mean the file was fetched again.
    EXPECT_EQ(ranges, (QList<QByteArray>{QByteArray(), QByteArray("bytes=5000-")}));
}

TEST_F(TranslationTest, AListingWithoutARequiredFileIsRefusedNamingIt) {
    TranslationModel model = enFr;
    // The suffix goes between the base name and the extension, so the files looked for are
    // "onnx/encoder_model_fp16.onnx" and "onnx/decoder_model_merged_fp16.onnx".
    model.suffix = QStringLiteral("_fp16");  // the repository has no such pair
    const auto out = download(model, QStringLiteral("marian_en_fr"));
    ASSERT_TRUE(out->downloadError);
    EXPECT_EQ(out->downloadError->failure(), DownloadFailure::notFound);
    // Both missing files appear in a single message, so the download does not stop at the first
    // one.
    EXPECT_TRUE(out->downloadError->message().contains(
        QLatin1String("onnx/encoder_model_fp16.onnx, onnx/decoder_model_merged_fp16.onnx")))
        << out->downloadError->message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(TranslationModels::modelFolder(model)));
}

TEST_F(TranslationTest, TranslatesThroughTheInstalledModels) {
    install(enFr, QStringLiteral("marian_en_fr"));
    install(frEn, QStringLiteral("marian_fr_en"));
    install(enDe, QStringLiteral("marian_en_de"));
    struct Case {
        QString text;
        std::optional<QString> source;
        QString target;
        QString translation;
    };
    // The rows with "en-US" and "fr-FR" show that regions are dropped before a model is chosen,
    // and that line breaks survive. In the German rows "Bonjour le monde." first becomes "Hello
    // world." and then "Hallo Welt.".
    const std::vector<Case> table{
        {QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("fr"), QStringLiteral("Bonjour le monde.")},
        {QStringLiteral("Hello world.\nThank you very much."), QStringLiteral("en-US"), QStringLiteral("fr-FR"),
         QStringLiteral("Bonjour le monde.\nMerci beaucoup !")},
        {QStringLiteral("Merci beaucoup !"), QStringLiteral("fr"), QStringLiteral("en"), QStringLiteral("Thank you very much.")},
        // No French-to-German model: through English.
        {QStringLiteral("Bonjour le monde."), QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("Hallo Welt.")},
        {QStringLiteral("Merci beaucoup !"), QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("Vielen Dank.")},
        // Already in the target language, or nothing to translate: as it is.
        {QStringLiteral("Bonjour le monde."), QStringLiteral("fr"), QStringLiteral("fr"), QStringLiteral("Bonjour le monde.")},
        {QStringLiteral("  \n"), std::nullopt, QStringLiteral("fr"), QStringLiteral("  \n")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text.toStdString() + " -> " + c.target.toStdString());
        const auto out = translate(c.text, c.source, c.target);
        EXPECT_FALSE(out->error) << out->error->message().toStdString();
        EXPECT_EQ(out->text, c.translation);
    }
    EXPECT_FALSE(service.lastError());
    // The result alone would not show which route was taken, so the log is checked for the step
    // through English.
    EXPECT_TRUE(log.contains(QStringLiteral("Translating from fr into de through English")));
}

TEST_F(TranslationTest, TheSourceLanguageIsToldFromTheText) {
    install(enFr, QStringLiteral("marian_en_fr"));
    install(frEn, QStringLiteral("marian_fr_en"));
    const QString english = QStringLiteral("Hello world. The meeting starts at nine. Thank you very much.");
    const QString french = QStringLiteral("Bonjour le monde. Merci beaucoup !");
    // Checks the identifier by itself first, so that a wrong guess fails here and is not mistaken
    // for a fault in the service.
    ASSERT_EQ(LanguageIdentifier::shared()->identify(english).dominantLanguage, QStringLiteral("en"));
    ASSERT_EQ(LanguageIdentifier::shared()->identify(french).dominantLanguage, QStringLiteral("fr"));
    // No source, "auto" and an empty string all have to lead to identification from the text.
    for (const std::optional<QString>& source : {std::optional<QString>(), std::optional<QString>(QStringLiteral("auto")),
                                                 std::optional<QString>(QString())}) {
        const auto toFrench = translate(english, source, QStringLiteral("fr"));
        EXPECT_EQ(toFrench->text, QStringLiteral("Bonjour le monde. La réunion commence à neuf heures. Merci beaucoup !"));
        const auto toEnglish = translate(french, source, QStringLiteral("en"));
        EXPECT_EQ(toEnglish->text, QStringLiteral("Hello world. Thank you very much."));
    }
    // French to French: nothing to do, although only English models would serve the text's pieces.
    EXPECT_EQ(translate(french, std::nullopt, QStringLiteral("fr"))->text, french);

    // Digits and punctuation give the identifier no language to find. The error is thrown before
    // the outcome's text is assigned, so that text stays empty.
    const auto unknown = translate(QStringLiteral("42 !"), std::nullopt, QStringLiteral("fr"));
    ASSERT_TRUE(unknown->error);
    EXPECT_EQ(unknown->error->kind(), TranslationError::Kind::sourceLanguageUnknown);
    EXPECT_EQ(unknown->text, QString());
}

TEST_F(TranslationTest, AFailedTranslationIsKeptAsTheLastError) {
    install(enFr, QStringLiteral("marian_en_fr"));
    struct Case {
        QString text;
        std::optional<QString> source;
        QString target;
        TranslationError::Kind kind;
        QString says;
    };
    // Only the English-to-French model is installed. A known route names every repository it
    // lacks, two of them for fr to de, while "da" is in no test model and gets a message of its
    // own with the same kind. The last row reaches the model, which has no output for that
    // sentence.
    const std::vector<Case> table{
        {QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("de"), TranslationError::Kind::unsupportedLanguagePair,
         QStringLiteral("the translation from en into de needs tests/opus-mt-en-de in the model cache")},
        {QStringLiteral("Bonjour le monde."), QStringLiteral("fr"), QStringLiteral("de"), TranslationError::Kind::unsupportedLanguagePair,
         QStringLiteral("the translation from fr into de needs tests/opus-mt-fr-en and tests/opus-mt-en-de in the model cache")},
        {QStringLiteral("Hej verden."), QStringLiteral("da"), QStringLiteral("fr"), TranslationError::Kind::unsupportedLanguagePair,
         QStringLiteral("no translation model is known from da into fr")},
        {QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("auto"), TranslationError::Kind::invalidTargetLanguage,
         QStringLiteral("\"auto\" is no language to translate into")},
        {QStringLiteral("Something else entirely."), QStringLiteral("en"), QStringLiteral("fr"), TranslationError::Kind::translationFailed,
         QStringLiteral("gave no translation of \"Something else entirely.\"")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.says.toStdString());
        const auto out = translate(c.text, c.source, c.target);
        ASSERT_TRUE(out->error);
        EXPECT_EQ(out->error->kind(), c.kind);
        EXPECT_TRUE(out->error->message().contains(c.says)) << out->error->message().toStdString();
        // The service keeps the error it threw, so the caller's message and the stored one have to
        // match, and the log carries it too.
        ASSERT_TRUE(service.lastError());
        EXPECT_EQ(service.lastError()->message(), out->error->message());
        EXPECT_TRUE(log.contains(QStringLiteral("Translation failed: ") + out->error->message()));
        EXPECT_FALSE(service.isTranslating());
    }
    // A later success leaves the last error as it was.
    const QString last = service.lastError()->message();
    EXPECT_EQ(translate(QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("fr"))->text,
              QStringLiteral("Bonjour le monde."));
    ASSERT_TRUE(service.lastError());
    EXPECT_EQ(service.lastError()->message(), last);
}

TEST_F(TranslationTest, AnInstalledModelThatFailsToLoadIsAClearError) {
    install(enFr, QStringLiteral("marian_en_fr"));
    // Same size, other bytes: the folder still looks complete.
    const QString decoder = TranslationModels::modelFolder(enFr) + QStringLiteral("/onnx/decoder_model_merged.onnx");
    // Taken before the file is overwritten, because the replacement must have the same length.
    const qint64 size = QFileInfo(decoder).size();
    ASSERT_TRUE(writeFileBytes(decoder, hubtest::pattern(int(size), 9)));
    // Confirms that the installed check does not read the contents again, so the damage only comes
    // to light on loading.
    ASSERT_TRUE(models.isInstalled(enFr));
    const auto out = translate(QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("fr"));
    ASSERT_TRUE(out->error);
    // The pair counts as installed, so the failure is a failed translation and not an unsupported
    // pair.
    EXPECT_EQ(out->error->kind(), TranslationError::Kind::translationFailed);
    EXPECT_TRUE(out->error->message().contains(QLatin1String("the Marian decoder model ") + decoder + QLatin1String(" cannot be loaded")))
        << out->error->message().toStdString();
}

TEST_F(TranslationTest, IsTranslatingWhileAnyTranslationRuns) {
    install(enFr, QStringLiteral("marian_en_fr"));
    QList<bool> seen;
    // Records the state at every signal, so a signal without a real change would show up as a
    // repeated value.
    QObject::connect(&service, &TranslationService::isTranslatingChanged, [&] { seen << service.isTranslating(); });
    const auto first = start(QStringLiteral("Hello world."), QStringLiteral("en"), QStringLiteral("fr"));
    // This sentence makes the fixture model fail, which shows that a failed translation gives up
    // its place in the count just as a good one does.
    const auto second = start(QStringLiteral("Something else entirely."), QStringLiteral("en"), QStringLiteral("fr"));
    // Checked without waiting: both calls have already entered the service, because their tasks
    // run at once up to the first suspension.
    EXPECT_TRUE(service.isTranslating());
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }, 30000));
    EXPECT_EQ(first->text, QStringLiteral("Bonjour le monde."));
    // The first ended while the second still ran (and failed).
    EXPECT_TRUE(first->translatingAfter);
    EXPECT_TRUE(second->error);
    EXPECT_FALSE(second->translatingAfter);
    EXPECT_FALSE(service.isTranslating());
    // Two translations but only two signals: the count going from 0 to 1 and from 1 to 0 is
    // announced, the steps from 1 to 2 and back are not.
    EXPECT_EQ(seen, (QList<bool>{true, false}));
}
