#pragma once

// SentencePiece models trained for a test with Debian's `spm_train` (package
// "sentencepiece"), and the reference encodings of Debian's `spm_encode`.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace spm_fixture {

// Sentences in English and French: enough for a few hundred pieces.
inline QStringList corpus() {
    return {
        QStringLiteral("Hello world, this is a small dictation."),
        QStringLiteral("The meeting starts at nine in the morning."),
        QStringLiteral("Please send the report to the whole team."),
        QStringLiteral("We will translate the text into French."),
        QStringLiteral("Bonjour tout le monde, ceci est une petite dictée."),
        QStringLiteral("La réunion commence à neuf heures du matin."),
        QStringLiteral("Merci d'envoyer le rapport à toute l'équipe."),
        QStringLiteral("Nous allons traduire le texte en anglais."),
        QStringLiteral("Ça été très bien, n'est-ce pas ?"),
        QStringLiteral("The weather is nice today and the sky is blue."),
        QStringLiteral("Le temps est beau aujourd'hui et le ciel est bleu."),
        QStringLiteral("Numbers like 42 and 2026 appear in the text."),
    };
}

// Trains `<folder>/<name>.model` on corpus() with the extra `spm_train`
// arguments given; returns its path, empty (with a test failure) when the
// trainer fails.
inline QString train(const QString& folder, const QString& name, const QStringList& arguments = {},
                     const QStringList& sentences = corpus()) {
    const QString input = QDir(folder).filePath(name + QStringLiteral(".corpus.txt"));
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly)) {
        ADD_FAILURE() << "cannot write " << input.toStdString();
        return QString();
    }
    file.write(sentences.join(QLatin1Char('\n')).toUtf8() + '\n');
    file.close();
    QProcess trainer;
    QStringList all{QStringLiteral("--input=") + input,
                    QStringLiteral("--model_prefix=") + QDir(folder).filePath(name),
                    QStringLiteral("--vocab_size=120"),
                    QStringLiteral("--hard_vocab_limit=false"),
                    QStringLiteral("--character_coverage=1.0"),
                    QStringLiteral("--num_threads=1"),
                    QStringLiteral("--minloglevel=2")};
    all << arguments;
    trainer.start(QStringLiteral("spm_train"), all);
    if (!trainer.waitForFinished(60000) || trainer.exitStatus() != QProcess::NormalExit || trainer.exitCode() != 0) {
        ADD_FAILURE() << "spm_train failed: " << trainer.errorString().toStdString() << "\n"
                      << trainer.readAllStandardError().toStdString();
        return QString();
    }
    return QDir(folder).filePath(name + QStringLiteral(".model"));
}

// What `spm_encode` gives for one line of text ("id" or "piece"), split at spaces.
inline QStringList referenceEncoding(const QString& model, const QString& text, const QString& format) {
    QProcess encoder;
    encoder.start(QStringLiteral("spm_encode"),
                  {QStringLiteral("--model=") + model, QStringLiteral("--output_format=") + format});
    encoder.write(text.toUtf8() + '\n');
    encoder.closeWriteChannel();
    if (!encoder.waitForFinished(30000) || encoder.exitCode() != 0) {
        ADD_FAILURE() << "spm_encode failed: " << encoder.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(encoder.readAllStandardOutput()).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}  // namespace spm_fixture
