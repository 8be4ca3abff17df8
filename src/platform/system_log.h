#pragma once

#include <QString>

#include <functional>

// The system log: one logger per component, named "com.talvo.app.<Category>"
// as a Qt logging category, so lines reach stderr or the journal and can be
// filtered with QT_LOGGING_RULES. Tests can watch every line through a hook.
class SystemLogger {
public:
    enum class Level { Debug, Info, Error };

    SystemLogger(QString subsystem, QString category);
    explicit SystemLogger(QString category) : SystemLogger(QStringLiteral("com.talvo.app"), std::move(category)) {}

    const QString& subsystem() const { return subsystem_; }
    const QString& category() const { return category_; }

    void debug(const QString& message) const { write(Level::Debug, message); }
    void info(const QString& message) const { write(Level::Info, message); }
    void error(const QString& message) const { write(Level::Error, message); }
    void write(Level level, const QString& message) const;

    struct Line {
        Level level;
        QString subsystem;
        QString category;
        QString message;
    };
    using Hook = std::function<void(const Line&)>;
    // Installs a hook that sees every line of every logger (none removes it);
    // returns the previous one.
    static Hook setHook(Hook hook);

private:
    QString subsystem_;
    QString category_;
    QByteArray categoryName_;
};
