#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// One running Murmela per user session. The first instance listens on a
// private local socket (in $XDG_RUNTIME_DIR, or the private temporary folder,
// readable by this user only); a later launch that finds it sends "reopen"
// and exits, and the running one reports reopenRequested().
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString socketPath();

    // Hands over to a running instance when there is one (returns false: this
    // process should exit), otherwise starts listening (returns true).
    bool becomePrimary();

signals:
    void reopenRequested();

private:
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
