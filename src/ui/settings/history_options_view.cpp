/*
 * Builds the options panel of the history page and keeps it in step with the settings and the
 * controller. The constructor creates the controls once, wires their signals and ends with
 * refresh(), which shows or hides the dependent sections, writes the output file's name and then
 * has fitToContent() take the new size as the minimum. Changes of the history or output switch, of
 * the two watched settings or of the view model's file lead back to refresh(). chooseOutputFile()
 * stores a new path and passes it on, and MiddleElidedLabel keeps a long file name from widening
 * the panel.
 */
#include "ui/settings/history_options_view.h"
#include "platform/settings_keys.h"

#include "controller/app_view_model.h"
#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/settings/save_panel.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/symbols.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kOutputFilePath = SettingsKeys::outputFilePath;
const QString kOutputFileBookmark = QStringLiteral("outputFileBookmark");

// Makes a wrapping line of text in the secondary colour. A caption gets 85 % of the inherited size
// but at least 7 points: 10 becomes 8.5, while 8 would give 6.8 and is raised to 7. The lower
// bound also covers a font set in pixels, for which Qt reports a point size of -1.
QLabel* note(const QString& key, QWidget* parent, bool caption = true) {
    auto* label = new QLabel(L10n::string(key), parent);
    label->setWordWrap(true);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
        label->setFont(font);
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Symbols::secondary(parent));
    label->setPalette(palette);
    return label;
}

// A grouped section: a rounded box of rows, with an optional header above it
// and an optional footer below it.
QWidget* section(QWidget* parent, const QString& headerKey, const QList<QWidget*>& rows, const QString& footerKey) {
    // An empty key leaves the header or the footer out. The rows may arrive with another parent:
    // adding them to the inner layout makes them children of the frame, which then owns them.
    auto* box = new QWidget(parent);
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    if (!headerKey.isEmpty()) {
        QLabel* header = note(headerKey, box);
        QFont font = header->font();
        font.setBold(true);
        header->setFont(font);
        outer->addWidget(header);
    }
    auto* frame = new QFrame(box);
    frame->setObjectName(QStringLiteral("historyOptionsGroup"));
    frame->setFrameShape(QFrame::StyledPanel);
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(10, 8, 10, 8);
    inner->setSpacing(8);
    for (QWidget* row : rows) inner->addWidget(row);
    outer->addWidget(frame);
    if (!footerKey.isEmpty()) outer->addWidget(note(footerKey, box));
    return box;
}

}  // namespace

// The width of the text must not count in the layout, because the text is itself cut to the width
// the layout gives. With the Ignored policy the label takes whatever room is left beside the
// button.
MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWordWrap(false);
}

// The whole text is kept apart from what QLabel shows, since each cut starts from it. Cutting the
// shown text again would not bring the middle back when the label widens. The tooltip carries the
// uncut text.
void MiddleElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    elide();
}

// QLabel would ask for the width of its text here and so stop the row from shrinking. 20 pixels
// let it shrink, and the height stays that of the font.
QSize MiddleElidedLabel::minimumSizeHint() const { return QSize(20, QLabel::minimumSizeHint().height()); }

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Cuts to the width inside the margins, which may leave nothing in a very narrow label, hence the
// bound at 0.
void MiddleElidedLabel::elide() {
    setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, std::max(0, contentsRect().width())));
}

// Built on the first call and shared from then on. The constructor fills the menu in this order.
const QList<QPair<int, QString>>& HistoryOptionsView::retentionChoices() {
    static const QList<QPair<int, QString>> choices = {
        {7, QStringLiteral("settings.history.retention.7days")},
        {14, QStringLiteral("settings.history.retention.14days")},
        {30, QStringLiteral("settings.history.retention.30days")},
        {90, QStringLiteral("settings.history.retention.90days")},
        {0, QStringLiteral("settings.history.retention.unlimited")},
    };
    return choices;
}

QSize HistoryOptionsView::sizeHint() const {
    // 420 x 440, larger when the texts need more room (a larger font).
    const int width = std::max(kPreferredSize.width(), layout()->minimumSize().width());
    // The hints wrap, so the height depends on the width just chosen and has to be asked for that
    // width. If the layout needs 460 across, the height is the one for 460, not for 420, and 440
    // remains its lower bound.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->sizeHint().height();
    return {width, std::max(kPreferredSize.height(), height)};
}

// The same as the preferred size, so that a layout does not squeeze the view until the hints are
// cut off.
QSize HistoryOptionsView::minimumSizeHint() const { return sizeHint(); }

// Without a panel handed in, the system's save panel is used. The view model may be null: the
// controls still work on the settings, and the uses of it below check first.
HistoryOptionsView::HistoryOptionsView(AppViewModel* viewModel, std::shared_ptr<SavePanel> savePanel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), savePanel_(savePanel ? std::move(savePanel) : SavePanel::system()) {
    setObjectName(QStringLiteral("HistoryOptionsView"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(14);

    history_ = new SettingSwitch(QStringLiteral("historyEnabled"), true,
                                 L10n::string(QStringLiteral("settings.history.enable")), this);
    layout->addWidget(section(this, {}, {history_}, {}));

    // What depends on the history switch sits in one container, so refresh() can hide retention
    // and audio together by a single call.
    historySections_ = new QWidget(this);
    auto* historyLayout = new QVBoxLayout(historySections_);
    historyLayout->setContentsMargins(0, 0, 0, 0);
    historyLayout->setSpacing(14);
    auto* retentionRow = new QWidget(historySections_);
    auto* retentionLayout = new QHBoxLayout(retentionRow);
    retentionLayout->setContentsMargins(0, 0, 0, 0);
    retentionLayout->addWidget(new QLabel(L10n::string(QStringLiteral("settings.history.retention")), retentionRow));
    retentionLayout->addStretch(1);
    // The 30 handed over here is one of the values in retentionChoices(); keep the two in step
    // when the choices change. Both are given as qint64.
    retention_ = new SettingMenu(QStringLiteral("historyRetentionDays"), QVariant(qint64(30)), retentionRow);
    for (const auto& [days, key] : retentionChoices()) retention_->addEntry(L10n::string(key), QVariant(qint64(days)));
    retentionLayout->addWidget(retention_);
    historyLayout->addWidget(section(historySections_, {}, {retentionRow}, QStringLiteral("settings.history.cleanup_hint")));
    keepAudio_ = new SettingSwitch(QStringLiteral("historyKeepAudioEnabled"), true,
                                   L10n::string(QStringLiteral("settings.history.keep_audio")), historySections_);
    historyLayout->addWidget(
        section(historySections_, {}, {keepAudio_}, QStringLiteral("settings.history.keep_audio.hint")));
    layout->addWidget(historySections_);

    output_ = new SettingSwitch(SettingsKeys::outputToFile, false,
                                L10n::string(QStringLiteral("settings.output.enable")), this);
    // Shares the frame with the output switch, so hiding it leaves the switch itself in view.
    outputDetails_ = new QWidget(this);
    auto* details = new QVBoxLayout(outputDetails_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(8);
    auto* fileRow = new QWidget(outputDetails_);
    auto* fileLayout = new QHBoxLayout(fileRow);
    fileLayout->setContentsMargins(0, 0, 0, 0);
    fileName_ = new MiddleElidedLabel(fileRow);
    fileName_->setObjectName(QStringLiteral("historyOptionsFileName"));
    QPalette secondary = fileName_->palette();
    secondary.setColor(QPalette::WindowText, Symbols::secondary(this));
    fileName_->setPalette(secondary);
    choose_ = new QPushButton(L10n::string(QStringLiteral("settings.output.choose")), fileRow);
    choose_->setObjectName(QStringLiteral("historyOptionsChoose"));
    choose_->setFocusPolicy(Qt::NoFocus);
    fileLayout->addWidget(fileName_, 1);
    fileLayout->addWidget(choose_);
    fileOnly_ = new SettingSwitch(QStringLiteral("outputFileOnly"), false,
                                  L10n::string(QStringLiteral("settings.output.file_only")), outputDetails_);
    details->addWidget(fileRow);
    details->addWidget(fileOnly_);
    details->addWidget(note(QStringLiteral("settings.output.hint"), outputDetails_));
    layout->addWidget(section(this, QStringLiteral("settings.output.section"), {output_, outputDetails_}, {}));
    layout->addStretch(1);

    connect(choose_, &QPushButton::clicked, this, &HistoryOptionsView::chooseOutputFile);
    history_->setOnChange([this](bool) { refresh(); });
    output_->setOnChange([this](bool on) {
        // The file chosen in an earlier session is the output file again when
        // the output comes back on (the controller reads it at start only when
        // the output was on then).
        if (on && viewModel_ && !viewModel_->outputFileURL()) viewModel_->resolveOutputFileURL();
        refresh();
    });
    // The same settings can be changed from elsewhere while the panel is open. Other keys show or
    // hide nothing here and are passed over.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == QLatin1String("historyEnabled") || key == SettingsKeys::outputToFile) refresh();
    });
    if (viewModel_) connect(viewModel_, &AppViewModel::outputFileURLChanged, this, &HistoryOptionsView::refresh);
    // Comes last, because refresh() uses the switches, both containers and the file label without
    // checking them for null.
    refresh();
}

// Visibility follows the switches themselves, not the stored settings. The size is taken at the
// end, since hidden sections do not count in the layout and the file details may just have
// appeared or gone.
void HistoryOptionsView::refresh() {
    historySections_->setVisible(history_->isChecked());
    outputDetails_->setVisible(output_->isChecked());
    const std::optional<QUrl> url = viewModel_ ? viewModel_->outputFileURL() : std::nullopt;
    fileName_->setFullText(url ? QFileInfo(url->toLocalFile()).fileName()
                               : L10n::string(QStringLiteral("settings.output.no_file")));
    fitToContent();
}

void HistoryOptionsView::fitToContent() {
    // Never smaller than the sections shown need, in the fonts they have
    // now; the window or popover holding the view grows with it.
    setMinimumSize(sizeHint());
}

void HistoryOptionsView::showEvent(QShowEvent* event) {
    fitToContent();  // polished by now: the fonts and style it shows in
    QWidget::showEvent(event);
}

// A new font or style changes how the hints wrap, and with that the height the view needs.
void HistoryOptionsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitToContent();
}

void HistoryOptionsView::chooseOutputFile() {
    SavePanel::Request request;
    request.allowedExtension = QStringLiteral("jsonl");
    request.typeDescription = QStringLiteral("JSON Lines");
    request.proposedFileName = QStringLiteral("murmela.jsonl");
    request.canCreateDirectories = true;
    // Over the window the options belong to, not over their popover, which
    // closes as soon as the panel takes the pointer.
    QWidget* owner = window();
    // Qt::Popup includes the bit of Qt::Window, so a plain non-zero test would hold for ordinary
    // windows too; the whole mask is compared. The loop climbs through nested popups and stops at
    // the first other window, or at a popup without a parent.
    while (owner && (owner->windowFlags() & Qt::Popup) == Qt::Popup && owner->parentWidget())
        owner = owner->parentWidget()->window();
    const std::optional<QString> chosen = savePanel_->runModal(request, owner);
    // Cancelling returns before any setting is touched, so the earlier file stays in use.
    if (!chosen || chosen->isEmpty()) return;
    UserDefaults& defaults = UserDefaults::standard();
    // A path only: a bookmark stored earlier would win at the next start and
    // could name another file.
    defaults.removeObject(kOutputFileBookmark);
    defaults.setString(kOutputFilePath, *chosen);
    // The stored path serves later sessions; this call makes the running controller use the new
    // file now.
    if (viewModel_) viewModel_->setOutputFileURL(QUrl::fromLocalFile(*chosen));
    refresh();
}
