#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QSqlDatabase;

// The persistent store behind the history: one SQLite file holding one table
// per entity type of a schema, with the schema's version in the file's
// user_version and in a metadata table.
//
// Opening never harms an existing file: it is first examined read-only, and a
// file that is not a database, or holds another schema or version, is refused
// with a description of why and left exactly as it was. Only a new or empty
// file is given the schema.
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

private:
    ModelContainer(PersistentSchema schema, QString path, QString connectionName);
    PersistentSchema schema_;
    QString path_;
    QString connectionName_;
};
