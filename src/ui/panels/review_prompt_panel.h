#pragma once

#include "ui/panels/prompt_card_panel.h"
#include "ui/indicators/animation_clock.h"

#include <QObject>

#include <QUrl>

#include <functional>

class QPushButton;

// The card that asks for a review: the star bubble, a title, a line of
// explanation, the review button, and "never" at the left and "later" at the
// right under it. Return reviews, Escape is later; Tab moves between the
// three. 400 × 300, larger where a larger font needs it.
class ReviewPromptView : public PromptCard {
    Q_OBJECT
public:
    ReviewPromptView(std::function<void()> onReview, std::function<void()> onLater, std::function<void()> onNever,
                     QWidget* parent = nullptr);

    QPushButton* reviewButton() const { return review_; }
    QPushButton* laterButton() const { return later_; }
    QPushButton* neverButton() const { return never_; }

private:
    QPushButton* review_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* never_ = nullptr;
};

// Shows ReviewPromptView above the other windows without taking the keyboard
// from the application in front (a click on the card gives it the keyboard).
// The answers act on ReviewPromptService::shared(): review stores the answer
// and opens the review page in the browser, later postpones, never stores
// the refusal; each then fades the card out. show() does not ask the service
// whether the prompt is due.
class ReviewPromptPanel : public QObject {
    Q_OBJECT
public:
    static ReviewPromptPanel& shared();
    explicit ReviewPromptPanel(AnimationClock& clock = AnimationClock::steady(), QObject* parent = nullptr);

    void show();
    void dismiss();

    FloatingPanelWindow* panel() const { return card_.panel(); }
    ReviewPromptView* view() const;
    bool isVisible() const { return card_.isVisible(); }

    // How the review page is opened (tests replace it).
    std::function<void(const QUrl& page)> openPage;

private:
    PromptCardPanel card_;
};
