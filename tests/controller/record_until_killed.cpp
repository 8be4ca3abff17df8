// The recorder of a run that is killed in the middle of a dictation: it
// starts a recording with the real recorder on the default input, prints
// the recording's path once the microphone is heard, and records until it
// is killed (test_interrupted_dictations sends SIGKILL).

#include "audio/audio_recorder.h"
#include "platform/permissions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    AudioRecorder recorder;
    // The sound server's connection is made in the background: the
    // microphone counts once it is there.
    QElapsedTimer waited;
    waited.start();
    while (!Permissions::microphoneAuthorized() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    try {
        QCoro::waitFor(recorder.startRecording(std::nullopt));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no recording: %s\n", error.what());
        return 1;
    }
    QTimer heard;
    QObject::connect(&heard, &QTimer::timeout, &application, [&] {
        if (recorder.currentLevelDb() <= -20.0f) return;
        heard.stop();
        std::printf("%s\n", qPrintable(recorder.currentRecordingURL().value_or(QString())));
        std::fflush(stdout);
    });
    heard.start(20);
    return application.exec();
}
