#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QSqlDatabase;

// The persistent store behind the history: one SQLite file holding one table
// per entity type of a schema, with the schema's version in the file's
// user_version and in a metadata table.
//
// Opening never harms an existing file: it is first examined read-only, and a
// file that is not a database, or holds another schema or version, is refused
// with a description of why and left exactly as it was. (A store that a crash
// left in the middle of a save is rolled back to its last completed save, as
// SQLite does at any open.) Only a new or empty
// file is given the schema: wasCreated() then tells that whatever the file
// held before (a store that was lost or moved aside) is not in this one.
struct PersistentAttribute {
    QString name;
    QString sqlType;  // "TEXT", "REAL", "INTEGER", "BLOB"
    bool optional = false;
    bool primaryKey = false;
};

struct PersistentEntity {
    QString name;
    std::vector<PersistentAttribute> attributes;
};

struct PersistentSchema {
    QString version;  // "1.0.0"
    std::vector<PersistentEntity> entities;
};

class ModelContainer {
public:
    // Opens (creating when absent) the store at `path`. On failure returns none
    // and sets `error` to a description of why.
    static std::unique_ptr<ModelContainer> open(const PersistentSchema& schema, const QString& path, QString* error);
    ~ModelContainer();

    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    const QString& path() const { return path_; }
    const PersistentSchema& schema() const { return schema_; }
    // The connection for the thread that opened the store (the main thread).
    QSqlDatabase database() const;

    // Whether this open gave the file the schema: it was absent or empty.
    bool wasCreated() const { return wasCreated_; }

    // A value of the store's own metadata (beside the schema version); none
    // when it was never set, or, with a description in `error`, when it
    // cannot be read.
    std::optional<QString> metadataValue(const QString& key, QString* error = nullptr) const;
    // Sets (or replaces) a metadata value; false with a description in `error`.
    bool setMetadataValue(const QString& key, const QString& value, QString* error = nullptr);

    // Moves an unusable store at `path` aside, with its journal files, to
    // "<path>.damaged-<date-time>" (a free name; the journals keep their
    // suffixes after it), each made private (0600), so a new store can be
    // opened at `path` while the old bytes stay for the user or a repair
    // tool. Returns the new path of the store; none, with a description in
    // `error`, when it could not be moved (then nothing was moved).
    static std::optional<QString> moveAside(const QString& path, QString* error = nullptr);

private:
    ModelContainer(PersistentSchema schema, QString path, QString connectionName, bool wasCreated);
    PersistentSchema schema_;
    QString path_;
    QString connectionName_;
    bool wasCreated_ = false;
};
