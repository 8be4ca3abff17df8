/*
 * Opens an SQLite store against a declared schema, creates its tables when it has none, and hands
 * out the Qt connection to it. An existing file is first examined through SQLite's C API on a
 * short-lived handle, so a file of the wrong version or shape is refused before Qt opens it. The
 * Qt connection is kept by name: open() registers it, database() looks it up and the destructor
 * removes it. A small key and value table beside the entities holds data about the store itself. A
 * store can also be renamed out of the way together with its journals, which leaves its path free
 * for a new one.
 */
#include "platform/model_container.h"
#include "core/murmela_error.h"

#include "platform/paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <QUuid>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kMetadataTable = "store_metadata";
// The files SQLite keeps beside a store; they belong to it and travel with it.
constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

// user_version holds the schema version as major*10000 + minor*100 + patch.
int versionNumber(const QString& version) {
    // "1.2.3" goes 1, 102, 10203, and "1.2" gives 10200 because a missing part counts as 0. Minor
    // and patch have two digits each, so they must stay below 100 for two versions not to share a
    // number.
    const QStringList parts = version.split(QLatin1Char('.'));
    int number = 0;
    for (int i = 0; i < 3; ++i) number = number * 100 + (i < parts.size() ? parts.at(i).toInt() : 0);
    return number;
}

QString sqliteMessage(sqlite3* db, int code) {
    // The handle can be null when the open itself ran out of memory; the code's general text
    // serves then. The text is copied into the QString, so the caller may close the handle
    // afterwards.
    if (db) return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(code));
}

// Looks at an existing file, read-only unless `recover`. Returns true when the
// file can be used (`isEmpty` tells whether it still needs the schema);
// otherwise false with `error` saying why and `code` SQLite's extended code.
bool inspectWith(const PersistentSchema& schema, const QString& path, bool recover, bool* isEmpty, QString* error,
                 int* code) {
    sqlite3* db = nullptr;
    // Percent-encoding keeps a '?', '#' or '%' in the path from being read as part of the URI.
    // Both values go into one arg() call, which substitutes in a single pass, so an escape such as
    // %20 from the path is not taken for a placeholder. Neither mode creates a missing file.
    const QByteArray uri = QStringLiteral("file:%1?mode=%2")
                               .arg(QString::fromUtf8(QUrl::toPercentEncoding(path, "/")),
                                    recover ? QStringLiteral("rw") : QStringLiteral("ro"))
                               .toUtf8();
    int rc = sqlite3_open_v2(uri.constData(), &db,
                             (recover ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_URI, nullptr);
    *code = rc;
    if (rc != SQLITE_OK) {
        *error = sqliteMessage(db, rc);
        // A failed open usually still allocates a handle, which has to be closed; closing null
        // does nothing.
        sqlite3_close(db);
        return false;
    }
    // The code is read before the close because the close frees the handle, and inspectExisting()
    // decides from it whether to try again. Finalize any statement before calling this:
    // sqlite3_close() refuses to close a handle that still has one.
    auto fail = [&](const QString& message) {
        *error = message;
        *code = sqlite3_extended_errcode(db);
        sqlite3_close(db);
        return false;
    };
    // Reading the schema forces SQLite to parse the header.
    std::vector<QString> tables;
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table'", -1, &statement, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteMessage(db, rc));
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        tables.push_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return fail(sqliteMessage(db, rc));
    // A file of zero bytes is a valid database without tables, so it lands here too. The version
    // is not looked at in this case, since open() will write it along with the schema.
    if (tables.empty()) {
        *isEmpty = true;
        sqlite3_close(db);
        return true;
    }
    *isEmpty = false;

    int userVersion = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK) {
        if (sqlite3_step(statement) == SQLITE_ROW) userVersion = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    // The versions must be equal; an older store is not upgraded here.
    if (userVersion != versionNumber(schema.version))
        return fail(QStringLiteral("The store's schema version (%1) is not %2").arg(userVersion).arg(schema.version));

    for (const PersistentEntity& entity : schema.entities) {
        const QByteArray sql = QStringLiteral("PRAGMA table_info(\"%1\")").arg(entity.name).toUtf8();
        rc = sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
        if (rc != SQLITE_OK) return fail(sqliteMessage(db, rc));
        QStringList columns;
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        sqlite3_finalize(statement);
        if (columns.isEmpty()) return fail(QStringLiteral("The store has no entity %1").arg(entity.name));
        for (const PersistentAttribute& attribute : entity.attributes)
            if (!columns.contains(attribute.name))
                return fail(QStringLiteral("The store's entity %1 has no attribute %2").arg(entity.name, attribute.name));
    }
    sqlite3_close(db);
    return true;
}

// Looks at an existing file without writing to it, with one exception: a
// store that a crash left in the middle of a save has a hot journal, which
// SQLite rolls back (its own recovery, as at any open) only where it may
// write. That store is opened read-write once, and comes back as it was at
// its last completed save.
bool inspectExisting(const PersistentSchema& schema, const QString& path, bool* isEmpty, QString* error) {
    int code = SQLITE_OK;
    if (inspectWith(schema, path, false, isEmpty, error, &code)) return true;
    // This is an extended result code, so the primary code would not do for the comparison. Other
    // failures are final and keep the first attempt's message. After a successful second attempt
    // `error` still holds the first one's text, so read it only when the result is false.
    if (code != SQLITE_READONLY_ROLLBACK) return false;
    return inspectWith(schema, path, true, isEmpty, error, &code);
}

// A required attribute "title" of type TEXT becomes "title" TEXT NOT NULL. An entity can have one
// primary key attribute at most: the clause is written per column, and SQLite rejects a table with
// two of them.
QString createTableSql(const PersistentEntity& entity) {
    QStringList columns;
    for (const PersistentAttribute& a : entity.attributes) {
        QString column = QStringLiteral("\"%1\" %2").arg(a.name, a.sqlType);
        if (a.primaryKey) column += QStringLiteral(" PRIMARY KEY");
        if (!a.optional && !a.primaryKey) column += QStringLiteral(" NOT NULL");
        columns << column;
    }
    return QStringLiteral("CREATE TABLE \"%1\" (%2)").arg(entity.name, columns.join(QStringLiteral(", ")));
}

}  // namespace

ModelContainer::ModelContainer(PersistentSchema schema, QString path, QString connectionName, bool wasCreated)
    : schema_(std::move(schema)),
      path_(std::move(path)),
      connectionName_(std::move(connectionName)),
      wasCreated_(wasCreated) {}

ModelContainer::~ModelContainer() {
    {
        // The handle lives in its own block because removeDatabase() wants no QSqlDatabase for
        // that name left alive. `false` keeps the lookup from reopening a closed connection just
        // to close it. Copies from database(), and queries built on them, must likewise be gone
        // before the container is.
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        if (db.isValid()) db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

// Reopens the connection if it is closed. Qt ties a connection to the thread that created it, so
// call this on the thread that ran open().
QSqlDatabase ModelContainer::database() const { return QSqlDatabase::database(connectionName_); }

std::unique_ptr<ModelContainer> ModelContainer::open(const PersistentSchema& schema, const QString& path, QString* error) {
    QString reason;
    // Starts as true so that a path with no file yet gets the schema; for an existing file the
    // inspection sets it.
    bool isEmpty = true;
    const QFileInfo info(path);
    if (info.exists()) {
        if (!info.isFile()) {
            if (error) *error = QStringLiteral("%1 is not a file").arg(path);
            return nullptr;
        }
        // Comes before the permissions are touched, so a file refused here keeps its mode.
        if (!inspectExisting(schema, path, &isEmpty, &reason)) {
            if (error) *error = reason;
            return nullptr;
        }
    }
    // The store holds what the user dictated: it is theirs alone, and so are
    // its journal files (SQLite gives new ones the store's permission bits).
    if (!SystemPaths::makePrivateFile(path)) {
        if (error) *error = QStringLiteral("%1 cannot be made private: %2").arg(path, describeErrno(errno));
        return nullptr;
    }
    // Journals left from an earlier run already have their own permission bits, so they are
    // tightened one by one.
    for (const char* suffix : kJournalSuffixes)
        if (QFileInfo::exists(path + QLatin1String(suffix))) SystemPaths::makePrivateFile(path + QLatin1String(suffix));

    // addDatabase() replaces a connection that has the same name, so a fresh name lets several
    // containers exist at once, even on one path.
    const QString connection = QStringLiteral("store-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (!db.open()) {
            if (error) *error = db.lastError().text();
            // Drops this last reference so that removeDatabase() finds the connection unused.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connection);
            return nullptr;
        }
        if (isEmpty) {
            // Tables, version row and user_version are committed as one. If the process dies
            // halfway, the rollback leaves a file without tables, which the next open() treats as
            // empty and fills again.
            db.transaction();
            QSqlQuery query(db);
            bool ok = true;
            // After the first failure `ok` skips the remaining statements, so `query` still holds
            // the error of the one that failed.
            for (const PersistentEntity& entity : schema.entities) ok = ok && query.exec(createTableSql(entity));
            ok = ok && query.exec(QStringLiteral("CREATE TABLE %1 (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
                                      .arg(QLatin1String(kMetadataTable)));
            ok = ok && query.prepare(QStringLiteral("INSERT INTO %1 (key, value) VALUES ('schemaVersion', ?)")
                                         .arg(QLatin1String(kMetadataTable)));
            if (ok) {
                query.addBindValue(schema.version);
                ok = query.exec();
            }
            ok = ok && query.exec(QStringLiteral("PRAGMA user_version = %1").arg(versionNumber(schema.version)));
            if (!ok || !db.commit()) {
                if (error) *error = query.lastError().text();
                db.rollback();
                db.close();
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(connection);
                return nullptr;
            }
        }
    }
    // The constructor is not public, which rules out make_unique. `isEmpty` becomes wasCreated, so
    // that is also true for an existing file that had no tables.
    return std::unique_ptr<ModelContainer>(new ModelContainer(schema, path, connection, isEmpty));
}

std::optional<QString> ModelContainer::metadataValue(const QString& key, QString* error) const {
    QSqlQuery query(database());
    if (!query.prepare(QStringLiteral("SELECT value FROM %1 WHERE key = ?").arg(QLatin1String(kMetadataTable)))) {
        if (error) *error = query.lastError().text();
        return std::nullopt;
    }
    query.addBindValue(key);
    if (!query.exec()) {
        if (error) *error = query.lastError().text();
        return std::nullopt;
    }
    // An absent key and a failed query both return nullopt; the cleared `error` is what tells a
    // caller that the key is simply absent.
    if (error) error->clear();
    if (!query.next()) return std::nullopt;
    return query.value(0).toString();
}

bool ModelContainer::setMetadataValue(const QString& key, const QString& value, QString* error) {
    QSqlQuery query(database());
    // REPLACE works because `key` is the table's primary key: a second write for a key takes the
    // place of the first row. Unlike metadataValue(), success leaves `error` as it was.
    bool ok = query.prepare(
        QStringLiteral("INSERT OR REPLACE INTO %1 (key, value) VALUES (?, ?)").arg(QLatin1String(kMetadataTable)));
    if (ok) {
        query.addBindValue(key);
        query.addBindValue(value);
        ok = query.exec();
    }
    if (!ok && error) *error = query.lastError().text();
    return ok;
}

std::optional<QString> ModelContainer::moveAside(const QString& path, QString* error) {
    // exists() follows links and is false for a dangling one, hence the separate link test. Names
    // the journals would get count as well, because rename() silently replaces a file already
    // there.
    auto taken = [](const QString& candidate) {
        if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) return true;
        for (const char* suffix : kJournalSuffixes) {
            const QString journal = candidate + QLatin1String(suffix);
            if (QFileInfo::exists(journal) || QFileInfo(journal).isSymLink()) return true;
        }
        return false;
    };
    const QString stem =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    // The stamp is exact to the second, so a second move within it gets "-2" and a third "-3".
    for (int n = 2; taken(target); ++n) target = stem + QLatin1Char('-') + QString::number(n);

    // The store first, then its journals; a failure puts back what moved.
    std::vector<std::pair<QByteArray, QByteArray>> moved;
    auto move = [&](const QString& from, const QString& to) {
        const QByteArray source = QFile::encodeName(from);
        const QByteArray destination = QFile::encodeName(to);
        if (std::rename(source.constData(), destination.constData()) != 0) return false;
        moved.emplace_back(source, destination);
        return true;
    };
    // The journals keep their suffixes on the new name, so SQLite still finds them beside the
    // moved store.
    bool ok = move(path, target);
    for (const char* suffix : kJournalSuffixes) {
        if (!ok) break;
        const QString journal = path + QLatin1String(suffix);
        if (QFileInfo::exists(journal) || QFileInfo(journal).isSymLink()) ok = move(journal, target + QLatin1String(suffix));
    }
    if (!ok) {
        // Saved first, since the renames that undo the move may overwrite errno.
        const int code = errno;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) std::rename(it->second.constData(), it->first.constData());
        if (error)
            *error = QStringLiteral("%1 cannot be moved aside: %2").arg(path, describeErrno(code));
        return std::nullopt;
    }
    for (const auto& [source, destination] : moved) SystemPaths::makePrivateFile(QFile::decodeName(destination));
    return target;
}
