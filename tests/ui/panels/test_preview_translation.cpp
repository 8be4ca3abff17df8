// The preview's translation: each request translated once through the
// translation service over the generated Marian models of
// tests/platform/fixtures/make_marian_model.py, line by line; a newer
// request replacing one under way; a configuration left over from an earlier
// preview never run; a pair's missing model downloaded from a model hub on
// 127.0.0.1 once the user agrees, with progress; declined, failed, stopped
// or unserved pairs leaving the text as it was; and the printed lines.

#include "ui/panels/preview_translation.h"

#include "controller/app_view_model.h"
#include "support/fake_environment.h"
#include "ui/menubar/menu_bar_view.h"

#include "core/console.h"
#include "core/l10n.h"
#include "models/model_hub_downloader.h"
#include "platform/language_identifier.h"
#include "platform/user_defaults.h"
#include "support/hub_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using hubtest::Behaviour;
using hubtest::HubServer;
using Configuration = TranslationService::TranslationConfiguration;
using Phase = TranslationModifier::Phase;

namespace {

// The macro must expand to a string literal, since it is joined with "/" at compile time:
// fixture("marian_en_fr") gives that folder's path below it.
QString fixture(const QString& name) { return QStringLiteral(MURMELA_MARIAN_FIXTURES "/") + name; }

// For "en" and "fr" the third field becomes tests/opus-mt-en-fr, the name the console lines
// expected in the download tests contain. A change to the pattern has to be carried over to those
// lines.
TranslationModel testModel(const char* source, const char* target) {
    return {QString::fromLatin1(source), QString::fromLatin1(target),
            QStringLiteral("tests/opus-mt-%1-%2").arg(QLatin1String(source), QLatin1String(target)),
            QStringLiteral("0123456789abcdef0123456789abcdef01234567"), QString(), QString()};
}

// A hub holding one fixture folder as its repository, models as large files.
void serve(HubServer& server, const QString& folder) {
    // The walk goes into subfolders and registers each file by its path relative to the folder,
    // with forward slashes, so a model file is known to the hub as onnx/encoder_model.onnx. The
    // damaged-file case further down names its file in just that form.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QDir(folder).relativeFilePath(it.next());
        server.addFile(name, readFileBytes(folder + QLatin1Char('/') + name), name.startsWith(QLatin1String("onnx/")));
    }
}

// No file of the model is left: neither its folder nor its staged parts.
bool leavesNothingOnDisk(const TranslationModel& model) {
    // The staging folder lies beside the model's folder, under their common parent, and holds a
    // subfolder of the same name. Both paths are looked up anew on each call, so the answer is
    // about the disk at that moment.
    const QFileInfo folder(TranslationModels::modelFolder(model));
    const QString staged =
        folder.path() + QLatin1Char('/') + ModelHubDownloader::stagingFolderName + QLatin1Char('/') + folder.fileName();
    return !folder.exists() && !QFileInfo::exists(staged);
}

// One answer of the modifier, with the request it answers: the request's id tells a test which of
// several requests got through.
struct Result {
    QString text;
    Configuration request;
};

// A test first installs the models it wants present, then calls make(), then publishes requests
// and waits with finished(). Answers gather in results and printed lines in console; neither is
// emptied by a new request, so a test that asks more than once clears them itself where it counts
// or compares.
class PreviewTranslationTest : public ::testing::Test {
protected:
    // The tests that expect the question about a download need a model cache without the pair, and
    // the failure texts are compared in English, so both are put in place before each test.
    void SetUp() override {
        TestEnvironment::resetSettingsAndModelCache();
        L10n::setLanguage(QStringLiteral("en"));
        // The failure lines of a model quote the text: printed with the debug switch only.
        previousSwitch = Console::setDebugSwitch([] { return true; });
    }
    // The modifier has to go first. Its callback writes to results, which is declared after it and
    // would therefore be destroyed before it if this were left to the order of the members.
    void TearDown() override {
        modifier.reset();
        Console::setDebugSwitch(previousSwitch);
    }

    // Downloads `model` from a fresh loopback hub serving `fixtureName`.
    void install(const TranslationModel& model, const QString& fixtureName) {
        // The hub lives only as long as this call, while the base URL setting keeps pointing at
        // it. A test that downloads afterwards starts its own hub and sets the key again.
        HubServer server;
        ASSERT_TRUE(server.listening());
        serve(server, fixture(fixtureName));
        UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, server.base());
        bool done = false;
        std::optional<QString> failure;
        // The captures live in the closure, not in the coroutine, so the closure is kept in a
        // variable that outlasts the task instead of being called on the spot.
        auto run = [&]() -> QCoro::Task<void> {
            try {
                QCoro::Task<QString> download = models.downloadModel(model);
                co_await download;
            } catch (const ModelHubDownloadError& error) {
                // The error is caught inside the coroutine and its message carried out, so the
                // check after the wait can print why the download failed.
                failure = error.message();
            }
            // Reached after success and after a ModelHubDownloadError alike, so a failed download
            // ends the wait at once instead of using up the 30 seconds.
            done = true;
        };
        QCoro::Task<void> task = run();
        ASSERT_TRUE(waitUntil([&] { return done; }, 30000));
        ASSERT_FALSE(failure) << failure->toStdString();
        ASSERT_TRUE(models.isInstalled(model));
    }

    // `initial` is the configuration the modifier finds when it is created, none by default. The
    // callback appends each answer instead of keeping the last, so a request answered twice shows
    // as two results.
    void make(std::optional<Configuration> initial = std::nullopt) {
        modifier = std::make_unique<TranslationModifier>(
            initial, [this](const QString& text, const Configuration& request) { results.push_back({text, request}); },
            TranslationModifier::Services{&service, &models, LanguageIdentifier::shared()});
    }

    // Publishes a new request, as the controller does.
    Configuration request(const QString& text, const QString& target) {
        // The configuration is returned so that a test can compare its id with that of the result.
        // Several tests read the phase directly after this call, without running the event loop,
        // and so rely on setConfiguration() having decided by then whether a model is missing or
        // the request cannot be served.
        const Configuration configuration = Configuration::make(text, target);
        modifier->setConfiguration(configuration);
        return configuration;
    }
    // The controller's answer to a result: the request is over.
    void settle() { modifier->setConfiguration(std::nullopt); }

    // A failure ends the wait too and also gives true, so callers go on to check results or the
    // phase. The count is of all results since the last clear: with an old one left in the list,
    // the wait would be over before the new request is answered.
    bool finished(size_t count = 1) {
        return waitUntil([&] { return results.size() >= count || modifier->phase() == Phase::failed; }, 30000);
    }

    // No pair leads from French into German directly, so that request needs frEn and enDe
    // together, with English between them.
    const TranslationModel enFr = testModel("en", "fr");
    const TranslationModel frEn = testModel("fr", "en");
    const TranslationModel enDe = testModel("en", "de");
    // The service is built on models, and the modifier gets pointers to both, so the three are
    // declared in this order: members are destroyed in reverse, the users before what they use.
    TranslationModels models{{enFr, frEn, enDe}};
    TranslationService service{models, LanguageIdentifier::shared()};
    std::unique_ptr<TranslationModifier> modifier;
    std::vector<Result> results;
    ConsoleCapture console;
    Console::Switch previousSwitch;
};

}  // namespace

TEST_F(PreviewTranslationTest, TranslatesEachRequestOnceLineByLine) {
    install(enFr, QStringLiteral("marian_en_fr"));
    make();
    struct Case {
        const char* name;
        QString text;
        QString translated;
    };
    // The first and last rows show the two treatments of blanks. A text of one line keeps its two
    // trailing spaces. With line feeds, "  Hello world.\t\n   \nThank you very much. " is cut into
    // three lines, trimmed to "Hello world.", "" and "Thank you very much.", and joined again with
    // both line feeds in place.
    const std::vector<Case> table{
        {"one line goes whole, its blanks included", QStringLiteral("Hello world. Thank you very much.  "),
         QStringLiteral("Bonjour le monde. Merci beaucoup !  ")},
        {"an empty middle line stays empty", QStringLiteral("Hello world.\n\nThank you very much."),
         QStringLiteral("Bonjour le monde.\n\nMerci beaucoup !")},
        {"a final line feed keeps its empty line", QStringLiteral("Hello world. Thank you very much.\n"),
         QStringLiteral("Bonjour le monde. Merci beaucoup !\n")},
        {"lines lose their spaces and tabs, a blank line comes back empty",
         QStringLiteral("  Hello world.\t\n   \nThank you very much. "), QStringLiteral("Bonjour le monde.\n\nMerci beaucoup !")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that finished() waits for this row's answer and the exact list
        // of lines below holds nothing of the row before.
        results.clear();
        console.clear();
        const Configuration asked = request(c.text, QStringLiteral("fr"));
        ASSERT_TRUE(finished());
        ASSERT_EQ(results.size(), 1u) << (modifier->failure() ? modifier->failure()->toStdString() : std::string());
        EXPECT_EQ(results[0].text, c.translated);
        EXPECT_EQ(results[0].request.id, asked.id);
        EXPECT_EQ(modifier->phase(), Phase::idle);
        // A success ends the request: the next one makes its session anew.
        settle();
        // The whole list is compared, not just its start: a translation that succeeds prints these
        // two lines and no more.
        EXPECT_EQ(console.lines(), (QStringList{QStringLiteral("[TRANSLATION] sessionConfig created — target=fr"),
                                                QStringLiteral("[TRANSLATION] task fired — config=set")}));
    }
    // Time for a late second answer to come in. The list was cleared at the start of the last row,
    // so one result is what that row alone should leave.
    spinEventLoop(100);
    EXPECT_EQ(results.size(), 1u) << "each request is translated once";
}

TEST_F(PreviewTranslationTest, AFailureAppliesNothingAndAskingAgainRunsTheSessionAgain) {
    install(enFr, QStringLiteral("marian_en_fr"));
    // Needed only by the last step, which changes the language to German.
    install(enDe, QStringLiteral("marian_en_de"));
    make();
    // The model has no translation of the second line: the first line's is dropped too.
    const QString text = QStringLiteral("Hello world.\nSomething else entirely.\nThank you very much.");
    request(text, QStringLiteral("fr"));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(modifier->phase(), Phase::failed);
    ASSERT_TRUE(modifier->failure());
    // Only the start and the end are fixed here; what stands between them is the reason of this
    // particular failure.
    EXPECT_TRUE(modifier->failure()->startsWith(QLatin1String("The translation failed: "))) << modifier->failure()->toStdString();
    EXPECT_TRUE(modifier->failure()->endsWith(QLatin1String("The text is kept as it is.")));
    // The line is looked for with a piece of the text in it, which is printed because SetUp()
    // turned the debug switch on.
    bool printed = false;
    for (const QString& line : console.lines())
        printed |= line.startsWith(QLatin1String("[ERROR] Translation failed: ")) && line.contains(QLatin1String("Something else"));
    EXPECT_TRUE(printed) << console.lines().join(QLatin1Char('\n')).toStdString();

    // The same text and language again: a new request, the same session.
    console.clear();
    // No settle() comes before this, so the failed request still stands. That is why the session
    // is reported as invalidated here and not as created.
    request(text, QStringLiteral("fr"));
    ASSERT_TRUE(finished());
    // Only the first two lines are compared, because this text fails again and its error line
    // follows them.
    EXPECT_EQ(console.lines().mid(0, 2),
              (QStringList{QStringLiteral("[TRANSLATION] sessionConfig invalidated (same lang, new text)"),
                           QStringLiteral("[TRANSLATION] task fired — config=set")}));
    // Another language: the session is made anew, and this text translates.
    console.clear();
    const Configuration german = request(QStringLiteral("Hello world.\nThank you very much."), QStringLiteral("de"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(console.lines().mid(0, 2),
              (QStringList{QStringLiteral("[TRANSLATION] sessionConfig recreated (lang change) — target=de"),
                           QStringLiteral("[TRANSLATION] task fired — config=set")}));
    // Both French requests failed and added nothing, so the single result has to be the German
    // one.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, QStringLiteral("Hallo Welt.\nVielen Dank."));
    EXPECT_EQ(results[0].request.id, german.id);
    EXPECT_EQ(modifier->phase(), Phase::idle);
    EXPECT_FALSE(modifier->failure());
}

TEST_F(PreviewTranslationTest, ANewerRequestReplacesTheOneUnderWay) {
    install(enFr, QStringLiteral("marian_en_fr"));
    make();
    // The first request's translation is on the service's queue when the second comes.
    request(QStringLiteral("Hello world.\nThe meeting starts at nine."), QStringLiteral("fr"));
    // Checked before the event loop runs again: it proves the first request is still pending when
    // the second is published, without which the test would show nothing about replacing.
    ASSERT_TRUE(service.isTranslating());
    const Configuration second = request(QStringLiteral("Thank you very much."), QStringLiteral("fr"));
    ASSERT_TRUE(finished());
    // The answer to the second request may come while the service still has work. Waiting until it
    // is idle, and a little longer, gives a late answer to the first request its chance to appear
    // and be counted.
    ASSERT_TRUE(waitUntil([&] { return !service.isTranslating(); }, 30000));
    spinEventLoop(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, QStringLiteral("Merci beaucoup !"));
    EXPECT_EQ(results[0].request.id, second.id);

    // A request the controller ended (its preview cancelled) reports nothing.
    results.clear();
    request(QStringLiteral("Hello world."), QStringLiteral("fr"));
    // Ended in the same turn of the event loop as it was published, so the translation cannot have
    // been delivered yet. The service is then left to run dry before the list is checked.
    settle();
    ASSERT_TRUE(waitUntil([&] { return !service.isTranslating(); }, 30000));
    spinEventLoop(100);
    EXPECT_TRUE(results.empty()) << qPrintable(results.empty() ? QString() : results.front().text) << " "
                                 << qPrintable(console.lines().join(QLatin1Char('\n')));
    EXPECT_EQ(modifier->phase(), Phase::idle);
}

TEST_F(PreviewTranslationTest, AConfigurationLeftFromAnEarlierPreviewIsNeverRun) {
    install(enFr, QStringLiteral("marian_en_fr"));
    const Configuration leftover = Configuration::make(QStringLiteral("Hello world."), QStringLiteral("fr"));
    // The same configuration is handed over at creation and then published again, so neither way
    // in may start it.
    make(leftover);
    modifier->setConfiguration(leftover);  // published again: no change
    spinEventLoop(200);
    EXPECT_TRUE(results.empty());
    // Silence on the console matters as much as the empty results: not even a session may be made
    // for the leftover.
    EXPECT_TRUE(console.lines().isEmpty());
    // This preview's own request is translated.
    const Configuration own = request(QStringLiteral("Thank you very much."), QStringLiteral("fr"));
    ASSERT_TRUE(finished());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request.id, own.id);
    EXPECT_EQ(results[0].text, QStringLiteral("Merci beaucoup !"));
    // "created", not "invalidated", although the leftover had the same target: the leftover never
    // had a session to invalidate.
    EXPECT_EQ(console.lines().value(0), QStringLiteral("[TRANSLATION] sessionConfig created — target=fr"));
}

TEST_F(PreviewTranslationTest, AMissingModelIsDownloadedOnceTheUserAgrees) {
    // French into German goes through English; the way into English is here.
    install(frEn, QStringLiteral("marian_fr_en"));
    make();
    HubServer hub;
    ASSERT_TRUE(hub.listening());
    serve(hub, fixture(QStringLiteral("marian_en_de")));
    hub.setStreaming(2048, 5);
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    QList<double> progress;
    QObject::connect(modifier.get(), &TranslationModifier::downloadProgressChanged, [&](double p) { progress << p; });

    const Configuration asked = request(QStringLiteral("Bonjour le monde. Merci beaucoup !"), QStringLiteral("de"));
    ASSERT_EQ(modifier->phase(), Phase::needsDownload);
    // Only the missing half of the way is asked for; frEn is installed and is not listed again.
    EXPECT_EQ(modifier->modelsToDownload(), QList<TranslationModel>{enDe});
    // The request carries just a text and a target, so the source language comes from identifying
    // the text.
    EXPECT_EQ(modifier->sourceLanguage(), QStringLiteral("fr"));
    EXPECT_EQ(modifier->targetLanguage(), QStringLiteral("de"));
    spinEventLoop(100);
    EXPECT_EQ(hub.requests().size(), 0) << "nothing is fetched before the user agrees";

    modifier->acceptDownload();
    EXPECT_EQ(modifier->phase(), Phase::downloading);
    ASSERT_TRUE(finished());
    ASSERT_EQ(results.size(), 1u) << (modifier->failure() ? modifier->failure()->toStdString() : std::string());
    EXPECT_EQ(results[0].text, QStringLiteral("Hallo Welt. Vielen Dank."));
    EXPECT_EQ(results[0].request.id, asked.id);
    EXPECT_TRUE(models.isInstalled(enDe));
    ASSERT_GE(progress.size(), 3);
    // Progress may repeat a value but must not fall, and the last value has to be exactly the full
    // 1.0.
    for (int i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);

    // Installed now: the next request asks nothing.
    settle();
    results.clear();
    request(QStringLiteral("Merci beaucoup !"), QStringLiteral("de"));
    // Only the question is ruled out here, as the phase in which a translation runs is not this
    // test's concern.
    EXPECT_NE(modifier->phase(), Phase::needsDownload);
    ASSERT_TRUE(finished());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, QStringLiteral("Vielen Dank."));
}

TEST_F(PreviewTranslationTest, ADeclinedStoppedOrFailedDownloadKeepsTheText) {
    make();
    HubServer hub;
    ASSERT_TRUE(hub.listening());
    serve(hub, fixture(QStringLiteral("marian_en_fr")));
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());

    // Declined: nothing fetched, nothing shown, the line printed.
    request(QStringLiteral("Hello world. Thank you very much."), QStringLiteral("fr"));
    ASSERT_EQ(modifier->phase(), Phase::needsDownload);
    modifier->declineDownload();
    ASSERT_TRUE(waitUntil([&] { return modifier->phase() == Phase::idle; }));
    EXPECT_FALSE(modifier->failure());
    // The refusal is logged as an error although failure() stays empty: the user chose it, so the
    // panel has nothing to tell.
    EXPECT_TRUE(console.contains(QStringLiteral("[ERROR] Translation failed: the download of tests/opus-mt-en-fr was declined")));
    EXPECT_EQ(hub.requests().size(), 0);

    // Stopped by the user part way: no failure to show, nothing installed
    // and no partial file kept; the question comes again, saying so.
    hub.setStreaming(512, 20);
    request(QStringLiteral("Hello world. Thank you very much."), QStringLiteral("fr"));
    modifier->acceptDownload();
    // The cancel waits until some progress is reported. Stopped any earlier, the check for
    // leftover files could pass merely because nothing had been written.
    ASSERT_TRUE(waitUntil([&] { return modifier->downloadProgress() > 0.0; }, 30000));
    modifier->cancelDownload();
    // A stop leads back to the question, not to idle or failed: the request still stands and can
    // be accepted again. Declining then ends it and clears wasCancelled().
    ASSERT_TRUE(waitUntil([&] { return modifier->phase() == Phase::needsDownload; }, 30000));
    EXPECT_TRUE(modifier->wasCancelled());
    EXPECT_FALSE(modifier->failure());
    EXPECT_FALSE(models.isInstalled(enFr));
    EXPECT_TRUE(leavesNothingOnDisk(enFr));
    modifier->declineDownload();
    ASSERT_TRUE(waitUntil([&] { return modifier->phase() == Phase::idle; }));
    EXPECT_FALSE(modifier->wasCancelled());

    // A file that fails its check: the reason is shown.
    hub.setStreaming(0, 0);
    // One damaged file is enough to fail the whole model, which must then not count as installed.
    hub.setBehaviour(QStringLiteral("onnx/encoder_model.onnx"), Behaviour(Behaviour::Mode::corrupt));
    request(QStringLiteral("Hello world. Thank you very much."), QStringLiteral("fr"));
    modifier->acceptDownload();
    ASSERT_TRUE(finished());
    // finished() would also return for a result, so the phase is what shows that this download
    // failed.
    ASSERT_EQ(modifier->phase(), Phase::failed);
    ASSERT_TRUE(modifier->failure());
    // In plain words with the way out; the file that failed is in the log.
    EXPECT_EQ(*modifier->failure(), QStringLiteral("The translation model could not be downloaded: A file arrived damaged "
                                                   "and was removed. Try again. The text is kept as it is."));
    EXPECT_TRUE(console.contains(QStringLiteral("[ERROR] Translation failed: downloading tests/opus-mt-en-fr: "
                                                "A downloaded file does not match its checksum: onnx/encoder_model.onnx")))
        << console.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(models.isInstalled(enFr));
    EXPECT_TRUE(results.empty());
    modifier->dismissFailure();
    EXPECT_EQ(modifier->phase(), Phase::idle);
    EXPECT_FALSE(modifier->failure());
}

// The download is asked for with its size, shows in the tray's download
// row while it runs, and a cancel there stops it like the preview's own:
// no partial file stays and the question comes again, saying so.
TEST_F(PreviewTranslationTest, ItsDownloadIsAskedWithItsSizeShownInTheTrayAndCancelledThereWithoutALeftover) {
    make();
    HubServer hub;
    ASSERT_TRUE(hub.listening());
    serve(hub, fixture(QStringLiteral("marian_en_fr")));
    hub.setStreaming(256, 30);
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    AppViewModel model(nullptr, quietEnvironment());
    model.setState(AppState::idle);
    MenuBarView tray(&model);

    request(QStringLiteral("Hello world. Thank you very much."), QStringLiteral("fr"));
    ASSERT_EQ(modifier->phase(), Phase::needsDownload);
    // The label adds up the models of the list: 75 MB for one, 150 MB for two. The second check
    // only computes a label; frEn is not downloaded here.
    EXPECT_EQ(TranslationModifier::downloadSizeLabel(modifier->modelsToDownload()), QStringLiteral("~75 MB"));
    EXPECT_EQ(TranslationModifier::downloadSizeLabel({enFr, frEn}), QStringLiteral("~150 MB"));
    modifier->acceptDownload();
    // The test hands neither the modifier nor the tray to the other, so the row appearing shows
    // that the tray learns of the download by itself.
    ASSERT_TRUE(waitUntil([&] { return tray.showsDownload(); }, 20000));
    EXPECT_EQ(tray.downloadText(),
              L10n::string(QStringLiteral("menu.downloading_named %@"), {QStringLiteral("OPUS-MT en-fr")}));
    // isVisibleTo() asks whether the button would show if the tray did, which works without this
    // test ever showing the tray; isVisible() would need it on the screen.
    ASSERT_TRUE(tray.downloadCancelButton()->isVisibleTo(&tray));
    ASSERT_TRUE(waitUntil([&] { return modifier->downloadProgress() > 0.0; }, 30000));

    tray.downloadCancelButton()->click();
    ASSERT_TRUE(waitUntil([&] { return modifier->phase() == Phase::needsDownload; }, 30000));
    EXPECT_TRUE(modifier->wasCancelled());
    EXPECT_FALSE(modifier->failure());
    // Waited for on its own, since the tray's row need not vanish in the same moment as the
    // preview's phase changes.
    ASSERT_TRUE(waitUntil([&] { return !tray.showsDownload(); }, 20000));
    EXPECT_FALSE(models.isInstalled(enFr));
    EXPECT_TRUE(leavesNothingOnDisk(enFr));
    EXPECT_TRUE(results.empty());

    // Asked again and accepted, it downloads and translates.
    hub.setStreaming(0, 0);
    // Accepted without a new request: the one from the start of the test outlived the cancel, and
    // its text is what gets translated.
    modifier->acceptDownload();
    ASSERT_TRUE(finished());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(models.isInstalled(enFr));
}

TEST_F(PreviewTranslationTest, ThePreviewClosingStopsItsDownload) {
    make();
    HubServer hub;
    ASSERT_TRUE(hub.listening());
    serve(hub, fixture(QStringLiteral("marian_en_fr")));
    hub.setStreaming(256, 30);
    UserDefaults::standard().setString(ModelHubDownloader::baseURLKey, hub.base());
    request(QStringLiteral("Hello world. Thank you very much."), QStringLiteral("fr"));
    modifier->acceptDownload();
    ASSERT_TRUE(waitUntil([&] { return modifier->downloadProgress() > 0.0; }, 30000));
    // Destroying the modifier in mid download is the closing of the preview. From here on the
    // downloader is asked directly, as there is no phase left to read.
    modifier.reset();
    ASSERT_TRUE(waitUntil([&] { return !models.downloader().isDownloading(TranslationModels::modelFolder(enFr)); }, 30000));
    // Counted once the downloader reports the end, so requests made before the stop are allowed
    // for and only later ones would fail the check.
    const int requests = int(hub.requests().size());
    spinEventLoop(300);
    EXPECT_EQ(hub.requests().size(), requests) << "nothing more is fetched";
    EXPECT_FALSE(models.isInstalled(enFr));
    EXPECT_TRUE(results.empty());
}

TEST_F(PreviewTranslationTest, APairWithoutAModelOrWithoutALanguageKeepsTheText) {
    make();
    struct Case {
        const char* name;
        QString text;
        QString target;
        QString shown;
        QString printed;
    };
    // The shown text names languages in their own words, Dansk and Français, while the printed
    // line keeps the codes da and fr. No model is installed here, yet these requests must fail
    // outright instead of offering a download.
    const std::vector<Case> table{
        {"no model serves Danish", QStringLiteral("Hej verden, hvordan har du det i dag? Vejret er dejligt."), QStringLiteral("fr"),
         QStringLiteral("No translation model is known from Dansk into Français. The text is kept as it is."),
         QStringLiteral("[ERROR] Translation failed: no translation model is known from da into fr")},
        {"no language to translate into", QStringLiteral("Hello world. Thank you very much."), QStringLiteral("auto"),
         QStringLiteral("Choose a language to translate into. The text is kept as it is."),
         QStringLiteral("[ERROR] Translation failed: \"auto\" is no language to translate into")},
        {"no language in the text", QStringLiteral("42 !"), QStringLiteral("fr"),
         QStringLiteral("The language of the text could not be told, so it was not translated."),
         QStringLiteral("[ERROR] Translation failed: the language of the text to translate into fr could not be identified")},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        request(c.text, c.target);
        // Read without waiting, since each of these requests is refused before any work is queued.
        ASSERT_EQ(modifier->phase(), Phase::failed);
        // The rows follow one another without settle(), but each expects its own wording, so a
        // failure left over from the row before would not match.
        EXPECT_EQ(modifier->failure(), c.shown);
        EXPECT_TRUE(console.contains(c.printed)) << console.lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(results.empty());
}
