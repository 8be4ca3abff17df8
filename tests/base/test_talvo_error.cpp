/*
 * Checks how an error value turns into text for the user: a description key and an optional
 * recovery key are looked up in the current language's catalogue. Most expectations are built by
 * calling L10n directly with the same key and arguments, so the tests follow the catalogue's
 * wording instead of copying it. The language is shared static state, which is why it is set
 * before texts are compared. Further tests cover errors that carry extra data, such as a message,
 * a paste reason, a cut-short mark or a storage cause, and how that data affects text and
 * equality. One sends an error through a future as an exception.
 */
#include "base/talvo_error.h"
#include "core/l10n.h"

#include <QFuture>
#include <QPromise>

#include <gtest/gtest.h>

#include <vector>

namespace {

// One expected row: the error and the catalogue keys it must report. The keys are kept rather than
// the texts, so the same row serves both languages.
struct Case {
    TalvoError error;
    const char* key;
    const char* recoveryKey;  // nullptr: no suggestion
};

// The table is built on the first call and then shared by reference. Its errors are therefore
// created once but checked under both languages, which works because an error looks up its text
// when asked, not when constructed.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {TalvoError::transcriptionFailed(QStringLiteral("boom")), "error.transcription_failed %@", nullptr},
        {TalvoError::microphoneAccessDenied, "error.microphone_denied", "error.recovery.microphone"},
        {TalvoError::audioRecordingFailed, "error.recording_failed", nullptr},
        {TalvoError::audioFileCorrupted, "error.audio_corrupted", nullptr},
        {TalvoError::modelNotDownloaded, "error.model_not_downloaded", nullptr},
        {TalvoError::modelDownloadFailed, "error.model_download_failed", "error.recovery.network"},
        {TalvoError::modelLoadFailed, "error.model_load_failed", nullptr},
        {TalvoError::networkUnavailable, "error.network_unavailable", "error.recovery.network"},
        {TalvoError::insufficientDiskSpace, "error.disk_space", "error.recovery.disk_space"},
        {TalvoError::insufficientRAM, "error.insufficient_ram", "error.recovery.ram"},
        {TalvoError::clipboardAccessDenied, "error.clipboard_denied", nullptr},
        {TalvoError::injectionFailed, "error.injection_failed", nullptr},
        {TalvoError::accessibilityPermissionDenied, "error.accessibility_denied", "error.recovery.accessibility"},
        {TalvoError::soundServerUnavailable, "error.sound_server_unavailable", "error.recovery.sound_server"},
        {TalvoError::historySaveFailed, "error.history_save_failed", "error.recovery.history_save"},
    };
    return table;
}

}  // namespace

TEST(TalvoError, EveryCaseHasItsKeysAndTexts) {
    // A new row needs this count raised, and the count of 8 below as well if the row has a
    // recovery key.
    ASSERT_EQ(cases().size(), 15u);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        int withSuggestion = 0;
        for (const auto& c : cases()) {
            const QString key = QString::fromUtf8(c.key);
            SCOPED_TRACE(language.toStdString() + " " + c.key);
            EXPECT_EQ(c.error.descriptionKey(), key);
            // A missing key is shown as its own name, so comparing texts alone would pass with the
            // key absent on both sides. This check rules that out.
            EXPECT_TRUE(L10n::hasKey(key));
            // Of the keys in the table, just the transcription one contains a %@ placeholder, so
            // the other rows are looked up with no arguments.
            const QVariantList arguments = c.error.kind() == TalvoError::Kind::transcriptionFailed
                                               ? QVariantList{c.error.message()}
                                               : QVariantList{};
            EXPECT_EQ(c.error.errorDescription(), L10n::string(key, arguments));
            EXPECT_EQ(c.error.localizedDescription(), c.error.errorDescription());
            EXPECT_FALSE(c.error.errorDescription().isEmpty());
            if (c.recoveryKey) {
                ++withSuggestion;
                const QString recovery = QString::fromUtf8(c.recoveryKey);
                EXPECT_EQ(c.error.recoveryKey(), recovery);
                EXPECT_TRUE(L10n::hasKey(recovery));
                EXPECT_EQ(c.error.recoverySuggestion(), L10n::string(recovery));
            } else {
                EXPECT_FALSE(c.error.recoveryKey().has_value());
                EXPECT_FALSE(c.error.recoverySuggestion().has_value());
            }
        }
        // Counts rows, not distinct keys: the download and network errors share
        // error.recovery.network and add two.
        EXPECT_EQ(withSuggestion, 8);
    }
    // The text the controller falls back to when a failure describes nothing.
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        EXPECT_TRUE(L10n::hasKey(QStringLiteral("error.unknown"))) << language.toStdString();
    }
}

TEST(TalvoError, TranscriptionFailureCarriesItsMessage) {
    L10n::setLanguage(QStringLiteral("en"));
    const QString key = QStringLiteral("error.transcription_failed %@");
    const QString withMessage = TalvoError::transcriptionFailed(QStringLiteral("Model crashed")).errorDescription();
    EXPECT_TRUE(withMessage.contains(QStringLiteral("Model crashed")));
    EXPECT_EQ(withMessage, L10n::string(key, {QStringLiteral("Model crashed")}));

    // An empty message still fills the entry, with nothing in the placeholder.
    const QString empty = TalvoError::transcriptionFailed(QString()).errorDescription();
    // The list holds one empty argument rather than none, so the placeholder is replaced by
    // nothing instead of being left in the text.
    EXPECT_EQ(empty, L10n::string(key, {QString()}));
    EXPECT_FALSE(empty.contains(QStringLiteral("%@")));

    // Placeholders inside the message are text, not formats.
    const QString percent = TalvoError::transcriptionFailed(QStringLiteral("50% %@ %lld")).errorDescription();
    // The inserted message must not be scanned again: its own %@ and %lld come out exactly as they
    // went in.
    EXPECT_TRUE(percent.contains(QStringLiteral("50% %@ %lld")));

    L10n::setLanguage(QStringLiteral("fr"));
    // The message is the same in both languages, so a difference can come only from the sentence
    // around it.
    EXPECT_NE(TalvoError::transcriptionFailed(QStringLiteral("Model crashed")).errorDescription(), withMessage);
}

// A paste the desktop makes impossible: the reason the platform gives, in the
// user's words, is the suggestion; without one the error is the plain one.
TEST(TalvoError, AnImpossiblePasteTellsItsReasonAsTheSuggestion) {
    const QStringList reasons = {
        QStringLiteral("paste.reason.not_wayland"),          QStringLiteral("paste.reason.compositor_silent"),
        QStringLiteral("paste.reason.no_data_control"),      QStringLiteral("paste.reason.no_primary"),
        QStringLiteral("paste.reason.no_seat"),              QStringLiteral("paste.reason.no_keymap_library"),
        QStringLiteral("paste.reason.no_keymap"),            QStringLiteral("paste.reason.no_virtual_keyboard"),
        QStringLiteral("paste.reason.keymap_not_sent"),      QStringLiteral("paste.reason.keyboard_refused"),
        QStringLiteral("paste.reason.no_other_way"),         QStringLiteral("paste.reason.no_x_display"),
        QStringLiteral("paste.reason.no_xtest"),             QStringLiteral("paste.reason.compositor_unreachable %@"),
    };
    // Collects the English texts in the first pass for the French pass to compare against, so
    // English has to stay first in the language list.
    QStringList english;
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const QString& key : reasons) {
            SCOPED_TRACE(language.toStdString() + " " + key.toStdString());
            ASSERT_TRUE(L10n::hasKey(key));
            // The path is passed for each key, though just the last one has a placeholder to
            // receive it.
            const QString reason = L10n::string(key, {QStringLiteral("/run/user/1000/wayland-0")});
            if (language == QLatin1String("en")) english << reason;
            else EXPECT_FALSE(english.contains(reason)) << "not translated: " << reason.toStdString();
            const TalvoError error = TalvoError::injectionFailedBecause(reason);
            EXPECT_EQ(error.kind(), TalvoError::Kind::injectionFailed);
            EXPECT_EQ(error.errorDescription(), L10n::string(QStringLiteral("error.injection_failed")));
            EXPECT_EQ(error.recoverySuggestion(), reason);
            // Kind and description match the plain error here, so equality must also take the
            // reason into account.
            EXPECT_NE(error, TalvoError(TalvoError::injectionFailed));
        }
    }
    L10n::setLanguage(QStringLiteral("en"));
    // An empty reason counts as no reason: the suggestion is absent, not an empty string.
    EXPECT_FALSE(TalvoError::injectionFailedBecause(QString()).recoverySuggestion().has_value());
}

TEST(TalvoError, ACutShortRecordingSaysSoBeforeItsReason) {
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        SCOPED_TRACE(language.toStdString());
        // The first two kinds have a recovery key and audioRecordingFailed has none, so the
        // comparison of suggestions below covers both a present and an absent one.
        for (const TalvoError::Kind reason :
             {TalvoError::insufficientDiskSpace, TalvoError::soundServerUnavailable, TalvoError::audioRecordingFailed}) {
            const TalvoError plain(reason);
            // The mark is added to an existing kind instead of being a kind of its own. Code that
            // switches on kind() therefore sees the underlying reason and has to ask
            // isRecordingCutShort() to tell the two apart.
            const TalvoError cut = TalvoError::recordingCutShort(reason);
            EXPECT_TRUE(cut.isRecordingCutShort());
            EXPECT_FALSE(plain.isRecordingCutShort());
            EXPECT_EQ(cut.kind(), reason);
            EXPECT_EQ(cut.errorDescription(),
                      L10n::string(QStringLiteral("error.recording_cut_short")) + QLatin1Char(' ') +
                          plain.errorDescription());
            EXPECT_EQ(cut.recoverySuggestion(), plain.recoverySuggestion());
            EXPECT_NE(cut, plain);
            EXPECT_NE(cut.id(), plain.id());
        }
    }
}

TEST(TalvoError, IdentityIsTheDescription) {
    L10n::setLanguage(QStringLiteral("en"));
    const TalvoError a = TalvoError::transcriptionFailed(QStringLiteral("same"));
    const TalvoError b = TalvoError::transcriptionFailed(QStringLiteral("same"));
    const TalvoError c = TalvoError::transcriptionFailed(QStringLiteral("other"));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id(), c.id());
    // Because the id equals the localized text, ids are comparable only when taken under the same
    // language.
    EXPECT_EQ(a.id(), a.errorDescription());
    // These two share a recovery key, yet their ids differ because the suggestion is not part of
    // the id.
    EXPECT_NE(TalvoError(TalvoError::modelDownloadFailed).id(), TalvoError(TalvoError::networkUnavailable).id());
}

// With no table the key itself serves as the text, and placeholders in it are still filled:
// "error.transcription_failed %@" with "boom" gives "error.transcription_failed boom".
TEST(TalvoError, AMissingCatalogShowsTheKey) {
    // A language without a table holds no key at all.
    L10n::setLanguage(QStringLiteral("xx"));
    EXPECT_EQ(TalvoError(TalvoError::injectionFailed).errorDescription(), QStringLiteral("error.injection_failed"));
    EXPECT_EQ(TalvoError(TalvoError::insufficientRAM).recoverySuggestion(), QStringLiteral("error.recovery.ram"));
    EXPECT_EQ(TalvoError::transcriptionFailed(QStringLiteral("boom")).errorDescription(),
              QStringLiteral("error.transcription_failed boom"));
}

TEST(TalvoErrorException, CarriesTheErrorThroughAFuture) {
    L10n::setLanguage(QStringLiteral("en"));
    const TalvoError error = TalvoError::transcriptionFailed(QStringLiteral("engine gone"));
    QPromise<int> promise;
    QFuture<int> future = promise.future();
    promise.start();
    // The catch below names the concrete exception type, so the test fails if storing and
    // rethrowing through the future loses that type. The exception has to be set before finish(),
    // which ends the promise.
    promise.setException(TalvoErrorException(error));
    promise.finish();

    try {
        future.waitForFinished();
        FAIL() << "the future did not rethrow";
    } catch (const TalvoErrorException& caught) {
        EXPECT_EQ(caught.error(), error);
        EXPECT_EQ(QString::fromUtf8(caught.what()), error.errorDescription());
    }

    // The same error arrives through a continuation's failure handler.
    QFuture<QString> handled = future.then([](int) { return QStringLiteral("no"); })
                                   .onFailed([](const TalvoErrorException& e) { return e.error().message(); });
    EXPECT_EQ(handled.result(), QStringLiteral("engine gone"));
}

TEST(TalvoError, AHistoryFailureNamesItsCauseInBothLanguages) {
    using Cause = TalvoError::StorageCause;
    // Unlike the table at the top, each row here needs a recovery key: the trace below appends it
    // to a std::string, which must not be given a null pointer.
    struct Case {
        TalvoError error;
        const char* key;
        const char* recoveryKey;
    };
    // Three causes for each of two failures. Rows of one failure share their description key and
    // differ in the recovery key, so the pairwise check at the end, 15 pairs for six rows,
    // requires equality to consider the cause.
    const std::vector<Case> table = {
        {TalvoError::historySaveFailedBecause(Cause::unknown), "error.history_save_failed", "error.recovery.history_save"},
        {TalvoError::historySaveFailedBecause(Cause::diskFull), "error.history_save_failed",
         "error.recovery.history_save.disk_full"},
        {TalvoError::historySaveFailedBecause(Cause::readOnly), "error.history_save_failed",
         "error.recovery.history_save.read_only"},
        {TalvoError::historyAudioCopyFailed(Cause::unknown), "error.history_audio_copy_failed",
         "error.recovery.history_audio"},
        {TalvoError::historyAudioCopyFailed(Cause::diskFull), "error.history_audio_copy_failed",
         "error.recovery.history_audio.disk_full"},
        {TalvoError::historyAudioCopyFailed(Cause::readOnly), "error.history_audio_copy_failed",
         "error.recovery.history_audio.read_only"},
    };
    // The plain case is the store's, of an unknown cause.
    EXPECT_EQ(TalvoError(TalvoError::historySaveFailed), table[0].error);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("fr")}) {
        L10n::setLanguage(language);
        for (const Case& c : table) {
            SCOPED_TRACE(language.toStdString() + " " + c.recoveryKey);
            // A failed audio copy has the same kind as a failed save, so the kind alone cannot
            // tell them apart; the description key does.
            EXPECT_EQ(c.error.kind(), TalvoError::Kind::historySaveFailed);
            EXPECT_EQ(c.error.descriptionKey(), QString::fromUtf8(c.key));
            EXPECT_EQ(c.error.recoveryKey(), QString::fromUtf8(c.recoveryKey));
            EXPECT_TRUE(L10n::hasKey(QString::fromUtf8(c.key)));
            EXPECT_TRUE(L10n::hasKey(QString::fromUtf8(c.recoveryKey)));
            const QString recovery = c.error.recoverySuggestion().value_or(QString());
            // A folder that cannot be written is not sent to free disk space.
            if (c.error.storageCause() == Cause::readOnly) {
                // Both phrases are tested in both passes, so an English text left in the French
                // catalogue would be caught too.
                EXPECT_FALSE(recovery.contains(QStringLiteral("disk is full")) ||
                             recovery.contains(QStringLiteral("disque est plein")))
                    << qPrintable(recovery);
            }
        }
        // Each is its own item.
        for (std::size_t i = 0; i < table.size(); ++i)
            for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].error, table[j].error);
    }
    // The loop ends in French, and the setting would otherwise carry over to later tests in the
    // same process.
    L10n::setLanguage(QStringLiteral("en"));
}
