#pragma once

// The generated Qwen3-ASR export (tests/platform/fixtures/qwen3_asr, written
// by make_qwen3_model.py) as a model hub on 127.0.0.1 serves it, and the
// source a Qwen3 runtime downloads it from. Its graphs hear the tones of
// support/whisper_fixture.h: 600 Hz says "Hello world." (English; "Bonjour
// le monde." when French is forced), 850 Hz "Très bien." (French), 1700 Hz
// "we went to the market", 3400 Hz "the Market, and then home".

#include "engines/qwen3_onnx_runtime.h"
#include "ml/qwen3/qwen3_speech.h"
#include "support/hub_server.h"
#include "support/whisper_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace qwen3_fixture {

inline const QString kRepository = QStringLiteral("test-org/qwen3-asr-tiny");

inline QString folder() { return QStringLiteral(MURMELA_QWEN3_FIXTURE_DIR) + QStringLiteral("/qwen3_asr"); }

inline QByteArray bytes(const QString& path) {
    QFile file(folder() + QLatin1Char('/') + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The export's six files at hubtest::kCommit, fetched into `destination`.
inline Qwen3ModelSource source(const QString& destination) {
    Qwen3ModelSource source;
    source.repository = kRepository;
    source.revision = hubtest::kCommit;
    source.folder = destination;
    for (const QString& path : Qwen3SpeechModel::files()) {
        const QByteArray body = bytes(path);
        source.files << ModelHubFile{path, qint64(body.size()),
                                     QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()),
                                     QString()};
    }
    return source;
}

// The six files on `server`, the graphs as LFS files.
inline void serve(hubtest::HubServer& server) {
    for (const QString& path : Qwen3SpeechModel::files())
        server.addFile(path, bytes(path), path.endsWith(QLatin1String(".onnx")));
}

// Where the hub serves a file.
inline QString filePath(const QString& path) {
    return QLatin1Char('/') + kRepository + QStringLiteral("/resolve/") + hubtest::kCommit + QLatin1Char('/') + path;
}

// The tones of the export, by the whisper fixture's names of the same frequencies.
inline constexpr whisper_fixture::Tone kHello = whisper_fixture::hello;        // 600 Hz
inline constexpr whisper_fixture::Tone kFrench = whisper_fixture::french;      // 850 Hz
inline constexpr whisper_fixture::Tone kMarket = whisper_fixture::lala;        // 1700 Hz
inline constexpr whisper_fixture::Tone kHome = whisper_fixture::segments;      // 3400 Hz

}  // namespace qwen3_fixture
