#pragma once

#include <QMessageBox>

class QPushButton;

// The question after a crash: a warning box that says how many new crash
// reports there are and offers to send them by mail. "Send" is the default
// button (Return), "Don't Send" the escape one (Escape); Tab moves between
// them. It stays above the other windows of the program and closes itself
// when a button is chosen.
class CrashReportAlert : public QMessageBox {
    Q_OBJECT
public:
    explicit CrashReportAlert(int reportCount, QWidget* parent = nullptr);

    QPushButton* sendButton() const { return send_; }
    QPushButton* dismissButton() const { return dismiss_; }

private:
    QPushButton* send_;
    QPushButton* dismiss_;
};

// The box that says the mail could not be opened, with whom to write to and
// where the report files are; its text can be selected and copied.
class CrashReportFailureBox : public QMessageBox {
    Q_OBJECT
public:
    explicit CrashReportFailureBox(const QString& message, QWidget* parent = nullptr);
};
