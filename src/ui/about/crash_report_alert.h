#pragma once

#include <QMessageBox>

class QLabel;
class QPlainTextEdit;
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

// The box that says the mail could not be opened: whom to write to, and
// the report files to attach, by folder, in a read-only text that wraps
// anywhere (a folder's path may be wider than the screen) and can be
// selected and copied. Return or Escape closes it.
class CrashReportFailureBox : public QDialog {
    Q_OBJECT
public:
    CrashReportFailureBox(const QString& message, const QString& files, QWidget* parent = nullptr);

    QString message() const;
    QString files() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* message_;
    QPlainTextEdit* files_;
};
