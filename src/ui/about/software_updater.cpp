/*
 * Takes an update from the feed to a replaced installation: a check fetches and parses the feed,
 * picks an item, downloads it into the staging folder, verifies signature and manifest, and keeps
 * it staged until the user agrees or the program ends. `session_` is the one piece of work under
 * way, and the network handlers compare their reply with it before acting. `staged_` outlives the
 * session, and `installing_` keeps checks and second installs out during a replacement. start()
 * must have succeeded before a check does anything. Silent and user-started checks share this path
 * and differ in what is shown.
 */
#include "ui/about/software_updater.h"

#include "core/console.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/kit/app_build_settings.h"
#include "ui/kit/app_info.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <unistd.h>

using software_update::UpdateItem;

namespace {

// A feed is a short list; anything longer is not one.
constexpr qint64 kMaxFeedBytes = 1 << 20;

void log(const QString& line) { Console::printLine(QStringLiteral("[UPDATER] ") + line); }


}  // namespace

// The state of one check and the download that may follow it. It exists from beginCheck() to
// endSession(), and its presence is what keeps a second check from starting.
struct SoftwareUpdater::Session {
    // Can turn true midway, when the user asks during a silent check, so it is read at the moment
    // something would be shown.
    bool userInitiated = false;
    // The request now running. Handlers treat a reply that differs from it as stale, and it is
    // cleared once the reply has finished.
    QPointer<QNetworkReply> reply;
    // Set by offer() before a download starts; the download handlers read the announced size from
    // it.
    std::optional<UpdateItem> item;
    std::unique_ptr<QFile> file;
    // Bytes of the archive taken so far, held against the size the feed announced.
    qint64 received = 0;
    // Tells downloadFinished() that the transfer was stopped for its length, which the reply's
    // error alone would show as an ordinary abort.
    bool oversize = false;
};

SoftwareUpdater::Configuration SoftwareUpdater::Configuration::program() {
    Configuration configuration;
    configuration.currentVersion = AppInfo::version();
    configuration.executablePath = QCoreApplication::applicationFilePath();
    // The program's own name is dropped, because installStaged() puts the executable's path in
    // front of these arguments itself.
    configuration.relaunchArguments = QCoreApplication::arguments().mid(1);
    configuration.publicKey = software_update::builtInPublicKey();
    configuration.defaultFeedURL = QStringLiteral(MURMELA_UPDATE_FEED_URL);
    configuration.openURL = [](const QUrl& url, std::function<void(bool)> done) {
        AppInfo::openWithDesktop(url, nullptr, std::move(done));
    };
    configuration.quit = [] { QCoreApplication::quit(); };
    return configuration;
}

SoftwareUpdater::SoftwareUpdater(Configuration configuration, std::shared_ptr<UpdateUserDriver> userDriver,
                                 QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), userDriver_(std::move(userDriver)) {
    // A replacement cut short on a file system without exchange (a crash, a
    // power cut) is completed first: until then the folder is not the
    // release its manifest lists.
    const QString resumed = software_update::resumeInterruptedReplacement(configuration_.executablePath);
    if (!resumed.isEmpty()) log(resumed);
    location_ = software_update::locateInstall(configuration_.executablePath);
    // Only the interval is set here; the timer begins to run in start(), so an updater that was
    // not started makes no checks.
    scheduledCheck_.setInterval(configuration_.scheduledCheckIntervalMs);
    // The setting is tested at each tick, so a change takes effect without a restart, and a
    // switched-off check passes without the log line checkForUpdatesInBackground() would write.
    connect(&scheduledCheck_, &QTimer::timeout, this, [this] {
        if (automaticallyChecksForUpdates()) checkForUpdatesInBackground();
    });
    // An update staged and not installed at once goes in as the program ends.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // Passing false means no relaunch and no messages to the user, as the program is already
        // leaving. The handler does nothing after an install made earlier in this run, because
        // that one cleared `staged_`.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            if (staged_ && !installing_) installStaged(false);
        });
    }
}

SoftwareUpdater::~SoftwareUpdater() {
    // Out of the session first: the aborted reply reports to nobody.
    const std::unique_ptr<Session> session = std::move(session_);
    if (session && session->reply) session->reply->abort();
}

// May be called again: after a success it returns true at once, and after a failure it tries anew.
// `error` may be null.
bool SoftwareUpdater::start(QString* error) {
    if (started_) return true;
    // Updates are chosen and accepted by comparing with the running version, so without a readable
    // one there is nothing to compare.
    if (!software_update::parseVersion(configuration_.currentVersion)) {
        if (error)
            *error =
                QStringLiteral("the running version \"%1\" is not a version number").arg(configuration_.currentVersion);
        // Lets beginCheck() tell a failed start, which the user is told about, from one that has
        // not happened yet, which stays silent.
        startFailed_ = true;
        return false;
    }
    network_ = new QNetworkAccessManager(this);
    started_ = true;
    if (location_.selfContained) {
        // What an earlier run left staged is not trusted: it is fetched and
        // verified again when it is still the newest.
        software_update::discardStaging(location_);
        if (!software_update::isUsablePublicKey(configuration_.publicKey))
            log(QStringLiteral("No update signing key is built in: updates are announced only"));
    } else {
        log(QStringLiteral("Updates are announced only: ") + location_.reason);
    }
    // Runs for installations that cannot replace themselves too, since they still announce
    // updates. The first scheduled check comes one interval from now, not at once.
    scheduledCheck_.start();
    return true;
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
    return UserDefaults::standard().boolForKey(QString::fromLatin1(kAutomaticCheckKey));
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool on) {
    UserDefaults::standard().setBool(QString::fromLatin1(kAutomaticCheckKey), on);
}

bool SoftwareUpdater::automaticallyDownloadsUpdates() const {
    return UserDefaults::standard().boolForKey(QString::fromLatin1(kAutomaticUpdateKey));
}

void SoftwareUpdater::setAutomaticallyDownloadsUpdates(bool on) {
    UserDefaults::standard().setBool(QString::fromLatin1(kAutomaticUpdateKey), on);
}

// The delegate's answer comes first and is taken as it stands, then the stored address, then the
// built-in one. The caller checks the result, whichever source it came from.
QUrl SoftwareUpdater::feedURL() const {
    if (delegate_)
        if (const std::optional<QString> answer = delegate_->feedURLString()) return QUrl(*answer);
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(QString::fromLatin1(kFeedURLKey));
    // A stored value of blanks counts as not set and falls through to the default.
    if (stored && !stored->trimmed().isEmpty()) return QUrl(stored->trimmed());
    return QUrl(configuration_.defaultFeedURL);
}

void SoftwareUpdater::checkForUpdatesByUser() { beginCheck(true); }

void SoftwareUpdater::checkForUpdatesInBackground() {
    if (!automaticallyChecksForUpdates()) {
        log(QStringLiteral("Automatic checks are off; no background check"));
        return;
    }
    beginCheck(false);
}

// Decides by state, in this order: not started, a session under way, an install under way, an
// update already staged, and only then a new fetch of the feed.
void SoftwareUpdater::beginCheck(bool userInitiated) {
    if (!started_) {
        // The user asked: told why nothing can be checked.
        if (userInitiated && startFailed_) userDriver_->showUpdaterError(L10n::string("updates.error.not_started"));
        return;
    }
    // Because the flag is read when there is something to show, a silent check or download that
    // the user joins here shows its outcome, and from then on its progress.
    if (session_) {
        // A check under way answers the user too.
        if (userInitiated) session_->userInitiated = true;
        return;
    }
    if (installing_) return;
    // The staged update is offered again without asking the feed. A background check does not stop
    // here; it goes on to see whether something newer has appeared.
    if (userInitiated && staged_) {
        // A copy, because installStaged() clears `staged_` and the item is still in use by the
        // prompt.
        const UpdateItem item = *staged_;
        // This session fetches nothing. It is there so that endSession() pairs willShowUpdate()
        // with willFinishUpdateSession(), which is sent for user-started sessions only.
        session_ = std::make_unique<Session>();
        session_->userInitiated = true;
        if (delegate_) delegate_->willShowUpdate(true);
        userDriver_->showReadyToInstall(item, [this](bool installNow) {
            if (installNow) installStaged(true);
        });
        endSession();
        return;
    }
    session_ = std::make_unique<Session>();
    session_->userInitiated = userInitiated;
    const QUrl url = feedURL();
    // Tested before the request is made, so a stored or delegate-given address that is not allowed
    // is not contacted at all.
    if (!software_update::isAllowedUpdateURL(url)) {
        failSession(
            QStringLiteral("Update check failed: the feed address \"%1\" is not an HTTPS address").arg(url.toString()),
            L10n::string("updates.error.feed_address"));
        return;
    }
    QNetworkRequest request(url);
    // Lets Qt follow redirects but not from HTTPS down to HTTP. feedArrived() still checks the
    // address finally reached.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(configuration_.transferTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Murmela/%1 (Linux)").arg(configuration_.currentVersion));
    QNetworkReply* reply = network_->get(request);
    session_->reply = reply;
    // Stops an overlong feed while it arrives instead of collecting it all: past 1048576 bytes the
    // abort finishes the reply with an error, and feedArrived() reports a failed check.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxFeedBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
}

void SoftwareUpdater::feedArrived(QNetworkReply* reply) {
    // Deleted later, not now, because this runs inside the reply's own finished signal.
    reply->deleteLater();
    // A reply whose session has ended, or been followed by another, is dropped without a word.
    if (!session_ || session_->reply != reply) return;
    // Cleared so that endSession() does not abort a reply that has already finished.
    session_->reply = nullptr;
    if (reply->error() != QNetworkReply::NoError) {
        failSession(QStringLiteral("Update check failed: %1").arg(reply->errorString()),
                    L10n::string("updates.error.check_failed"));
        return;
    }
    // A redirect may not lead where the feed could not be fetched from.
    if (!software_update::isAllowedUpdateURL(reply->url())) {
        failSession(QStringLiteral("Update check failed: the feed was redirected to \"%1\", not an HTTPS address")
                        .arg(reply->url().toString()),
                    L10n::string("updates.error.feed_address"));
        return;
    }
    const QByteArray body = reply->readAll();
    QString error;
    // The length is tested again on the complete body. When it is too long the parser is skipped
    // and `error` stays empty, which the message below uses to name the reason.
    const std::optional<software_update::ParsedFeed> feed =
        body.size() > kMaxFeedBytes ? std::nullopt : software_update::parseFeed(body, &error);
    if (!feed) {
        failSession(QStringLiteral("Update check failed: %1")
                        .arg(error.isEmpty() ? QStringLiteral("the feed is too long") : error),
                    L10n::string("updates.error.check_failed"));
        return;
    }
    // Entries the parser rejected are only logged; the remaining ones still take part in the
    // choice.
    for (const QString& line : feed->rejected) log(QStringLiteral("Ignoring feed %1").arg(line));
    // Without a delegate the set of extra channels is empty.
    const QSet<QString> channels = delegate_ ? delegate_->allowedChannels() : QSet<QString>();
    const software_update::Choice choice =
        software_update::chooseUpdate(feed->items, configuration_.currentVersion, channels);
    for (const QString& line : choice.ignored) log(line);
    if (!choice.item) {
        // The delegate hears this for silent checks too; the box below is for a user who asked.
        if (delegate_) delegate_->didNotFindUpdate(L10n::string("updates.up_to_date %@", {configuration_.currentVersion}));
        if (session_->userInitiated) {
            if (delegate_) delegate_->willShowUpdate(true);
            userDriver_->showUpToDate(configuration_.currentVersion);
        }
        endSession();
        return;
    }
    offer(*choice.item);
}

// Sends a found item one of four ways: to the install prompt when it is already staged, to a
// silent download, to a question for the user, or nowhere.
void SoftwareUpdater::offer(const UpdateItem& item) {
    if (delegate_) delegate_->didFindValidUpdate(item);
    session_->item = item;
    const bool userInitiated = session_->userInitiated;
    // Only an equal item is spared a second download. A different one goes on, and startDownload()
    // then withdraws the staged one.
    if (staged_ && *staged_ == item) {
        if (userInitiated) {
            if (delegate_) delegate_->willShowUpdate(true);
            userDriver_->showReadyToInstall(item, [this](bool installNow) {
                if (installNow) installStaged(true);
            });
        }
        endSession();
        return;
    }
    // Both are needed: a folder the program may replace itself, and a key to verify the archive
    // with. Otherwise the user's choice leads to the release page instead of a download.
    const bool canInstall = location_.selfContained && software_update::isUsablePublicKey(configuration_.publicKey);
    // A silent check asks nothing. If it may not download, it ends here, the delegate having been
    // told of the item above.
    if (!userInitiated) {
        if (canInstall && automaticallyDownloadsUpdates())
            startDownload(item);
        else
            endSession();
        return;
    }
    if (delegate_) delegate_->willShowUpdate(true);
    QPointer<SoftwareUpdater> self(this);
    // The session stays open until the answer comes, so scheduled checks in the meantime return
    // early in beginCheck().
    userDriver_->showUpdateFound(item, configuration_.currentVersion, canInstall, installExplanation(),
                                 [self, item, canInstall](UpdateUserDriver::Choice choice) {
                                     // The answer may come late: one that arrives after the
                                     // updater or the session has gone is ignored.
                                     if (!self || !self->session_) return;
                                     if (choice != UpdateUserDriver::Choice::install) {
                                         self->endSession();
                                         return;
                                     }
                                     if (canInstall)
                                         self->startDownload(item);
                                     else
                                         self->openReleasePage(item);
                                 });
}

// Tells the user why the update can or cannot be installed from here. A self-contained folder has
// two texts, as it still needs a usable key.
QString SoftwareUpdater::installExplanation() const {
    using software_update::InstallKind;
    const QString folder = location_.folder;
    switch (location_.kind) {
    case InstallKind::selfContained:
        return software_update::isUsablePublicKey(configuration_.publicKey) ? L10n::string("updates.found.self_contained")
                                                                            : L10n::string("updates.found.unsigned_build");
    case InstallKind::packageManaged:
        return L10n::string("updates.found.managed");
    case InstallKind::notFromArchive:
        return L10n::string("updates.found.not_from_archive");
    case InstallKind::unlisted:
        return L10n::string("updates.found.unlisted %@", {folder});
    case InstallKind::sharedFolder:
    case InstallKind::rootFolder:
        return L10n::string("updates.found.shared_folder %@", {folder});
    case InstallKind::changedFiles:
        return L10n::string("updates.found.changed_files %@", {folder});
    case InstallKind::notWritable:
        return L10n::string("updates.found.not_writable %@", {folder});
    }
    // Each case above returns, so this is reached only by a value outside the listed kinds.
    return L10n::string("updates.found.not_from_archive");
}

void SoftwareUpdater::openReleasePage(const UpdateItem& item) {
    log(QStringLiteral("Opening the release page of %1: %2").arg(item.version, item.releaseNotesURL.toString()));
    QPointer<SoftwareUpdater> self(this);
    const QUrl url = item.releaseNotesURL;
    // The session ends before the desktop answers, so a slow or silent desktop does not hold up
    // later checks. A failure is shown afterwards with the address, for the user to open by hand.
    endSession();
    if (!configuration_.openURL) return;
    configuration_.openURL(url, [self, url](bool opened) {
        if (opened || !self) return;
        self->userDriver_->showUpdaterError(L10n::string("updates.error.open_release_page %@", {url.toString()}));
    });
}

void SoftwareUpdater::startDownload(const UpdateItem& item) {
    // The staging folder is made anew: an update staged before goes.
    if (staged_) {
        const UpdateItem withdrawn = *staged_;
        // Cleared before the delegate is told, so it already finds nothing staged. The false marks
        // a withdrawal in favour of another download; a failed install passes true.
        staged_.reset();
        if (delegate_) delegate_->didWithdrawStagedUpdate(withdrawn, false);
    }
    QString error;
    if (!software_update::prepareStaging(location_, &error)) {
        failSession(QStringLiteral("Ignoring %1: %2").arg(item.version, error), L10n::string("updates.error.staging"));
        return;
    }
    auto file = std::make_unique<QFile>(location_.downloadFile());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failSession(QStringLiteral("Ignoring %1: cannot write %2").arg(item.version, file->fileName()),
                    L10n::string("updates.error.staging"));
        return;
    }
    // Owned by the session, so the file is closed with it when the session ends early.
    session_->file = std::move(file);
    session_->received = 0;
    log(QStringLiteral("Downloading %1 from %2").arg(item.version, item.downloadURL.toString()));
    QNetworkRequest request(item.downloadURL);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(configuration_.transferTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    session_->reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (!session_ || session_->reply != reply || !session_->file) return;
        const QByteArray bytes = reply->readAll();
        session_->received += bytes.size();
        // Stops as soon as the announced size is passed: with 1000 bytes announced and 900
        // received, a further 200 make 1100 and end the transfer before they are written. The flag
        // is set before abort(), since abort() itself brings on the finished handler that reads
        // it.
        if (session_->received > session_->item->size) {
            session_->oversize = true;
            reply->abort();
            return;
        }
        if (session_->file->write(bytes) != bytes.size()) reply->abort();
        if (session_->userInitiated) userDriver_->showDownloadProgress(session_->received, session_->item->size);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { downloadFinished(reply); });
}

// Runs the tests from cheap to costly: length, disk, network, address, exact size, signature, then
// the archive's contents. The first that fails empties the staging folder and ends the session, so
// each refusal must be followed by a return.
void SoftwareUpdater::downloadFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (!session_ || session_->reply != reply) return;
    session_->reply = nullptr;
    // A copy, because ending the session destroys the original while the item is still in use here
    // and in stage().
    const UpdateItem item = *session_->item;
    if (reply->error() == QNetworkReply::NoError) {
        // Bytes that came in after the last readyRead are still waiting in the reply and belong to
        // the file.
        const QByteArray rest = reply->readAll();
        session_->received += rest.size();
        if (session_->received <= item.size)
            session_->file->write(rest);
        else
            session_->oversize = true;
    }
    // Buffered bytes go out here, so a disk that cannot take them is noticed before the file is
    // read back.
    const bool written = session_->file->flush();
    session_->file->close();
    const QString ignoring = QStringLiteral("Ignoring %1: ").arg(item.version);
    auto refuse = [&](const QString& why, const char* messageKey) {
        software_update::discardStaging(location_);
        failSession(ignoring + why, L10n::string(messageKey));
    };
    // Comes before the network tests, because a transfer stopped for its length also carries an
    // abort error and would be reported as a failed download.
    if (session_->oversize) {
        refuse(QStringLiteral("the download is larger than the feed's %1 bytes").arg(item.size),
               "updates.error.download_damaged");
        return;
    }
    if (!written) {
        refuse(QStringLiteral("cannot write %1").arg(location_.downloadFile()), "updates.error.staging");
        return;
    }
    // Names how far a broken transfer got, for example 700 of 1000 bytes. Errors with the full
    // count reached fall to the next test.
    if (reply->error() != QNetworkReply::NoError && session_->received < item.size) {
        refuse(QStringLiteral("the download ended after %1 of %2 bytes (%3)")
                   .arg(session_->received)
                   .arg(item.size)
                   .arg(reply->errorString()),
               "updates.error.download_failed");
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        refuse(QStringLiteral("the download failed: %1").arg(reply->errorString()), "updates.error.download_failed");
        return;
    }
    if (!software_update::isAllowedUpdateURL(reply->url())) {
        refuse(
            QStringLiteral("the download was redirected to \"%1\", not an HTTPS address").arg(reply->url().toString()),
            "updates.error.download_failed");
        return;
    }
    // Catches a transfer that ended without an error but short, such as 990 bytes where the feed
    // says 1000.
    if (session_->received != item.size) {
        refuse(QStringLiteral("the download is %1 bytes, the feed says %2").arg(session_->received).arg(item.size),
               "updates.error.download_damaged");
        return;
    }
    // The whole file, mapped: checked before anything of it is unpacked.
    QFile file(location_.downloadFile());
    // A file that cannot be opened or mapped gives null and counts as unverified. The byte array
    // below does not copy the data, so the mapping must last until the verification has returned.
    uchar* mapped = file.open(QIODevice::ReadOnly) ? file.map(0, file.size()) : nullptr;
    const bool verified = mapped && software_update::verifySignature(
                                        QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), file.size()),
                                        item.signature, configuration_.publicKey);
    if (mapped) file.unmap(mapped);
    file.close();
    if (!verified) {
        refuse(QStringLiteral("its signature does not verify"), "updates.error.signature");
        return;
    }
    QString error;
    software_update::ReleaseManifest release;
    if (!software_update::unpackStagedUpdate(location_, &release, &error)) {
        refuse(error, "updates.error.download_damaged");
        return;
    }
    // The feed is not signed; the archive's own manifest is: it must be the
    // release the feed announced, and newer than what runs.
    auto channelName = [](const QString& channel) {
        return channel.isEmpty() ? QStringLiteral("the default channel")
                                 : QStringLiteral("channel \"%1\"").arg(channel);
    };
    // Versions that cannot be compared become 1, which counts as different and refuses the
    // archive.
    if (software_update::compareVersions(release.version, item.version).value_or(1) != 0) {
        refuse(QStringLiteral("the archive holds version %1, not the announced %2").arg(release.version, item.version),
               "updates.error.wrong_release");
        return;
    }
    // Keeps a correctly signed release of one channel from being installed under an announcement
    // for another.
    if (release.channel != item.channel) {
        refuse(QStringLiteral("the archive is of %1, not %2 as announced")
                   .arg(channelName(release.channel), channelName(item.channel)),
               "updates.error.wrong_release");
        return;
    }
    // Here an impossible comparison becomes 0, which refuses as well. An archive of 2.4.0 offered
    // to a running 2.4.0 also gives 0 and is turned away, so neither a repeat nor a downgrade gets
    // in.
    if (software_update::compareVersions(release.version, configuration_.currentVersion).value_or(0) <= 0) {
        refuse(QStringLiteral("the archive's version %1 is not newer than the running %2")
                   .arg(release.version, configuration_.currentVersion),
               "updates.error.wrong_release");
        return;
    }
    // The archive has served once its contents are unpacked and accepted; installing works from
    // the unpacked files.
    QFile::remove(location_.downloadFile());
    stage(item);
}

// Records the verified update and ends the session. After a silent download no prompt appears: the
// update waits for the delegate's callback, the user's next check or the program's end.
void SoftwareUpdater::stage(const UpdateItem& item) {
    // Set before the delegate is called, so that a delegate which runs the install callback at
    // once finds something staged.
    staged_ = item;
    if (delegate_) delegate_->didDownloadUpdate(item);
    QPointer<SoftwareUpdater> self(this);
    std::function<void()> installNow = [self] {
        if (self) self->installStaged(true);
    };
    if (delegate_) delegate_->willInstallUpdateOnQuit(item, installNow);
    if (session_ && session_->userInitiated) {
        userDriver_->showReadyToInstall(item, [self](bool now) {
            if (now && self) self->installStaged(true);
        });
    }
    endSession();
}

// True for `relaunchAfter` means someone wants the update now: errors are shown and the program
// restarts. False is the install at the program's end, which only logs. Calls without a staged
// update, or during an install, do nothing, so a late second answer to a prompt is harmless.
void SoftwareUpdater::installStaged(bool relaunchAfter) {
    if (!staged_ || installing_) return;
    // Set before the delegate is told, so nothing it calls can start a second install or a check.
    installing_ = true;
    const UpdateItem item = *staged_;
    if (delegate_) delegate_->willInstallUpdate(item);
    QString error;
    if (!software_update::replaceInstall(location_, &error)) {
        log(QStringLiteral("Install failed: ") + error);
        // Nothing was replaced; what was staged is not tried again.
        software_update::discardStaging(location_);
        // Cleared with the staging folder, so the update is not offered as ready again; a later
        // check may download it anew. Resetting `installing_` lets such checks start.
        staged_.reset();
        installing_ = false;
        if (delegate_) delegate_->didWithdrawStagedUpdate(item, true);
        if (relaunchAfter) userDriver_->showUpdaterError(L10n::string("updates.error.install_failed"));
        emit sessionFinished();
        return;
    }
    // `installing_` stays set after a success, so this process, now older than its folder, begins
    // no further check.
    staged_.reset();
    log(QStringLiteral("Installed %1 into %2").arg(item.version, location_.folder));
    if (!relaunchAfter) {
        emit sessionFinished();
        return;
    }
    // The new program starts once this process has gone: it finds no
    // instance running and becomes the one.
    software_update::InstallLocation relaunched = location_;
    // Only the copy is changed: relaunch() is to start a shell that waits, while `location_` keeps
    // the real program for the arguments and the log.
    relaunched.executablePath = QStringLiteral("/bin/sh");
    // Polls the process's stat line every tenth of a second until it is gone. The name in
    // parentheses may itself hold spaces or parentheses, so everything up to the last ") " is cut:
    // "4711 (murmela) S 1" leaves "S 1" and waits on, while a leading Z, a zombie, counts as gone.
    // Then shift drops the process number and exec turns the shell into the program.
    const QString waiter = QStringLiteral(
        "while s=$(cat /proc/$1/stat 2>/dev/null); do case ${s##*) } in Z*) break;; esac; sleep 0.1; done; "
        "shift; exec \"$@\"");
    // The order matters: after "-c" and the script, "sh" becomes $0, the process number $1 and the
    // executable $2, which the shift moves to the front for exec. The number is this process's own
    // unless the configuration gives one above zero.
    QStringList arguments{QStringLiteral("-c"), waiter, QStringLiteral("sh"),
                          QString::number(configuration_.relaunchAfterProcess > 0 ? configuration_.relaunchAfterProcess
                                                                                  : qint64(::getpid())),
                          location_.executablePath};
    arguments += configuration_.relaunchArguments;
    // The new files are in place by now, so a failure here undoes nothing: the user is told and
    // the running program stays open.
    if (!software_update::relaunch(relaunched, arguments, &error)) {
        log(QStringLiteral("Relaunch failed: ") + error);
        userDriver_->showUpdaterError(L10n::string("updates.error.relaunch_failed"));
        emit sessionFinished();
        return;
    }
    log(QStringLiteral("Relaunching %1").arg(location_.executablePath));
    userDriver_->dismissUpdateSession();
    emit sessionFinished();
    // Last, after the prompt is dismissed and the signal is sent, because the waiting shell starts
    // the new program only once this process has ended.
    if (configuration_.quit) configuration_.quit();
}

// The log gets the technical reason, the user a translated one and only after asking. The session
// is gone on return, so callers leave at once.
void SoftwareUpdater::failSession(const QString& logLine, const QString& userMessage) {
    log(logLine);
    if (session_ && session_->userInitiated) userDriver_->showUpdaterError(userMessage);
    endSession();
}

// Does nothing without a session, so it can be called again without a second signal.
void SoftwareUpdater::endSession() {
    if (!session_) return;
    // Out of the session first: an aborted reply reports to nobody.
    const QPointer<QNetworkReply> reply = session_->reply;
    // Read before the reset, which destroys the session that holds it.
    const bool userInitiated = session_->userInitiated;
    session_.reset();
    if (reply) reply->abort();
    if (userInitiated && delegate_) delegate_->willFinishUpdateSession();
    // Sent for silent sessions too. It comes last, when `session_` is already empty, so a listener
    // may begin a new check from it.
    emit sessionFinished();
}
