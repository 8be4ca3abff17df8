/*
 * Builds the review card and turns its three answers into calls on the review prompt service.
 * ReviewPromptPanel::show() gives the floating card a factory that makes the view with one
 * callback per answer; the view itself only reports clicks. Each callback records its answer first
 * and dismisses the card last, and the review answer opens the page in between. That step goes
 * through the replaceable openPage, which starts out as openReviewPage.
 */
#include "ui/panels/review_prompt_panel.h"

#include "controller/review_prompt_service.h"
#include "core/l10n.h"
#include "ui/kit/app_info.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Serves both as the size the panel gives the card and as the view's minimum. With 24 px margins
// at each side, text has 400 - 48 = 352 px at this width.
constexpr int kWidth = 400;
constexpr int kHeight = 300;


// The page in the browser; when no browser takes it, the user is told where
// it is (the answer stays recorded).
void openReviewPage(const QUrl& page) {
    // The callback holds its own copy of the page and nothing of the panel or card, which may be
    // gone when the result arrives.
    AppInfo::openWithDesktop(page, qApp, [page](bool opened) {
        if (opened) return;
        auto* box = new QMessageBox(QMessageBox::Warning, L10n::string("app.name"),
                                    L10n::string(QStringLiteral("menu.review_open_failed %@"), {page.toString()}),
                                    QMessageBox::Ok);
        // The box has no parent and show() returns at once, so closing it is what frees it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box->show();
    });
}

}  // namespace

ReviewPromptView::ReviewPromptView(std::function<void()> onReview, std::function<void()> onLater,
                                   std::function<void()> onNever, QWidget* parent)
    : PromptCard(parent) {
    setObjectName(QStringLiteral("reviewPromptView"));
    setMinimumSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(24, 32, 24, 16);
    top->setSpacing(12);
    auto* star = settings_ui::makeSymbolLabel(QStringLiteral("star.bubble"), kit::warning(), 44);
    top->addWidget(star, 0, Qt::AlignHCenter);
    auto* title = settings_ui::makeLabel(L10n::string("review_prompt.title"), settings_ui::TextStyle::headline,
                                         settings_ui::Shade::primary, true);
    title->setObjectName(QStringLiteral("reviewPromptTitle"));
    QFont big = title->font();
    // Needs a font sized in points, as pointSizeF() is -1 for one sized in pixels. 10 pt becomes
    // 13.5 pt.
    big.setPointSizeF(big.pointSizeF() * 1.35);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    top->addWidget(title);
    layout->addLayout(top);

    auto* message = settings_ui::makeLabel(L10n::string("review_prompt.message"), settings_ui::TextStyle::body,
                                           settings_ui::Shade::secondary, true);
    message->setObjectName(QStringLiteral("reviewPromptMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setContentsMargins(24, 0, 24, 0);
    layout->addWidget(message);
    layout->addStretch(1);

    auto* answers = new QVBoxLayout;
    answers->setContentsMargins(24, 16, 24, 24);
    answers->setSpacing(8);
    review_ = new QPushButton(L10n::string("review_prompt.cta"));
    review_->setObjectName(QStringLiteral("reviewPromptReview"));
    settings_ui::setAccentProminentStyle(review_, palette().color(QPalette::Highlight));
    review_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    never_ = new QPushButton(L10n::string("review_prompt.never"));
    never_->setObjectName(QStringLiteral("reviewPromptNever"));
    never_->setFlat(true);
    settings_ui::setTextColour(never_, settings_ui::shade(this, settings_ui::Shade::tertiary));
    later_ = new QPushButton(L10n::string("review_prompt.later"));
    later_->setObjectName(QStringLiteral("reviewPromptLater"));
    later_->setFlat(true);
    settings_ui::setTextColour(later_, settings_ui::shade(this, settings_ui::Shade::secondary));
    // Outside a QDialog a button starts with autoDefault off and, when focused, answers Space but
    // not Return.
    for (QPushButton* button : {review_, never_, later_}) button->setAutoDefault(true);
    answers->addWidget(review_);
    auto* row = new QHBoxLayout;
    row->addWidget(never_);
    row->addStretch(1);
    row->addWidget(later_);
    answers->addLayout(row);
    layout->addLayout(answers);

    // Each connection keeps its own copy of the callback and ends with the view. An empty callback
    // makes the button do nothing.
    connect(review_, &QPushButton::clicked, this, [onReview] {
        if (onReview) onReview();
    });
    connect(later_, &QPushButton::clicked, this, [onLater] {
        if (onLater) onLater();
    });
    connect(never_, &QPushButton::clicked, this, [onNever] {
        if (onNever) onNever();
    });
    // The accepting answer goes first and the deferring one second. never_ is not passed, so
    // refusing takes its own button.
    setAnswers(review_, later_);
}

ReviewPromptPanel& ReviewPromptPanel::shared() {
    // Never deleted, so no destructor touches Qt objects during static teardown, after the
    // application object may have gone.
    static ReviewPromptPanel* instance = new ReviewPromptPanel();  // lives as long as the process
    return *instance;
}

ReviewPromptPanel::ReviewPromptPanel(AnimationClock& clock, QObject* parent)
    : QObject(parent),
      openPage(openReviewPage),
      card_(QSize(kWidth, kHeight), PromptCardPanel::Activation::staysBehind, clock) {}

ReviewPromptView* ReviewPromptPanel::view() const { return qobject_cast<ReviewPromptView*>(card_.content()); }

void ReviewPromptPanel::show() {
    QPointer<ReviewPromptPanel> self(this);
    card_.show(
        [self] {
            return new ReviewPromptView(
                [self] {
                    // Recorded first: a browser that fails does not bring the prompt back.
                    ReviewPromptService::shared().markReviewed();
                    // The panel is tested again after openPage, since a replaced function may run
                    // code that destroys it.
                    if (self && self->openPage) self->openPage(AppInfo::reviewURL());
                    if (self) self->dismiss();
                },
                [self] {
                    // Not guarded by self: the answer is stored even if the panel no longer
                    // exists.
                    ReviewPromptService::shared().postpone();
                    if (self) self->dismiss();
                },
                [self] {
                    ReviewPromptService::shared().markOptedOut();
                    if (self) self->dismiss();
                });
        },
        L10n::string("review_prompt.title"));
}

void ReviewPromptPanel::dismiss() { card_.dismiss(); }
