#pragma once

#include "ui/about/update_feed.h"
#include "ui/about/update_installation.h"
#include "ui/about/updater_manager.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QFile;

// What the user sees of the update framework: its windows for a check the
// user asked for and for an update on its way. The standard one
// (update_user_driver.h) shows dialogs; a background check shows nothing.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    enum class Choice { install, later };
    // A user-initiated check found `item`. `canInstall`: the program can
    // download and install it itself; otherwise "install" opens its release
    // page. `explanation` tells the user which of the two and why, in their
    // words. `reply` is called once, on the main thread.
    virtual void showUpdateFound(const software_update::UpdateItem& item, const QString& currentVersion,
                                 bool canInstall, const QString& explanation, std::function<void(Choice)> reply) = 0;
    // A user-initiated check found nothing newer.
    virtual void showUpToDate(const QString& currentVersion) = 0;
    // Something the user asked for failed; `message` says what and the way out.
    virtual void showUpdaterError(const QString& message) = 0;
    // A download the user asked for: bytes so far of `total`.
    virtual void showDownloadProgress(qint64 received, qint64 total) = 0;
    // The update the user asked for is staged: install now (relaunching) or
    // on quit. `reply(true)` installs now.
    virtual void showReadyToInstall(const software_update::UpdateItem& item,
                                    std::function<void(bool installNow)> reply) = 0;
    // The session ended (an answer, an error, the program going).
    virtual void dismissUpdateSession() = 0;
};

// The program's own update framework: a signed feed over HTTPS, and for a
// self-contained install a verified download, staged beside the install and
// swapped in on quit or at once with a relaunch. Runs on the main thread;
// every network step is asynchronous, the unpacking and the swap block it
// briefly.
//
// Settings it keeps in the user defaults (UserDefaults::standard(), read
// each time they are needed):
//   "SUEnableAutomaticChecks"  Bool: checks by itself (at launch and daily)
//   "SUAutomaticallyUpdate"    Bool, false: downloads and stages updates by
//                              itself (the About page's automatic-install toggle)
//   "SUFeedURL"                String: the feed's address when the delegate
//                              names none; absent: the build's address
//                              (MURMELA_UPDATE_FEED_URL)
//
// A feed entry is offered only when it is newer, of a followed channel, no
// larger than an update may be and has HTTPS addresses; its download is kept
// only when its size is the feed's and its Ed25519 signature verifies under
// the built-in public key, and, unpacked, only when its signed manifest
// names the version and channel the feed announced, newer than the running
// one. Any other entry or download is dropped with a "[UPDATER]" line and
// leaves everything as it was: nothing unverified is unpacked or run, and
// only an install that is exactly its release is ever replaced.
class SoftwareUpdater : public QObject, public UpdateFramework {
    Q_OBJECT
public:
    struct Configuration {
        QString currentVersion;  // the running version
        QString executablePath;  // the running executable
        QStringList relaunchArguments;
        QString publicKey;       // base64 Ed25519 key
        QString defaultFeedURL;  // used when neither the delegate nor the user defaults name one
        // Opens a release page in the browser; done(false) when nothing opened.
        std::function<void(const QUrl&, std::function<void(bool)> done)> openURL;
        // Ends the program after a relaunch (QCoreApplication::quit by default).
        std::function<void()> quit;
        // The process whose end the relaunched program waits for; 0: this one.
        qint64 relaunchAfterProcess = 0;
        // How often a check runs by itself while automatic checks are on.
        int scheduledCheckIntervalMs = 24 * 60 * 60 * 1000;
        // How long one request may go without a byte.
        int transferTimeoutMs = 30000;
        // The program's own values: the build's version, key and feed, the
        // running executable and its arguments.
        static Configuration program();
    };

    explicit SoftwareUpdater(Configuration configuration, std::shared_ptr<UpdateUserDriver> userDriver,
                             QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    static constexpr const char* kAutomaticCheckKey = "SUEnableAutomaticChecks";
    static constexpr const char* kAutomaticUpdateKey = "SUAutomaticallyUpdate";
    static constexpr const char* kFeedURLKey = "SUFeedURL";

    // UpdateFramework
    QString name() const override { return QStringLiteral("MurmelaUpdate"); }
    void setDelegate(UpdateFrameworkDelegate* delegate) override { delegate_ = delegate; }
    bool start(QString* error) override;
    void checkForUpdatesByUser() override;
    void checkForUpdatesInBackground() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    QString automaticCheckKey() const override { return QString::fromLatin1(kAutomaticCheckKey); }

    const software_update::InstallLocation& installLocation() const { return location_; }
    // The update staged to install, when there is one.
    std::optional<software_update::UpdateItem> stagedItem() const { return staged_; }
    bool sessionInProgress() const { return bool(session_); }

signals:
    // A check, a download or an install ended (tests wait on it).
    void sessionFinished();

private:
    struct Session;
    void beginCheck(bool userInitiated);
    void feedArrived(QNetworkReply* reply);
    void offer(const software_update::UpdateItem& item);
    void startDownload(const software_update::UpdateItem& item);
    void downloadFinished(QNetworkReply* reply);
    void stage(const software_update::UpdateItem& item);
    void openReleasePage(const software_update::UpdateItem& item);
    // What the found window says of installing: by itself, or why not.
    QString installExplanation() const;
    void installStaged(bool relaunchAfter);
    void failSession(const QString& logLine, const QString& userMessage);
    void endSession();
    QUrl feedURL() const;

    Configuration configuration_;
    std::shared_ptr<UpdateUserDriver> userDriver_;
    UpdateFrameworkDelegate* delegate_ = nullptr;
    software_update::InstallLocation location_;
    QNetworkAccessManager* network_ = nullptr;
    QTimer scheduledCheck_;
    std::unique_ptr<Session> session_;
    std::optional<software_update::UpdateItem> staged_;
    bool started_ = false;
    bool startFailed_ = false;
    bool installing_ = false;
};
