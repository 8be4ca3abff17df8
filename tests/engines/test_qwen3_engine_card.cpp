// The engine page's Qwen3 card over the Qwen3 runtime on ONNX Runtime: the
// generated export (engines/qwen3_fixture.h) downloaded from a model hub on
// 127.0.0.1 with its real size asked first, its progress on the card, each
// of the six files verified, then deleted from the card; and a download
// cancelled from the card.

#include "engines/qwen3_fixture.h"
#include "engines/qwen3_onnx_runtime.h"
#include "models/model_catalogue.h"
#include "ui/settings/engine_picker_fixture.h"
#include "ui/kit/widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include <gtest/gtest.h>

using namespace pickertest;
namespace fixture = qwen3_fixture;

namespace {

// The test's system, with the Qwen3 runtime fetching the generated export.
class Qwen3Runtimes : public Runtimes {
public:
    std::shared_ptr<OnnxQwen3Runtime> onnxQwen3;
    bool qwen3RuntimePresent() const override { return onnxQwen3 != nullptr; }
    std::shared_ptr<Qwen3Runtime> qwen3Runtime() const override { return onnxQwen3; }
};

class Qwen3Card : public EnginePickerFixture {
protected:
    void SetUp() override {
        EnginePickerFixture::SetUp();
        if (HasFatalFailure()) return;
        fixture::serve(server);
        auto machine = std::make_shared<Qwen3Runtimes>();
        machine->onnxQwen3 = std::make_shared<OnnxQwen3Runtime>(fixture::source(qwen3Folder()));
        runtime = machine->onnxQwen3;
        runtimes = machine;
    }
    void TearDown() override {
        if (runtime) runtime->cancelDownload();
        EnginePickerFixture::TearDown();
    }

    std::shared_ptr<OnnxQwen3Runtime> runtime;
};

}  // namespace

TEST_F(Qwen3Card, DownloadsVerifiesAndDeletesTheSixFiles) {
    // Slow enough for the card to show its progress.
    server.setStreaming(2048, 5);
    make();
    const EnginePickerView::CardWidgets& card = picker->cardWidgets(EngineType::qwen3);
    EXPECT_EQ(card.size->text(), u("~987 MB"));
    EXPECT_EQ(EngineModelService::sizeLabel(EngineType::qwen3), ModelCatalogue::qwen3Speech().sizeLabel());
    ASSERT_TRUE(card.button->isEnabled());
    card.button->click();
    QMessageBox* box = shownBox(EnginePickerView::Confirmation::qwen3Download);
    ASSERT_TRUE(box);
    const QString asked = box->text() + QLatin1Char('\n') + box->informativeText();
    EXPECT_TRUE(asked.contains(u("Qwen3 (~987 MB)"))) << asked.toStdString();
    pressOnConfirmation(Qt::Key_Return);

    // Under way: the spinner, the cancel, the progress reported from the download.
    ASSERT_TRUE(waitUntil([&] { return downloads->progress(EngineType::qwen3) > 0.0; }, 20000));
    EXPECT_TRUE(downloads->downloadingEngines().contains(EngineType::qwen3));
    EXPECT_TRUE(card.cancel && card.cancel->isVisible());
    EXPECT_FALSE(card.trash->isVisible());

    ASSERT_TRUE(waitUntil([&] { return downloads->downloadedEngines().contains(EngineType::qwen3); }, 60000))
        << picker->failureText(EngineType::qwen3).toStdString();
    EXPECT_TRUE(downloads->downloadingEngines().isEmpty());
    EXPECT_TRUE(picker->failureText(EngineType::qwen3).isEmpty());
    EXPECT_EQ(settings->selectedEngine(), EngineType::qwen3);
    EXPECT_EQ(ready, QList<EngineType>{EngineType::qwen3});
    EXPECT_TRUE(runtime->modelsPresent());
    for (const QString& path : Qwen3SpeechModel::files())
        EXPECT_EQ(readFileBytes(qwen3Folder() + QLatin1Char('/') + path), fixture::bytes(path)) << path.toStdString();
    EXPECT_TRUE(card.trash->isVisible());

    // Deleted from its card: the folder goes, the choice falls back.
    // (Return answers Cancel before a deletion: the user clicks Delete.)
    card.trash->click();
    clickConfirm();
    ASSERT_TRUE(waitUntil([&] { return !downloads->downloadedEngines().contains(EngineType::qwen3); }));
    EXPECT_FALSE(QFileInfo::exists(qwen3Folder()));
    EXPECT_FALSE(runtime->modelsPresent());
    EXPECT_NE(settings->selectedEngine(), EngineType::qwen3);
}

TEST_F(Qwen3Card, ADownloadCancelledFromTheCardEndsWithoutAFailureAndLeavesNoModel) {
    server.setBehaviour(QStringLiteral("decoder.int8.onnx"), hubtest::Behaviour(hubtest::Behaviour::Mode::stall, 100));
    make();
    const EnginePickerView::CardWidgets& card = picker->cardWidgets(EngineType::qwen3);
    card.button->click();
    pressOnConfirmation(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return server.countRequests(fixture::filePath(QStringLiteral("decoder.int8.onnx"))) > 0; },
                          20000));
    ASSERT_TRUE(card.cancel && card.cancel->isVisible());
    card.cancel->click();
    ASSERT_TRUE(waitUntil([&] { return downloads->downloadingEngines().isEmpty(); }, 20000));
    EXPECT_TRUE(picker->failureText(EngineType::qwen3).isEmpty()) << picker->failureText(EngineType::qwen3).toStdString();
    EXPECT_FALSE(downloads->downloadedEngines().contains(EngineType::qwen3));
    EXPECT_FALSE(downloads->downloadProgress().contains(EngineType::qwen3));
    EXPECT_NE(settings->selectedEngine(), EngineType::qwen3);
    EXPECT_FALSE(runtime->modelsPresent());
    EXPECT_FALSE(QFileInfo::exists(qwen3Folder()));
    EXPECT_TRUE(console.contains(u("[DEBUG] Cancelling the Qwen3 model download")));
}
