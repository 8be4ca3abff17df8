/*
 * Builds the settings page for the recording indicator and the tray icon, with a preview that runs
 * on the given animation clock. Data goes round in a loop: a picker or tile writes its choice to
 * the style manager or the user defaults, and refreshChoices() then reads the stored values back
 * into the controls and renews the preview. The test level has a single way in,
 * setPreviewAudioLevel(), used by the slider, the simulation and the resets; it keeps the slider,
 * the indicator and the listeners in step. A simulation is running exactly while previewTimer_
 * holds a timer, so code that sets or clears it must call refreshChoices() afterwards to correct
 * the button.
 */
#include "ui/settings/personalization_settings_view.h"

#include "core/l10n.h"
#include "platform/user_defaults.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/indicators/indicator_factory.h"
#include "ui/kit/indicator_symbols.h"
#include "ui/indicators/indicator_view.h"
#include "ui/kit/widgets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

using namespace indicator_drawing;

namespace {

// The same key serves the tile's write, the read in storedAppIcon() and the filter on the
// defaults' change signal, so the three cannot drift apart.
const QString kSelectedAppIcon = QStringLiteral("selectedAppIcon");
constexpr double kSimulationSeconds = 0.05;
// QSlider holds whole numbers only, so a level from 0 to 1 is carried as thousandths: 0.375 is
// position 375.
constexpr int kSliderSteps = 1000;
constexpr double kPreviewScale = 0.85;

// Renders a symbol into a transparent 36 x 36 pixmap, leaving 4 pixels free on each side. The
// colour is baked into the pixels, so a later palette change does not recolour an icon already
// made.
QIcon symbolIcon(const QString& name, const QColor& colour) {
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawIndicatorSymbol(painter, name, QRectF(4, 4, 28, 28), colour);
    // Painting has to end before the pixmap is copied into the icon; a pixmap should not be shared
    // while a painter is still active on it.
    painter.end();
    return QIcon(pixmap);
}

QString positionSymbol(IndicatorPosition position) {
    switch (position) {
    case IndicatorPosition::topLeft: return QStringLiteral("arrow.up.left");
    case IndicatorPosition::topCenter: return QStringLiteral("arrow.up");
    case IndicatorPosition::topRight: return QStringLiteral("arrow.up.right");
    case IndicatorPosition::centerLeft: return QStringLiteral("arrow.left");
    case IndicatorPosition::center: return QStringLiteral("circle");
    case IndicatorPosition::centerRight: return QStringLiteral("arrow.right");
    case IndicatorPosition::bottomLeft: return QStringLiteral("arrow.down.left");
    case IndicatorPosition::bottomCenter: return QStringLiteral("arrow.down");
    case IndicatorPosition::bottomRight: return QStringLiteral("arrow.down.right");
    }
    // Reached only by a value outside the enumerators, which then gets the same arrow as
    // bottomCenter.
    return QStringLiteral("arrow.down");
}

QString storedAppIcon() {
    // The string comes back unchecked. Only a missing value becomes "mic"; a stored string that
    // matches no option is passed on, and refreshChoices() then leaves all tiles unchecked.
    return UserDefaults::standard().stringForKey(kSelectedAppIcon).value_or(QStringLiteral("mic"));
}

// The stage of the preview: a dark rounded rectangle with the indicator in
// front of it at 0.85 of its size. The indicator is a child (so that it runs
// its animations while the page shows) whose own painting the stage does,
// scaled; it takes no pointer.
class PreviewStage : public QWidget {
public:
    explicit PreviewStage(QWidget* parent) : QWidget(parent) {
        setFixedHeight(100);
        setMinimumWidth(200);
    }

    // Takes the view in as a child, which makes the stage its owner under Qt's parent rule. A null
    // view only clears the pointer.
    void setIndicator(RecordingIndicatorView* view) {
        indicator_ = view;
        if (!view) return;
        view->setParent(this);
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The filter lets the stage see the view's paint events before the view does, which is
        // what makes the scaled drawing possible.
        view->installEventFilter(this);
        view->setGeometry(rect());
        // Qt hides a widget when its parent changes, and a child added to a visible parent stays
        // hidden until shown, so this call is required.
        view->show();
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only paint events of the current indicator are swallowed. Its other events go through,
        // so showing, hiding and resizing still reach it.
        if (watched == indicator_ && event->type() == QEvent::Paint) {
            update();
            return true;  // drawn by the stage, scaled
        }
        return QWidget::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The indicator keeps the stage's full size; the reduction happens in the painter alone,
        // so its layout never has to know the scale.
        if (indicator_) indicator_->setGeometry(rect());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRect(QRectF(rect()), 8), black(0.9));
        if (!indicator_) return;
        const QPointF centre = QRectF(rect()).center();
        // Scaling between two opposite moves keeps the middle fixed. On a 200 x 100 stage the
        // centre is (100, 50), so x = 0 lands at 100 - 0.85 * 100 = 15 and x = 200 at 185; without
        // the moves the picture would shrink towards the top left corner.
        painter.translate(centre);
        painter.scale(kPreviewScale, kPreviewScale);
        painter.translate(-centre);
        indicator_->paintIndicator(painter, QRectF(rect()));
    }

private:
    // A guarded pointer, because rebuildPreview() deletes the old indicator through the event
    // loop; it turns null by itself when the object goes.
    QPointer<RecordingIndicatorView> indicator_;
};

// A tile of the tray icon's family: the symbol in a 32 x 32 rounded square
// over its title; highlighted when it is the stored choice. At least 72 x 58,
// wider and taller when its title needs it (a larger font, a longer word).
class IconTile : public QAbstractButton {
public:
    IconTile(AppIconOption option, QWidget* parent) : QAbstractButton(parent), option_(option) {
        // Checkable only so that isChecked() can carry the highlight. Which tile is checked is
        // decided by refreshChoices(), not by the button's own toggling.
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setText(title(option));
        setObjectName(QStringLiteral("appIconTile_") + rawValue(option));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // The font of the title under the square.
    QFont captionFont() const {
        // Both sizeHint() and paintEvent() take the font from here; if they differed, the title
        // would be measured in one size and drawn in another.
        QFont caption = font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        return caption;
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(captionFont());
        // A title 60 pixels wide gives 68, so the minimum of 72 holds, while one of 80 gives 88. A
        // line height of 15 gives 36 + 15 + 2 = 53 and stays at 58; a height of 24 raises the tile
        // to 62.
        return {std::max(72, metrics.horizontalAdvance(text()) + 8), std::max(58, kTitleTop + metrics.height() + 2)};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        const QColor primary = palette().color(QPalette::WindowText);
        QColor secondary = primary;
        secondary.setAlphaF(0.55f);
        // Centred across the tile and flush with its top: at a width of 72 the square runs from x
        // = 20 to 52.
        const QRectF square(width() / 2.0 - 16, 0, 32, 32);
        const QPainterPath shape = roundedRect(square, 7);
        if (selected) {
            QColor fill = primary;
            fill.setAlphaF(0.08f);
            painter.fillPath(shape, fill);
            QColor line = primary;
            line.setAlphaF(0.3f);
            strokeInside(painter, square, 7, line, 1);
        }
        drawIndicatorSymbol(painter, symbolName(option_), centredRect(square.center(), QSizeF(18, 18)),
                            selected ? primary : secondary);
        painter.setFont(captionFont());
        painter.setPen(selected ? primary : secondary);
        painter.drawText(QRectF(0, kTitleTop, width(), height() - kTitleTop), Qt::AlignHCenter | Qt::AlignTop, text());
    }

private:
    // Leaves a gap of 4 pixels under the 32 pixel square. Sizing and drawing share it.
    static constexpr int kTitleTop = 36;

    AppIconOption option_;
};

// A section in the rounded card every settings page groups its rows in.
settings_ui::FormSection* section(const QString& headerKey, QWidget* parent, const QString& footerKey = QString()) {
    // An absent footer is passed on as an empty string rather than being looked up as an empty
    // key.
    return new settings_ui::FormSection(L10n::string(headerKey), footerKey.isEmpty() ? QString() : L10n::string(footerKey),
                                        parent);
}

}  // namespace

// ---- The icon options ----------------------------------------------------------------

QString rawValue(AppIconOption option) {
    // These strings are what the user defaults hold, and titleKey() and the tiles' object names
    // are built from them. Renaming one would orphan a stored choice and its title.
    switch (option) {
    case AppIconOption::mic: return QStringLiteral("mic");
    case AppIconOption::waveform: return QStringLiteral("waveform");
    case AppIconOption::mouth: return QStringLiteral("mouth");
    }
    return QStringLiteral("mic");
}

std::optional<AppIconOption> appIconOptionFromRawValue(const QString& raw) {
    // Searching through rawValue() keeps the two directions in agreement without a second table.
    for (AppIconOption option : allAppIconOptions())
        if (rawValue(option) == raw) return option;
    return std::nullopt;
}

const QList<AppIconOption>& allAppIconOptions() {
    // The order is the order of the tiles on the page, and iconTile() relies on it to turn an
    // option into an index.
    static const QList<AppIconOption> all{AppIconOption::mic, AppIconOption::waveform, AppIconOption::mouth};
    return all;
}

QString titleKey(AppIconOption option) { return QStringLiteral("app_icon.") + rawValue(option); }

QString title(AppIconOption option) { return L10n::string(titleKey(option)); }

QString symbolName(AppIconOption option) {
    // Symbol and stored string are separate names: mic is stored as "mic" but drawn as "mic.fill".
    switch (option) {
    case AppIconOption::mic: return QStringLiteral("mic.fill");
    case AppIconOption::waveform: return QStringLiteral("waveform");
    case AppIconOption::mouth: return QStringLiteral("mouth.fill");
    }
    return QStringLiteral("mic.fill");
}

// ---- The page -----------------------------------------------------------------------------

PersonalizationSettingsView::PersonalizationSettingsView(AnimationClock& clock, QWidget* parent)
    : QWidget(parent), clock_(clock) {
    setObjectName(QStringLiteral("PersonalizationSettingsView"));
    RecordingIndicatorStyleManager& manager = RecordingIndicatorStyleManager::shared();
    const QColor iconColour = palette().color(QPalette::WindowText);
    // The sections scroll when the window is shorter than they are (a larger
    // font): none is ever squeezed over another.
    const settings_ui::ScrollingForm body = settings_ui::makeScrollingForm(
        this, QStringLiteral("personalizationPageScroll"), QStringLiteral("personalizationPageContent"));
    QWidget* content = body.content;
    QVBoxLayout* layout = body.form;

    // Style.
    settings_ui::FormSection* styleSection = section(QStringLiteral("settings.personalization.style"), content);
    QWidget* styleBox = styleSection->box();
    QVBoxLayout* styleLayout = styleSection->contentLayout();
    auto* styleRow = new QHBoxLayout;
    styleRow->addWidget(new QLabel(L10n::string(QStringLiteral("settings.personalization.indicator_style")), styleBox));
    stylePicker_ = new QComboBox(styleBox);
    stylePicker_->setObjectName(QStringLiteral("indicatorStylePicker"));
    stylePicker_->setAccessibleName(L10n::string(QStringLiteral("settings.personalization.indicator_style")));
    // Each row carries the raw value as its item data. Storing a choice and finding the stored row
    // both go through that data, so neither depends on the row order or the translated title.
    for (RecordingIndicatorStyle style : allRecordingIndicatorStyles())
        stylePicker_->addItem(symbolIcon(symbolName(style), iconColour), title(style), rawValue(style));
    styleRow->addWidget(stylePicker_, 1);
    styleLayout->addLayout(styleRow);
    summary_ = new QLabel(styleBox);
    summary_->setObjectName(QStringLiteral("indicatorStyleSummary"));
    summary_->setWordWrap(true);
    QFont caption = summary_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    summary_->setFont(caption);
    summary_->setForegroundRole(QPalette::PlaceholderText);
    styleLayout->addWidget(summary_);
    layout->addWidget(styleSection);

    // Position.
    settings_ui::FormSection* positionSection = section(QStringLiteral("settings.personalization.position"), content);
    QWidget* positionBox = positionSection->box();
    auto* positionRow = new QHBoxLayout;
    positionSection->contentLayout()->addLayout(positionRow);
    positionRow->addWidget(new QLabel(L10n::string(QStringLiteral("settings.personalization.indicator_position")), positionBox));
    positionPicker_ = new QComboBox(positionBox);
    positionPicker_->setObjectName(QStringLiteral("indicatorPositionPicker"));
    positionPicker_->setAccessibleName(L10n::string(QStringLiteral("settings.personalization.indicator_position")));
    for (IndicatorPosition position : allIndicatorPositions())
        positionPicker_->addItem(symbolIcon(positionSymbol(position), iconColour), title(position), rawValue(position));
    positionRow->addWidget(positionPicker_, 1);
    layout->addWidget(positionSection);

    // Preview.
    settings_ui::FormSection* previewSection = section(QStringLiteral("settings.personalization.preview"), content);
    QWidget* previewBox = previewSection->box();
    QVBoxLayout* previewLayout = previewSection->contentLayout();
    previewLayout->setSpacing(12);
    stage_ = new PreviewStage(previewBox);
    previewLayout->addWidget(stage_);
    // Adds 8 pixels above and below to the margins the section already has, instead of replacing
    // them.
    previewLayout->setContentsMargins(previewLayout->contentsMargins() + QMargins(0, 8, 0, 8));
    auto* levelRow = new QHBoxLayout;
    auto* levelLabel = new QLabel(L10n::string(QStringLiteral("settings.personalization.test_level")), previewBox);
    levelLabel->setFont(caption);
    levelLabel->setForegroundRole(QPalette::PlaceholderText);
    levelRow->addStretch(1);
    levelRow->addWidget(levelLabel);
    slider_ = new QSlider(Qt::Horizontal, previewBox);
    slider_->setObjectName(QStringLiteral("previewLevelSlider"));
    slider_->setRange(0, kSliderSteps);
    slider_->setMaximumWidth(200);
    levelRow->addWidget(slider_);
    levelRow->addStretch(1);
    previewLayout->addLayout(levelRow);
    // Created without text or icon; refreshChoices() supplies both, since they depend on whether a
    // simulation runs.
    simulate_ = new QPushButton(previewBox);
    simulate_->setObjectName(QStringLiteral("simulateVoiceButton"));
    previewLayout->addWidget(simulate_, 0, Qt::AlignHCenter);
    layout->addWidget(previewSection);

    // The tray icon; what it changes is said under its card, as other pages
    // say theirs.
    settings_ui::FormSection* iconSection = section(QStringLiteral("settings.personalization.app_icon"), content,
                                                    QStringLiteral("settings.personalization.app_icon.footer"));
    QWidget* iconBox = iconSection->box();
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(20);
    tiles->setContentsMargins(0, 4, 0, 4);
    tiles->addStretch(1);
    for (AppIconOption option : allAppIconOptions()) {
        auto* tile = new IconTile(option, iconBox);
        // Appended in the order of allAppIconOptions(), which iconTile() needs for its lookup.
        tiles_ << tile;
        tiles->addWidget(tile);
        // Clicking the tile that is already chosen makes Qt uncheck it. The direct refresh checks
        // it again, without relying on a change signal for a value that stayed the same.
        connect(tile, &QAbstractButton::clicked, this, [this, option] {
            UserDefaults::standard().setString(kSelectedAppIcon, rawValue(option));
            refreshChoices();
        });
    }
    tiles->addStretch(1);
    iconSection->contentLayout()->addLayout(tiles);
    layout->addWidget(iconSection);
    layout->addStretch(1);

    // The user's choices are stored at once; the page follows the manager.
    connect(stylePicker_, &QComboBox::activated, this, [this](int index) {
        RecordingIndicatorStyleManager::shared().setSelectedStyleRawValue(stylePicker_->itemData(index).toString());
    });
    connect(positionPicker_, &QComboBox::activated, this, [this](int index) {
        RecordingIndicatorStyleManager::shared().setSelectedPositionRawValue(positionPicker_->itemData(index).toString());
    });
    connect(&manager, &RecordingIndicatorStyleManager::changed, this, &PersonalizationSettingsView::refreshChoices);
    connect(slider_, &QSlider::valueChanged, this, [this](int value) { setPreviewAudioLevel(double(value) / kSliderSteps); });
    connect(simulate_, &QPushButton::clicked, this, &PersonalizationSettingsView::toggleSimulation);
    // Catches changes to the icon made outside this page; other keys are ignored to spare needless
    // refreshes.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kSelectedAppIcon) refreshChoices();
    });
    // Has to come last: it touches both pickers, the summary, the tiles, the button and the stage,
    // none of which is checked for null there.
    refreshChoices();
}

PersonalizationSettingsView::~PersonalizationSettingsView() = default;

RecordingIndicatorView* PersonalizationSettingsView::previewIndicator() const { return preview_; }

QAbstractButton* PersonalizationSettingsView::iconTile(AppIconOption option) const {
    const qsizetype index = allAppIconOptions().indexOf(option);
    // An option outside the list has index -1 and yields null, as does a position for which no
    // tile has been added yet.
    return index >= 0 && index < tiles_.size() ? tiles_[index] : nullptr;
}

void PersonalizationSettingsView::refreshChoices() {
    // Safe to call repeatedly, since it only copies stored state into the widgets. The pickers get
    // the raw stored strings, while the summary and preview use the resolved style, so an unknown
    // string clears the row but still previews something.
    const RecordingIndicatorStyleManager& manager = RecordingIndicatorStyleManager::shared();
    {
        const QSignalBlocker blocker(stylePicker_);
        // findData() returns -1 for a string no row carries, and setCurrentIndex(-1) then shows no
        // selection. The blocker keeps the box's change signals from reporting this as a new
        // choice.
        stylePicker_->setCurrentIndex(stylePicker_->findData(manager.selectedStyleRawValue()));
    }
    {
        const QSignalBlocker blocker(positionPicker_);
        positionPicker_->setCurrentIndex(positionPicker_->findData(manager.selectedPositionRawValue()));
    }
    summary_->setText(summary(manager.resolvedStyle()));
    const QString icon = storedAppIcon();
    for (AppIconOption option : allAppIconOptions()) {
        QAbstractButton* tile = iconTile(option);
        // setChecked() does not emit clicked, so nothing is stored from here.
        tile->setChecked(icon == rawValue(option));
        tile->update();
    }
    simulate_->setText(L10n::string(isAnimatingPreview() ? QStringLiteral("settings.personalization.stop_simulation")
                                                         : QStringLiteral("settings.personalization.simulate_voice")));
    simulate_->setIcon(symbolIcon(isAnimatingPreview() ? QStringLiteral("stop.fill") : QStringLiteral("waveform"),
                                  palette().color(QPalette::ButtonText)));
    rebuildPreview();
}

void PersonalizationSettingsView::rebuildPreview() {
    const RecordingIndicatorStyle style = RecordingIndicatorStyleManager::shared().resolvedStyle();
    // Keeps the indicator when the style is unchanged. Refreshes also come from position, icon and
    // simulation changes, and rebuilding each time would restart its animations.
    if (preview_ && previewStyle_ == style) return;
    previewStyle_ = style;
    // Deletion waits for the event loop, so a call still running inside the old indicator does not
    // lose its object.
    if (preview_) preview_->deleteLater();
    // The new indicator starts at the current test level. release() gives up the smart pointer's
    // ownership; the stage takes over through setParent() on the next line.
    preview_ = makeRecordingIndicator(style, previewAudioLevel_, 42, nullptr, clock_).release();
    // The header knows stage_ only as a QWidget because PreviewStage is local to this source. The
    // cast holds as long as the constructor creates nothing else there.
    static_cast<PreviewStage*>(stage_)->setIndicator(preview_);
}

void PersonalizationSettingsView::setPreviewAudioLevel(double level) {
    level = std::clamp(level, 0.0, 1.0);
    // An unchanged level stops here, so listeners hear of real changes only and one that sets the
    // same level again cannot start a loop.
    if (level == previewAudioLevel_) return;
    previewAudioLevel_ = level;
    {
        const QSignalBlocker blocker(slider_);
        // Blocked because the slider is coarser than the level. 0.3756 rounds to position 376, and
        // an unblocked valueChanged would come back and overwrite the level with 0.376.
        slider_->setValue(int(std::lround(level * kSliderSteps)));
    }
    if (preview_) preview_->setAudioLevel(level);
    emit previewAudioLevelChanged(level);
}

void PersonalizationSettingsView::toggleSimulation() {
    if (isAnimatingPreview()) {
        stopSimulation();
        return;
    }
    // The timer must be stored before the refresh, because the button's text and icon are chosen
    // by whether it exists.
    previewTimer_ = clock_.schedule(kSimulationSeconds, true, [this] { simulateFiring(); });
    refreshChoices();
}

void PersonalizationSettingsView::simulateFiring() {
    // generateDouble() lies in [0, 1), so the draw runs from 0.1 to just under 0.9.
    const double r = random_ ? random_() : 0.1 + QRandomGenerator::global()->generateDouble() * 0.8;
    // Keeping part of the old level smooths the jumps: from 0.5 a draw of 0.9 gives 0.3 + 0.36 =
    // 0.66. Starting at 0, the first firing lands between 0.04 and 0.36.
    setPreviewAudioLevel(previewAudioLevel_ * 0.6 + r * 0.4);
}

void PersonalizationSettingsView::stopSimulation() {
    // The timer goes first so that no further firing can lift the level after it is set to 0; the
    // refresh comes last so that the button sees the timer gone.
    previewTimer_.reset();
    setPreviewAudioLevel(0.0);
    refreshChoices();
}

void PersonalizationSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the page always ends the simulation and resets the test level.
    previewTimer_.reset();
    setPreviewAudioLevel(0.0);
    refreshChoices();
}
