// The decoder-and-joint step on ONNX Runtime: greedy TDT decoding over a
// generated model whose outputs are known functions of its inputs
// (fixtures/make_tdt_joint_model.py), and the model files it must refuse.

#include "ml/parakeet/onnx_tdt_joint.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace {

// The generated model: logits = the encoder frame (8 values: 5 token logits,
// the blank 4, then 3 duration logits) + 0.5 at the last token's index;
// output states = input states + target_length.
constexpr std::size_t kDimension = 8;
constexpr std::size_t kVocabulary = 5;
constexpr std::int32_t kBlank = 4;
constexpr float kLastTokenBonus = 0.5f;

QString fixture(const char* name) { return QStringLiteral(MURMELA_TDT_JOINT_FIXTURES "/") + QString::fromUtf8(name); }

using Frame = std::array<float, kDimension>;

// Frames chosen so that each rule of the decoding shows:
// 0: token 1, advance 1;
// 1: token 3 leads by 0.2 but the last token (1) gets 0.5, so token 1 wins
//    with an advance of 0, ten times, until the per-frame limit moves on;
// 2: the blank with an advance of 0 (moves on by one, state kept);
// 3: token 0 with an advance of 2, which skips frame 4 (token 2 at 5);
// 5: the blank, advance 1: the end.
const std::vector<Frame> kFrames{
    Frame{0, 2, 0, 0, 0, 0, 1, 0},   Frame{0, 1, 0, 1.2f, 0, 1, 0, 0}, Frame{0, 0, 0, 0, 2, 1, 0, 0},
    Frame{3, 0, 0, 0, 0, 0, 0, 1},   Frame{0, 0, 5, 0, 0, 0, 1, 0},    Frame{0, 0, 0, 0, 2, 0, 1, 0},
};

// The encoder's [D, T] layout of the frames.
std::vector<float> encoderTensor() {
    std::vector<float> tensor(kDimension * kFrames.size());
    for (std::size_t t = 0; t < kFrames.size(); ++t) {
        for (std::size_t d = 0; d < kDimension; ++d) tensor[d * kFrames.size() + t] = kFrames[t][d];
    }
    return tensor;
}

// The softmax probability of `token` over the model's token logits at
// `frame` after `lastToken`.
float confidence(std::size_t frame, std::int32_t lastToken, std::int32_t token) {
    double sum = 0;
    std::array<double, kVocabulary> logits{};
    for (std::size_t k = 0; k < kVocabulary; ++k) {
        logits[k] = kFrames[frame][k] + (std::int32_t(k) == lastToken ? kLastTokenBonus : 0.0f);
        sum += std::exp(logits[k]);
    }
    return float(std::exp(logits[std::size_t(token)]) / sum);
}

TEST(OnnxTdtJoint, DecodesTheGeneratedModelExactlyAndCarriesTheStateAcrossPasses) {
    QString error;
    std::unique_ptr<OnnxTdtJoint> joint = OnnxTdtJoint::open(fixture("tdt_joint.onnx"), &error);
    ASSERT_TRUE(joint) << error.toStdString();
    EXPECT_EQ(joint->stateShape1(), (std::vector<std::int64_t>{1, 1, 2}));
    EXPECT_EQ(joint->stateShape2(), (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_EQ(joint->encoderDimension(), kDimension);

    const std::vector<float> tensor = encoderTensor();
    const TdtEncoderFrames frames{tensor.data(), kDimension, kFrames.size(), 0};
    const TdtDecoderOptions options{kVocabulary, kBlank, 10, 0.08};
    TdtDecoderState state = joint->freshState(kBlank);

    // One pass from a fresh state (the last token the blank) and one that
    // continues from it (the last token 0).
    for (const auto& [pass, firstLast, stateValue] : {std::tuple{1, kBlank, 12.0f}, std::tuple{2, 0, 24.0f}}) {
        SCOPED_TRACE(pass);
        std::vector<TdtEmission> expected{{1, 0, 0.0, confidence(0, firstLast, 1)}};
        for (int i = 0; i < 10; ++i) expected.push_back({1, 1, 0.08, confidence(1, 1, 1)});
        expected.push_back({0, 3, 0.24, confidence(3, 1, 0)});

        const std::optional<std::vector<TdtEmission>> emissions = decodeTdtGreedy(*joint, frames, options, state, &error);
        ASSERT_TRUE(emissions) << error.toStdString();
        ASSERT_EQ(emissions->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ((*emissions)[i].tokenId, expected[i].tokenId);
            EXPECT_EQ((*emissions)[i].frame, expected[i].frame);
            EXPECT_NEAR((*emissions)[i].start, expected[i].start, 1e-9);
            EXPECT_NEAR((*emissions)[i].confidence, expected[i].confidence, 1e-6);
        }
        // Each emission took the model's output state (input + 1); blanks kept it.
        EXPECT_EQ(state.lastToken, 0);
        EXPECT_EQ(state.state1.shape, joint->stateShape1());
        EXPECT_EQ(state.state2.shape, joint->stateShape2());
        EXPECT_EQ(state.state1.values, std::vector<float>(2, stateValue));
        EXPECT_EQ(state.state2.values, std::vector<float>(6, stateValue));
    }
}

TEST(OnnxTdtJoint, RefusesFilesThatAreNotTheModelWithAnError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString garbage = dir.filePath(QStringLiteral("garbage.onnx"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x5a'));
    }
    const struct {
        QString path;
        const char* reason;
    } cases[] = {
        {fixture("tdt_joint_wrong_name.onnx"), "unexpected input \"target\""},
        {fixture("tdt_joint_wrong_type.onnx"), "\"targets\" has element type"},
        {fixture("tdt_joint_wrong_rank.onnx"), "\"input_states_1\" has element type"},
        {dir.filePath(QStringLiteral("missing.onnx")), "does not exist or cannot be read"},
        {garbage, "cannot be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString error;
        EXPECT_FALSE(OnnxTdtJoint::open(c.path, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
        EXPECT_TRUE(error.contains(c.path)) << error.toStdString();
    }
}

}  // namespace
