/*
 * Builds the download window's content once, in the constructor, and afterwards only changes
 * texts, colours and visibility. Signals about state, error and engine choice lead to refresh(),
 * which reads everything anew from the view model, so no copy of the download state is kept here.
 * mode() sums that state up, and the primary button asks it again at each click to choose between
 * download and retry. sizeHint() and eventFilter() work as a pair: a change in the content's
 * layout makes the window's layout ask for a new size, capped by the screen.
 */
#include "ui/download/model_download_view.h"

#include "controller/app_view_model.h"
#include "controller/downloads_in_progress.h"
#include "core/l10n.h"
#include "settings/engine_settings_manager.h"
#include "ui/kit/download_progress_row.h"
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLabel>

#include "ui/kit/window_fit.h"
#include "ui/kit/wrapping_label.h"
#include "ui/kit/palette.h"

#include <QGuiApplication>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Gives the text the palette's placeholder colour, stored as WindowText because
// addInformationRow() reads that role back to tint the symbol beside it.
QLabel* infoRow(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}


}  // namespace

// Both viewModel and dismiss may be empty: the view then connects to no controller signals, or
// closes its window itself. All widgets must exist before the refresh() at the end, which writes
// to them without null checks.
ModelDownloadView::ModelDownloadView(AppViewModel* viewModel, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("ModelDownloadView"));
    // The content scrolls where the screen is shorter than it (a large font
    // on a small screen); elsewhere it shows whole, with no scroll bar.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("modelDownloadScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the buttons, not to the scrolling area.
    scroll_->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll_);
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("modelDownloadContent"));
    auto* layout = new QVBoxLayout(body_);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(20);

    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("modelDownloadIcon"));
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setMinimumHeight(kIconSize);
    // The pulse while the download runs: the symbol fades to half and back.
    iconOpacity_ = new QGraphicsOpacityEffect(icon_);
    iconOpacity_->setOpacity(1.0);
    icon_->setGraphicsEffect(iconOpacity_);
    pulse_ = new QPropertyAnimation(iconOpacity_, "opacity", this);
    pulse_->setDuration(1200);
    // One loop lasts 1200 ms: full opacity at 0, 0.4 at 600 ms and full again at 1200 ms. Start
    // and end are equal, so the next loop follows without a visible step.
    pulse_->setKeyValueAt(0.0, 1.0);
    pulse_->setKeyValueAt(0.5, 0.4);
    pulse_->setKeyValueAt(1.0, 1.0);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    pulse_->setLoopCount(-1);
    title_ = new QLabel;
    title_->setAlignment(Qt::AlignCenter);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    detail_ = new QLabel;
    detail_->setObjectName(QStringLiteral("modelDownloadDetail"));
    detail_->setAlignment(Qt::AlignCenter);
    detail_->setWordWrap(true);
    hint_ = new QLabel;
    hint_->setObjectName(QStringLiteral("modelDownloadHint"));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);

    information_ = new QWidget;
    auto* info = new QVBoxLayout(information_);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(8);
    // The model and its size: those of the selected engine, filled in by refresh().
    modelRow_ = infoRow(QString(), information_);
    modelRow_->setObjectName(QStringLiteral("modelDownloadModel"));
    sizeRow_ = infoRow(QString(), information_);
    sizeRow_->setObjectName(QStringLiteral("modelDownloadSize"));
    info->addWidget(addInformationRow(QStringLiteral("waveform"), modelRow_, information_));
    info->addWidget(addInformationRow(QStringLiteral("internaldrive"), sizeRow_, information_));
    info->addWidget(addInformationRow(QStringLiteral("lock.shield"),
                                      infoRow(L10n::string(QStringLiteral("download.info.source")), information_),
                                      information_));
    // The two rows below sit in a widget of their own, so that refresh() hides both with one call
    // while the download runs. informationSymbols() relies on them being direct children of
    // storageRows_.
    storageRows_ = new QWidget(information_);
    auto* storage = new QVBoxLayout(storageRows_);
    storage->setContentsMargins(0, 0, 0, 0);
    storage->setSpacing(8);
    storage->addWidget(addInformationRow(QStringLiteral("folder"),
                                         infoRow(L10n::string(QStringLiteral("download.info.storage")), storageRows_),
                                         storageRows_));
    storage->addWidget(addInformationRow(QStringLiteral("wifi"),
                                         infoRow(L10n::string(QStringLiteral("download.info.required")), storageRows_),
                                         storageRows_));
    info->addWidget(storageRows_);

    progressBlock_ = new QWidget;
    auto* block = new QVBoxLayout(progressBlock_);
    block->setSpacing(12);
    progress_ = new kit::DownloadProgressRow(kit::DownloadProgressRow::Under{}, progressBlock_);
    progress_->percent()->setObjectName(QStringLiteral("modelDownloadPercent"));
    progress_->setCaption(L10n::string(QStringLiteral("download.in_progress")));
    cancel_ = new QPushButton(L10n::string(QStringLiteral("menu.cancel")));
    cancel_->setObjectName(QStringLiteral("modelDownloadCancel"));
    cancel_->setAutoDefault(true);
    auto* cancelHint = infoRow(L10n::string(QStringLiteral("download.cancel.hint")), progressBlock_);
    cancelHint->setAlignment(Qt::AlignCenter);
    block->addWidget(progress_);
    block->addWidget(cancel_, 0, Qt::AlignCenter);
    block->addWidget(cancelHint);

    buttonRow_ = new QWidget;
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setSpacing(16);
    later_ = new QPushButton(L10n::string(QStringLiteral("download.later")));
    later_->setObjectName(QStringLiteral("modelDownloadLater"));
    // Return presses the focused button itself.
    later_->setAutoDefault(true);
    primary_ = new QPushButton;
    primary_->setObjectName(QStringLiteral("modelDownloadPrimary"));
    primary_->setDefault(true);
    primary_->setAutoDefault(true);
    settings_ui::setAccentProminentStyle(primary_, palette().color(QPalette::Highlight));
    // The window opens with the focus on the primary button.
    setFocusProxy(primary_);
    buttons->addStretch(1);
    buttons->addWidget(later_);
    buttons->addWidget(primary_);
    buttons->addStretch(1);

    layout->addWidget(icon_);
    layout->addWidget(title_);
    layout->addWidget(detail_);
    layout->addWidget(hint_);
    layout->addWidget(information_);
    layout->addWidget(progressBlock_);
    layout->addWidget(buttonRow_);
    // Takes ownership of body_, which was made without a parent. It comes after the layout is set,
    // because a QScrollArea needs its widget's layout in place before setWidget().
    scroll_->setWidget(body_);
    // What the content shows changes the window's size.
    body_->installEventFilter(this);
    // The focused control shows, scrolled to where the content scrolls.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && body_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 0, 8);
    });

    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (viewModel_) viewModel_->downloads().cancelDownload();
    });
    connect(later_, &QPushButton::clicked, this, &ModelDownloadView::later);
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (!viewModel_) return;
        if (mode() == Mode::error) viewModel_->downloads().retryDownload();
        else viewModel_->downloads().downloadModel();
    });
    if (viewModel_) {
        // dismiss_ comes last, since it may close the window; nothing here touches the view after
        // it.
        connect(viewModel_, &AppViewModel::stateChanged, this, [this](const AppState& state) {
            refresh();
            // Only a change to idle closes the window.
            if (state == AppState::idle && dismiss_) dismiss_();
        });
        connect(viewModel_, &AppViewModel::downloadErrorChanged, this, &ModelDownloadView::refresh);
        // Another engine or Whisper size chosen while the window is open.
        EngineSettingsManager& engines = viewModel_->engineSettingsManager();
        connect(&engines, &EngineSettingsManager::selectedEngineChanged, this, &ModelDownloadView::refresh);
        connect(&engines, &EngineSettingsManager::selectedWhisperModelChanged, this, &ModelDownloadView::refresh);
    }
    refresh();
}

// Starts from the content's layout, because a scroll area's own hint is bounded and can be smaller
// than its content. The result is then cut to the screen, and widened if the height was cut.
QSize ModelDownloadView::sizeHint() const {
    // 450 px wide, wider when a line that does not wrap (the title, the
    // buttons) needs it; the wrapped texts take the height they need.
    QLayout* content = body_->layout();
    const int width = std::max(kPreferredWidth, content->minimumSize().width());
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // chosen width.
    const int height = content->hasHeightForWidth() ? content->totalHeightForWidth(width) : content->sizeHint().height();
    const QSize whole(width, height);
    // No taller than the window fits on its screen, its frame included.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return whole;
    const QSize frame = kit::windowFrameSize(window());
    QSize fitted = kit::fittedWindowSize(whole, QSize(0, 0), frame, screen->availableGeometry());
    if (fitted.height() < whole.height()) {
        // Room for the scroll bar beside the content's full width.
        const int bar = scroll_->verticalScrollBar()->sizeHint().width();
        // With 450 px of content and a 15 px bar the width becomes 465 on a wide screen. Where the
        // screen leaves 455 px inside the frame it becomes 455, and where it leaves 400 px it
        // stays 450, so this line never goes below the content's width.
        fitted.setWidth(std::min(width + bar, std::max(width, screen->availableGeometry().width() - frame.width())));
    }
    return fitted;
}

bool ModelDownloadView::scrolls() const { return scroll_->verticalScrollBar()->maximum() > 0; }

bool ModelDownloadView::eventFilter(QObject* watched, QEvent* event) {
    // body_ gets a LayoutRequest when its layout is invalidated, as when a child is shown or
    // hidden. updateGeometry() passes that on as a changed size hint of this view, so that the
    // layout around it asks sizeHint() again. The event still goes on to body_, whose own layout
    // needs it.
    if (watched == body_ && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::eventFilter(watched, event);
}

ModelDownloadView::Mode ModelDownloadView::mode() const {
    // An error about a model no longer chosen is old news.
    if (viewModel_ && viewModel_->downloads().downloadError() && viewModel_->downloads().downloadErrorIsForRequiredModel()) return Mode::error;
    if (viewModel_ && viewModel_->state().kind() == AppState::Kind::downloadingModel) return Mode::inProgress;
    return Mode::required;
}

// A missing recovery and a value not listed here both fall back to the retry hint. Only noAction
// yields no key, which refresh() takes as the sign to hide the hint.
std::optional<QString> ModelDownloadView::recoveryHintKey(const std::optional<QString>& recovery) {
    if (!recovery || *recovery == QLatin1String("retry")) return QStringLiteral("download.error.retry_hint");
    if (*recovery == QLatin1String("freeDiskSpace")) return QStringLiteral("download.error.disk_space_hint");
    if (*recovery == QLatin1String("checkNetwork")) return QStringLiteral("download.error.network_hint");
    if (*recovery == QLatin1String("clearCache")) return QStringLiteral("download.error.clear_cache_hint");
    if (*recovery == QLatin1String("noAction")) return std::nullopt;
    return QStringLiteral("download.error.retry_hint");
}

QString ModelDownloadView::percentText(double progress) {
    return QString::number(settings_ui::wholePercent(progress)) + QLatin1Char('%');
}

// Can be repeated at will: each choice below sets both of its outcomes, so nothing lingers from
// the mode before. Two values steer it: current picks the texts and colours, downloading picks the
// progress block or the buttons.
void ModelDownloadView::refresh() {
    const Mode current = mode();
    const bool downloading = viewModel_ && viewModel_->state().kind() == AppState::Kind::downloadingModel;
    if (current == Mode::error) showIcon(QStringLiteral("exclamationmark.triangle"), kit::danger(this));
    else showIcon(QStringLiteral("arrow.down.circle"), kit::accent(this));
    if (downloading && pulse_->state() != QAbstractAnimation::Running) {
        pulse_->start();
    } else if (!downloading && pulse_->state() != QAbstractAnimation::Stopped) {
        pulse_->stop();
        // A stopped animation leaves the opacity at its last value, anywhere from 0.4 to 1, so the
        // symbol is brought back to full.
        iconOpacity_->setOpacity(1.0);
    }
    // A failure names the model it was about; a model that arrived but
    // does not load is not called a failed download.
    const bool unloadable = current == Mode::error && viewModel_->downloads().downloadErrorRecovery() == QLatin1String("clearCache");
    title_->setText(current == Mode::error && viewModel_
                        ? L10n::string(unloadable ? QStringLiteral("download.error.title_load %@")
                                                  : QStringLiteral("download.error.title_named %@"),
                                       {viewModel_->requiredModel().name})
                        : L10n::string(QStringLiteral("download.required.title")));
    QPalette detailPalette = detail_->palette();
    if (current == Mode::error) {
        // A long address or path breaks anywhere rather than widening the window.
        detail_->setText(kit::breakAnywhere(viewModel_->downloads().downloadError().value_or(QString())));
        detailPalette.setColor(QPalette::WindowText, kit::danger(this));
        const std::optional<QString> hint = recoveryHintKey(viewModel_->downloads().downloadErrorRecovery());
        hint_->setText(hint ? L10n::string(*hint) : QString());
        // A hidden label gives up its place in the layout; an empty visible one would leave a gap.
        hint_->setVisible(hint.has_value());
    } else {
        detail_->setText(requiredDescription());
        // The colour is taken from PlaceholderText, a role not overwritten here, so the text
        // returns from the danger colour to its muted tone after an error.
        detailPalette.setColor(QPalette::WindowText, detailPalette.color(QPalette::PlaceholderText));
        // A cancel the user chose: said plainly, the download offered again.
        const bool cancelled = !downloading && viewModel_ && viewModel_->downloads().downloadCancelled();
        hint_->setText(cancelled ? L10n::string(QStringLiteral("download.cancelled.note")) : QString());
        hint_->setVisible(cancelled);
    }
    detail_->setPalette(detailPalette);
    if (viewModel_) {
        const AppViewModel::RequiredModel required = viewModel_->requiredModel();
        modelRow_->setText(required.name);
        sizeRow_->setText(required.size);
    }
    // Hiding the list hides the storage rows inside it too, but their own flag follows the
    // download alone, so showsStorageRows() can be true while the list is hidden.
    information_->setVisible(current != Mode::error);
    storageRows_->setVisible(!downloading);
    // These two share one condition in opposite senses, so either the progress or the buttons
    // show, not both. keyPressEvent() takes the hidden button row to mean that a download runs.
    progressBlock_->setVisible(downloading);
    buttonRow_->setVisible(!downloading);
    if (downloading) {
        const double value = viewModel_->state().progress();
        progress_->setProgress(value, percentText(value));
    }
    // unloadable is tested first because it is a special case of the error mode and would
    // otherwise get the plain retry label.
    primary_->setText(L10n::string(unloadable               ? QStringLiteral("download.error.delete_and_retry")
                                   : current == Mode::error ? QStringLiteral("common.retry")
                                                            : QStringLiteral("download.button")));
}

void ModelDownloadView::showIcon(const QString& symbol, const QColor& colour) {
    // iconSymbol_ starts empty, so the first call draws. Later the colour counts only together
    // with a new symbol, which works because refresh() ties each symbol to one colour.
    if (symbol == iconSymbol_) return;
    iconSymbol_ = symbol;
    icon_->setPixmap(settings_ui::symbolIcon(symbol, colour, kIconSize).pixmap(kIconSize, kIconSize));
    icon_->setProperty("symbol", symbol);
}

// Adding the label to the row's layout moves it from its first parent to the row. Calls must come
// in display order, because informationRows_ keeps that order for informationSymbols().
QWidget* ModelDownloadView::addInformationRow(const QString& symbol, QLabel* text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // As tall as a line of its text, at any font size.
    const int size = QFontMetrics(text->font()).height();
    QLabel* icon = settings_ui::makeSymbolLabel(symbol, text->palette().color(QPalette::WindowText), size, row);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    row->setProperty("symbol", symbol);
    informationRows_ << row;
    return row;
}

void ModelDownloadView::later() {
    if (dismiss_) dismiss_();
    else window()->close();
}

void ModelDownloadView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A focused button took its own Return (autoDefault); from
        // anywhere else the primary button, as in a dialog, but not while
        // the download runs (its row is hidden then).
        if (!buttonRow_->isHidden()) primary_->click();
        event->accept();
        return;
    case Qt::Key_Escape:
        later();
        event->accept();
        return;
    default: QWidget::keyPressEvent(event);
    }
}

QString ModelDownloadView::iconSymbol() const { return iconSymbol_; }

bool ModelDownloadView::iconPulses() const { return pulse_->state() == QAbstractAnimation::Running; }

QStringList ModelDownloadView::informationSymbols() const {
    QStringList symbols;
    if (information_->isHidden()) return symbols;
    for (QWidget* row : informationRows_) {
        // A row's own hidden flag stays clear when only its parent is hidden, so rows inside
        // storageRows_ need the second test.
        if (row->isHidden() || (row->parentWidget() == storageRows_ && storageRows_->isHidden())) continue;
        symbols << row->property("symbol").toString();
    }
    return symbols;
}

QString ModelDownloadView::requiredDescription() const {
    if (!viewModel_) return L10n::string(QStringLiteral("download.required.description"));
    const AppViewModel::RequiredModel required = viewModel_->requiredModel();
    // Only this engine gets the text with the model's name in it; other engines, and a missing
    // view model, get the general one.
    if (required.engine == EngineType::whisperKit)
        return L10n::string(QStringLiteral("download.required.description.other %@"), {required.name});
    return L10n::string(QStringLiteral("download.required.description"));
}

// These read the widgets, not the controller, so they tell what the last refresh() put on show.
// The visibility ones use isHidden(), the widget's own flag, which holds even before the window is
// shown, when isVisible() is still false.
QString ModelDownloadView::titleText() const { return title_->text(); }
QString ModelDownloadView::modelText() const { return modelRow_->text(); }
QString ModelDownloadView::sizeText() const { return sizeRow_->text(); }
QString ModelDownloadView::detailText() const { return detail_->text(); }
QString ModelDownloadView::hintText() const { return hint_->isHidden() ? QString() : hint_->text(); }
QString ModelDownloadView::percentLabel() const { return progress_->percent()->text(); }
int ModelDownloadView::progressValue() const { return progress_->bar()->value(); }
bool ModelDownloadView::showsStorageRows() const { return !storageRows_->isHidden(); }
bool ModelDownloadView::showsInformation() const { return !information_->isHidden(); }
