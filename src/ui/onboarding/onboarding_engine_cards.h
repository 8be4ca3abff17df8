#pragma once

#include "ui/kit/widgets.h"

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;

// One selectable row of the first-run engine choice: a speech engine or a
// Whisper size. A selection mark, the title with its technical subtitle and
// a size badge, and under them either the download's progress or a line of
// benefits. It keeps no state of its own: everything comes from its fields,
// and a press (mouse, Space or Return) emits clicked(). Main thread.
class EngineDisclosureCard : public settings_ui::LayoutButton {
    Q_OBJECT
public:
    struct Fields {
        QString title;         // shown as it is
        QString techSubtitle;  // after a middle dot
        QString sizeLabel;     // the badge, shown as it is
        QStringList bullets;   // joined with middle dots; may be empty
        bool isSelected = false;
        bool isAvailable = true;
        bool isDownloading = false;
        std::optional<double> downloadProgress;  // 0 ... 1; none: no fraction known
    };

    explicit EngineDisclosureCard(QWidget* parent = nullptr);

    void setFields(const Fields& fields);
    const Fields& fields() const { return fields_; }

    // What the card shows, as drawn.
    // "checkmark.circle.fill", "xmark.circle" or "circle".
    QString markSymbol() const;
    enum class Detail { none, progress, bullets };
    Detail detail() const;
    // "45%" for 0.457: the fraction cut toward zero.
    static QString percentText(double fraction);

    // The title with the technical name after it.
    QLabel* titleLabel() const { return title_; }
    settings_ui::Badge* sizeBadge() const { return size_; }
    QLabel* bulletsLabel() const { return bullets_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* percentLabel() const { return percent_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    Fields fields_;
    QLabel* mark_ = nullptr;
    QLabel* title_ = nullptr;
    settings_ui::Badge* size_ = nullptr;
    QWidget* progressRow_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* bullets_ = nullptr;
};

// The orange notice after a failed model download: the failure's words and
// either the note that the built-in engine has taken over or a button that
// offers a lighter Whisper model (or the same again). Hidden while there is
// no message. Object names: "onboardingDownloadBanner" and its button
// "onboardingDownloadBannerButton". Main thread.
class TryItDownloadFailureBanner : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        std::optional<QString> message;  // none hides the banner
        bool didAutoFallback = false;    // the built-in engine has taken over
        bool isRetryOfSameModel = false; // the failed download was a Whisper one
        QString lighterModelSize;        // the size of Whisper Small, for the button
    };

    explicit TryItDownloadFailureBanner(QWidget* parent = nullptr);

    void setFields(const Fields& fields);
    const Fields& fields() const { return fields_; }

    QLabel* messageLabel() const { return message_; }
    QLabel* fallbackNote() const { return note_; }
    QPushButton* button() const { return button_; }

signals:
    void pickLighterModel();

private:
    Fields fields_;
    settings_ui::RoundedBox* box_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* button_ = nullptr;
};
