#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>

// The card the indicator panel shows instead of a recording indicator when
// dictation cannot start for a missing permission: it says that onboarding
// is not finished, names what is missing in one sentence, and offers
// "Continue" (the panel's set-up action) and "Close".

class PermissionsNeededModel;

class PermissionsNeededIndicator : public QWidget {
    Q_OBJECT
public:
    enum class Permission { microphone, accessibility };

    // The display name's key (and English text): "Microphone", "Accessibility".
    static QString displayNameKey(Permission permission);
    // "Finish onboarding to grant %@ access." with the names of `missing`
    // joined as a list in the current language ("Microphone and
    // Accessibility", "Microphone et Accessibilité").
    static QString message(const QList<Permission>& missing);

    // The card fills the widget's middle; it redraws when the model's list
    // changes. `onSetup` runs on a click of "Continue", `onClose` on "Close".
    PermissionsNeededIndicator(PermissionsNeededModel* model, std::function<void()> onSetup,
                               std::function<void()> onClose, QWidget* parent = nullptr);
    ~PermissionsNeededIndicator() override;

    // Where the card and its buttons are, in widget coordinates.
    QRectF cardRect() const;
    QRectF continueButtonRect() const;
    QRectF closeButtonRect() const;
    QString shownMessage() const;

signals:
    void shapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Layout;
    Layout layout() const;

    QPointer<PermissionsNeededModel> model_;
    std::function<void()> onSetup_;
    std::function<void()> onClose_;
    int pressed_ = 0;  // 1 Continue, 2 Close
};

// The list of missing permissions the card names, in the order of its
// sentence (the panel lists the microphone first). Every write notifies the
// card, which redraws at once.
class PermissionsNeededModel : public QObject {
    Q_OBJECT
public:
    explicit PermissionsNeededModel(QList<PermissionsNeededIndicator::Permission> missing = {},
                                    QObject* parent = nullptr);

    const QList<PermissionsNeededIndicator::Permission>& missing() const { return missing_; }
    void setMissing(QList<PermissionsNeededIndicator::Permission> missing);

signals:
    void missingChanged();

private:
    QList<PermissionsNeededIndicator::Permission> missing_;
};
