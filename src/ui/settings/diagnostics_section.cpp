/*
 * Lets the user switch logging on, save the logger's archive to a chosen place and delete the
 * logs, and tells how each went. The constructor fills in the logger and the save panel when none
 * is given, builds the widgets and ties them to their actions. Both actions leave the work on the
 * files to the logger, then report through tell, which owns the one status line, and reveal, which
 * shows a path in the file manager. They share the number clearing_: each action raises it, so a
 * clearing that fails late can see that something newer has begun and stay quiet.
 */
#include "ui/settings/diagnostics_section.h"
#include "platform/settings_keys.h"

#include "base/debug_logger.h"
#include "core/async.h"
#include "core/l10n.h"
#include "platform/file_manager.h"
#include "platform/user_defaults.h"
#include "ui/settings/about_widgets.h"
#include "ui/settings/save_panel.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

const QString kDebugLogging = SettingsKeys::debugLoggingEnabled;
const QString kArchiveName = QStringLiteral("Murmela-logs.zip");


// For text in messages alone. Paths handed to reveal or saveCopy stay as they are, since the added
// zero-width spaces would make them name something else on disk.
QString native(const QString& path) { return DiagnosticsSection::shownPath(path); }

// The nearest folder that exists on the way up from `path` (the path itself
// when it does): what can be shown of a folder that has gone.
QString nearestExisting(const QString& path) {
    // Cleaned first, so that a trailing slash or a ".." does not cost or mislead a step. With only
    // "/a" on disk, "/a/b/c" is tried, then "/a/b", and "/a" is returned.
    QString current = QDir::cleanPath(path);
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).path();
        // The root is its own parent; without this test the loop would not end there.
        if (parent == current) break;
        current = parent;
    }
    return current;
}

// Writes a copy of `source` at `target` as a new file that takes the
// target's name only once it is complete (an earlier file of that name is
// replaced then, and kept when anything fails). Readable by the user alone:
// the archive holds dictated text. The reason in words on failure.
std::optional<QString> saveCopy(const QString& source, const QString& target) {
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) return input.errorString();
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly)) return output.errorString();
    // Set while the file is still empty, so the narrowing comes before the dictated text and not
    // after it.
    output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray block;
    // Copying in blocks keeps memory use small whatever the archive's size: 600 KiB goes as 256,
    // 256 and 88 KiB. An empty block ends the loop both at the end of the file and on a read
    // error, so the two are told apart below.
    while (!(block = input.read(256 * 1024)).isEmpty()) {
        if (output.write(block) != block.size()) {
            // Taken before cancelWriting, which puts an error text of its own in place of the real
            // one.
            const QString reason = output.errorString();
            output.cancelWriting();
            return reason;
        }
    }
    if (input.error() != QFileDevice::NoError) {
        output.cancelWriting();
        return input.errorString();
    }
    // Here the new file takes the target's name. The returns above leave before this point, so
    // they leave an earlier file untouched.
    if (!output.commit()) return output.errorString();
    return std::nullopt;
}

}  // namespace

QString DiagnosticsSection::shownPath(const QString& path) {
    QString shown = QDir::toNativeSeparators(path);
    // "/a/b" has 4 characters and becomes 6: one zero-width space after each of its two slashes.
    shown.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
    return shown;
}

DiagnosticsSection::DiagnosticsSection(QWidget* parent) : DiagnosticsSection(Sources{}, parent) {}

DiagnosticsSection::DiagnosticsSection(Sources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
    setObjectName(QStringLiteral("DiagnosticsSection"));
    // The logger is not owned here and must outlive the section.
    logger_ = sources_.logger ? sources_.logger : &DebugLogger::shared();
    // Filled in once, so exportLogs can call the panel without a test. An empty reveal stays empty
    // and is tested at each call instead.
    if (!sources_.savePanel) sources_.savePanel = SavePanel::system();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* title = makeLabel(L10n::string("about.diagnostics"), TextStyle::headline);
    title->setObjectName(QStringLiteral("diagnosticsTitle"));
    column->addWidget(title, 0, Qt::AlignHCenter);

    switch_ = new SettingSwitch(kDebugLogging, false, L10n::string("about.debug_logging"));
    switch_->setObjectName(QStringLiteral("debugLoggingSwitch"));
    switch_->setFocusPolicy(Qt::StrongFocus);
    switch_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    column->addWidget(switch_, 0, Qt::AlignHCenter);

    CentredBox* hintBox = nullptr;
    hint_ = makeParagraph(L10n::string("about.debug_logging_hint"), TextStyle::caption, Shade::secondary, &hintBox);
    hint_->setObjectName(QStringLiteral("debugLoggingHint"));
    column->addWidget(hintBox);

    auto* links = new QHBoxLayout;
    links->setSpacing(16);
    export_ = new LinkButton(QStringLiteral("square.and.arrow.up"), L10n::string("about.export_logs"));
    export_->setObjectName(QStringLiteral("exportLogsButton"));
    clear_ = new LinkButton(QStringLiteral("trash"), L10n::string("about.clear_logs"));
    clear_->setObjectName(QStringLiteral("clearLogsButton"));
    for (QPushButton* link : {export_, clear_}) {
        link->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
        links->addWidget(link);
    }
    column->addLayout(links);
    column->setAlignment(links, Qt::AlignHCenter);

    cleared_ = makeLabel(L10n::string("about.logs_cleared"), TextStyle::caption2, Shade::secondary);
    cleared_->setObjectName(QStringLiteral("logsClearedLabel"));
    cleared_->hide();
    column->addWidget(cleared_, 0, Qt::AlignHCenter);

    CentredBox* statusBox = nullptr;
    status_ = makeParagraph(QString(), TextStyle::caption, Shade::secondary, &statusBox);
    status_->setObjectName(QStringLiteral("diagnosticsStatus"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status_->hide();
    column->addWidget(statusBox);

    connect(export_, &QPushButton::clicked, this, &DiagnosticsSection::exportLogs);
    connect(clear_, &QPushButton::clicked, this, &DiagnosticsSection::clearLogs);
    // The hint follows the stored setting rather than the switch, so a change made elsewhere shows
    // or hides it too.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kDebugLogging) refreshHint();
    });
    // The signal tells of later changes only; the state at the start has to be read here.
    refreshHint();
}

void DiagnosticsSection::refreshHint() { hint_->setVisible(storedBool(kDebugLogging, false)); }

// An empty message hides the line, which is how both actions wipe an earlier outcome. The colour
// is set on each call, so a plain message after a problem loses the danger colour.
void DiagnosticsSection::tell(const QString& message, bool problem) {
    status_->setText(message);
    setTextColour(status_, problem ? kit::danger(this) : shade(this, Shade::secondary));
    status_->setVisible(!message.isEmpty());
}

void DiagnosticsSection::reveal(const QString& path) {
    if (sources_.reveal) {
        sources_.reveal({path});
        return;
    }
    // The file manager answers on the session bus: off the main thread.
    [](QString shown) -> QCoro::Task<> {
        // The path comes in as a parameter and the lambda captures nothing, so the coroutine can
        // go on after this call has returned and the lambda object is gone.
        QCoro::Task<FileManager::RevealOutcome> asking =
            async::onWorkerPool([shown] { return FileManager::revealItems({shown}); });
        co_await asking;
    }(path);
}

// Emits exportFinished on each way out except one: when the section was destroyed while the save
// panel was open.
void DiagnosticsSection::exportLogs() {
    cleared_->hide();
    tell(QString(), false);
    ++clearing_;  // a clearing still under way tells nothing over this export

    const std::optional<QString> archive = logger_->exportLogs();
    if (!archive) {
        // The logger gives no reason for a missing archive, so it is worked out from the folder:
        // none known, known but not there, or there, which leaves the packing itself as what
        // failed.
        const std::optional<QString> folder = logger_->logDirectoryURL();
        if (!folder) {
            tell(L10n::string("about.export.no_log_folder"), true);
        } else if (!QFileInfo(*folder).isDir()) {
            // The file manager gets the nearest folder that still exists, while the message names
            // the folder that was expected.
            reveal(nearestExisting(*folder));
            tell(L10n::string(QStringLiteral("about.export.no_logs %@"), {native(*folder)}), true);
        } else {
            reveal(*folder);
            tell(L10n::string(QStringLiteral("about.export.archive_failed %@"), {native(*folder)}), true);
        }
        emit exportFinished();
        return;
    }

    SavePanel::Request request;
    request.allowedExtension = QStringLiteral("zip");
    request.typeDescription = L10n::string("about.export.archive_type");
    request.proposedFileName = kArchiveName;
    request.canCreateDirectories = true;
    // The modal panel runs events of its own, and the section may be deleted in the meantime.
    // After it no member may be touched before this pointer is tested.
    const QPointer<DiagnosticsSection> alive(this);
    const std::optional<QString> chosen = sources_.savePanel->runModal(request, window());
    if (!alive) return;
    if (!chosen || chosen->isEmpty()) {
        emit exportFinished();
        return;
    }

    // Made absolute so that the comparison, the message and the file manager do not depend on the
    // working directory.
    const QString target = QFileInfo(*chosen).absoluteFilePath();
    std::optional<QString> failure;
    // A folder is ruled out before any copying, and the archive chosen as its own target is not
    // copied onto itself. An empty failure means the file is in place.
    if (QFileInfo(target).isDir())
        failure = L10n::string(QStringLiteral("about.export.target_is_folder"));
    else if (QFileInfo(target) == QFileInfo(*archive))
        failure = std::nullopt;  // the archive itself: already where it is wanted
    else
        failure = saveCopy(*archive, target);
    if (!failure) {
        reveal(target);
        tell(L10n::string(QStringLiteral("about.export.saved %@"), {native(target)}), false);
    } else {
        // The target was not written, so the archive is shown, being the file the user can still
        // fetch by hand.
        reveal(*archive);
        tell(L10n::string(QStringLiteral("about.export.save_failed %1$@ %2$@ %3$@"),
                          {native(target), *failure, native(QFileInfo(*archive).path())}),
             true);
    }
    emit exportFinished();
}

void DiagnosticsSection::clearLogs() {
    tell(QString(), false);
    cleared_->show();
    // A first clearing gets 1 and a second 2. If the first then reports a failure, 1 no longer
    // equals clearing_ and it says nothing; an export started in between has the same effect.
    const int clearing = ++clearing_;
    const std::optional<QString> folder = logger_->logDirectoryURL();
    const QPointer<DiagnosticsSection> guard(this);
    logger_->clearLogs([guard, clearing, folder](const QStringList& notRemoved) {
        // Posted to the main thread, whatever thread the logger answers on, because the guard and
        // the widgets may only be used there. The application is the context object since the
        // section may be gone by then.
        QMetaObject::invokeMethod(
            qApp,
            [guard, clearing, folder, notRemoved] {
                if (!guard) return;
                if (clearing == guard->clearing_ && !notRemoved.isEmpty() && folder) {
                    guard->cleared_->hide();
                    guard->reveal(*folder);
                    guard->tell(L10n::string(QStringLiteral("about.clear.failed %1$@ %2$@"),
                                             {notRemoved.join(QStringLiteral("; ")), native(*folder)}),
                                true);
                }
                // Emitted for an overtaken clearing too, so each clearing is answered once as long
                // as the section lives.
                emit guard->clearFinished();
            },
            Qt::QueuedConnection);
    });
}
