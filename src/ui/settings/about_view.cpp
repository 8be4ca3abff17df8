/*
 * Builds the About page once, in the constructor, as a single column in a scroll area, and then
 * reacts to its links. The facts and the development actions arrive in an AboutPageSources, so a
 * page can be made from given values as well as from the running program's. build() sets up the
 * column, then calls the section builders from top to bottom; they leave the widgets that are
 * needed later in members. After that, this code changes the status line under the links, opens or
 * closes the licence list and shows the processor warning.
 */
#include "ui/settings/about_view.h"
#include "platform/settings_keys.h"

#include "base/info_settings.h"
#include "controller/app_view_model.h"
#include "controller/review_prompt_service.h"
#include "core/l10n.h"
#include "platform/permissions.h"
#include "ui/panels/review_prompt_panel.h"
#include "ui/about/updater_manager.h"
#include "ui/about/intel_arch_warning_view.h"
#include "ui/settings/about_widgets.h"
#include "ui/settings/setting_controls.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/widgets.h"
#include "ui/kit/palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>

#include <algorithm>

using namespace settings_ui;

namespace {

// The update framework's own key for downloading and installing updates by
// itself; the updater follows what is stored under it.
const QString kAutoInstallUpdates = QStringLiteral("SUAutomaticallyUpdate");
const QString kBetaUpdates = SettingsKeys::receiveBetaUpdates;



// The program's icon: "AppIcon" from the resources when the build ships
// one, else the waveform symbol in blue.
QLabel* makeAppIcon() {
    // The SVG is tried first, then the PNG, and the first one found is used. The label has no
    // parent yet; the layout that takes it provides one.
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("aboutAppIcon"));
    icon->setFixedSize(80, 80);
    icon->setAlignment(Qt::AlignCenter);
    const qreal ratio = qApp->devicePixelRatio();
    for (const char* path : {":/icons/AppIcon.svg", ":/icons/AppIcon.png"}) {
        if (!QFile::exists(QString::fromLatin1(path))) continue;
        const QIcon shipped(QString::fromLatin1(path));
        // The pixmap is made in device pixels: at a ratio of 2 it is 160 by 160. Setting the same
        // ratio on it makes it still count as 80 by 80, so it fits the label and stays sharp.
        QPixmap rounded(QSize(80, 80) * ratio);
        rounded.setDevicePixelRatio(ratio);
        rounded.fill(Qt::transparent);
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        // The picture is 78 high and starts at 0, so the shadow 2 px lower ends at 80, just inside
        // the pixmap. The shadow is filled before the clip is set, otherwise the clip would remove
        // the part that shows below the picture.
        clip.addRoundedRect(QRectF(1, 0, 78, 78), 16, 16);
        painter.fillPath(clip.translated(0, 2), kit::withOpacity(Qt::black, 0.1));  // the shadow, 2 px down
        painter.setClipPath(clip);
        painter.drawPixmap(QRectF(1, 0, 78, 78), shipped.pixmap(QSize(78, 78), ratio), QRectF());
        painter.end();
        icon->setPixmap(rounded);
        // Records which picture was chosen, which the pixmap itself cannot tell.
        icon->setProperty("symbol", QStringLiteral("AppIcon"));
        return icon;
    }
    icon->setPixmap(symbolIcon(QStringLiteral("waveform.circle.fill"), kit::accent(), 80).pixmap(80, 80));
    icon->setProperty("symbol", QStringLiteral("waveform.circle.fill"));
    return icon;
}

// Buttons side by side, centred, or one under the other when the room is
// narrower than the row.
class WrappingRow : public QWidget {
public:
    explicit WrappingRow(int spacing, QWidget* parent = nullptr) : QWidget(parent), spacing_(spacing) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // The row has no layout, so it becomes the parent here and places the items itself in
    // resizeEvent(). Add items before the row is shown: setParent() leaves a widget hidden until
    // it or its parent is next shown.
    void add(QWidget* widget) {
        widget->setParent(this);
        items_ << widget;
        updateGeometry();
    }
    QSize sizeHint() const override { return {rowWidth(), heightForWidth(rowWidth())}; }
    // The widest single item sets the least width, so a layout may narrow the row far enough to
    // make it stack.
    QSize minimumSizeHint() const override {
        int widest = 0;
        for (QWidget* item : items_) widest = std::max(widest, item->sizeHint().width());
        return {widest, heightForWidth(widest)};
    }
    bool hasHeightForWidth() const override { return true; }
    // With items of 120x30 and 80x20 and a spacing of 12, the row is 212 wide. From 212 up the
    // height is 30; at 211 the items stack and need 30 + 20 + 12 = 62.
    int heightForWidth(int width) const override {
        int tallest = 0, stacked = 0;
        for (QWidget* item : items_) {
            tallest = std::max(tallest, item->sizeHint().height());
            stacked += item->sizeHint().height();
        }
        if (width >= rowWidth()) return tallest;
        return stacked + spacing_ * std::max<qsizetype>(0, items_.size() - 1);
    }

protected:
    // The test for row or stack must stay the same as in heightForWidth(), or the items would not
    // fit the height the layout reserved. With the items above in a width of 300, x starts at 44,
    // the second item lands at 176, and its y is (30 - 20) / 2 = 5.
    void resizeEvent(QResizeEvent*) override {
        const bool inRow = width() >= rowWidth();
        int x = (width() - rowWidth()) / 2, y = 0;
        int tallest = 0;
        for (QWidget* item : items_) tallest = std::max(tallest, item->sizeHint().height());
        for (QWidget* item : items_) {
            // Limits the width only, so an item wider than the whole row is narrowed rather than
            // cut off at both sides.
            const QSize size = item->sizeHint().boundedTo(QSize(width(), QWIDGETSIZE_MAX));
            if (inRow) {
                item->setGeometry(x, (tallest - size.height()) / 2, size.width(), size.height());
                x += size.width() + spacing_;
            } else {
                item->setGeometry((width() - size.width()) / 2, y, size.width(), size.height());
                y += size.height() + spacing_;
            }
        }
    }

private:
    // There is one gap fewer than there are items; the max() keeps an empty row at 0 instead of a
    // negative width.
    int rowWidth() const {
        int width = 0;
        for (QWidget* item : items_) width += item->sizeHint().width();
        return width + spacing_ * std::max<qsizetype>(0, items_.size() - 1);
    }
    int spacing_;
    // In the order they are shown. Nothing takes an item off this list, so each must live as long
    // as the row.
    QList<QWidget*> items_;
};

// One credited model or library: its name and licence on a line, its
// copyright holder below.
QWidget* makeLicenseRow(const AppInfo::OpenSourceLicense& entry, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("licenseRow"));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    QLabel* name = makeLabel(entry.name, TextStyle::caption, Shade::primary, true);
    name->setObjectName(QStringLiteral("licenseName"));
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    auto* badge = new Badge(entry.license, TextStyle::caption2, row);
    badge->setObjectName(QStringLiteral("licenseBadge"));
    badge->setInsets(6, 2);
    badge->setRadius(4);
    // Fill and text share one colour, the fill at a tenth of its opacity, so the badge stays
    // readable on its own background.
    QColor fill = shade(row, Shade::secondary);
    fill.setAlphaF(0.1);
    badge->setFill(fill);
    setTextColour(badge, shade(row, Shade::secondary));
    // The stretch gives the name all the width the badge leaves, so a long name wraps and the
    // badge keeps its size.
    line->addWidget(name, 1, Qt::AlignVCenter);
    line->addWidget(badge, 0, Qt::AlignVCenter);
    column->addLayout(line);
    QLabel* holder =
        makeLabel(L10n::string(QStringLiteral("© %@"), {entry.copyright}), TextStyle::caption2, Shade::tertiary, true);
    holder->setObjectName(QStringLiteral("licenseCopyright"));
    column->addWidget(holder);
    return row;
}

}  // namespace

AboutFacts AboutFacts::current() {
    AboutFacts facts;
    facts.versionDisplay = AppInfo::versionDisplay();
    facts.architectureName = AppInfo::architectureName();
    facts.supportedArchitecture = Hardware::isSupportedArchitecture();
    facts.developmentServer = isDevelopmentAPIBaseURL();
    facts.licenses = AppInfo::openSourceLicenses();
    facts.reviewURL = AppInfo::reviewURL();
    return facts;
}

// Both actions are set here, so on a page made this way the development server alone decides
// whether the panel appears. The shared objects are fetched inside the lambdas, at the click and
// not while the page is built. The diagnostics sources keep their defaults.
AboutPageSources AboutPageSources::system() {
    AboutPageSources sources;
    sources.facts = AboutFacts::current();
    sources.showReviewPrompt = [] { ReviewPromptPanel::shared().show(); };
    sources.resetReviewState = [] { ReviewPromptService::shared().reset(); };
    return sources;
}

AboutView::AboutView(AppViewModel* viewModel, QWidget* parent)
    : AboutView(viewModel, AboutPageSources::system(), parent) {}

// build() has to come after the members are initialised, because the section builders read
// sources_.
AboutView::AboutView(AppViewModel* viewModel, AboutPageSources sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)), viewModel_(viewModel) {
    setObjectName(QStringLiteral("AboutView"));
    build();
}

bool AboutView::licensesExpanded() const { return licensesHeading_->isChecked(); }

// The row around the line gives it 16 px at each side on top of the column's own margins. The cast
// is unchecked: content_ must already have its QVBoxLayout, which build() installs before the
// first divider.
void AboutView::addDivider() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 0, 16, 0);
    QFrame* divider = makeDivider(content_);
    divider->setObjectName(QStringLiteral("aboutDivider"));
    row->addWidget(divider);
    static_cast<QVBoxLayout*>(content_->layout())->addLayout(row);
    ++dividers_;
}

// Runs once per page. content_ and its column must exist before the builders are called, since
// these use content_ as a parent.
void AboutView::build() {
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("aboutScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width and its texts wrap to it. As no horizontal bar ever
    // appears, a new section has to cope with a narrow width, as WrappingRow does by stacking.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);

    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("aboutContent"));
    // The scroll area gives the column the height its texts need at its width.
    QSizePolicy policy = content_->sizePolicy();
    policy.setHeightForWidth(true);
    content_->setSizePolicy(policy);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(12, 20, 12, 20);
    column->setSpacing(24);
    scroll_->setWidget(content_);

    // addLayout() makes content_ the parent of the widgets inside, which is why the builders can
    // create them without one.
    column->addLayout(buildIdentity());
    addDivider();
    column->addLayout(buildLinks());
    addDivider();
    diagnostics_ = new DiagnosticsSection(sources_.diagnostics, content_);
    column->addWidget(diagnostics_);
    addDivider();
    column->addLayout(buildProcessor());
    addDivider();
    column->addWidget(buildCredits());
    addDivider();
    // The panel brings its own divider, so the page has five dividers without it and six with it.
    if (QWidget* panel = buildDevelopmentPanel()) {
        column->addWidget(panel);
        addDivider();
    }
    CentredBox* footerBox = nullptr;
    QLabel* footer = makeParagraph(L10n::string("about.footer"), TextStyle::caption2, Shade::tertiary, &footerBox);
    footer->setObjectName(QStringLiteral("aboutFooter"));
    column->addWidget(footerBox);
    column->addSpacing(8);
    // Takes up the spare height of a tall window, so the groups stay together at the top instead
    // of spreading out.
    column->addStretch(1);
}

// Who the program is and which version runs.
QLayout* AboutView::buildIdentity() {
    const AboutFacts& facts = sources_.facts;
    auto* header = new QVBoxLayout;
    header->setSpacing(12);
    header->addWidget(makeAppIcon(), 0, Qt::AlignHCenter);
    QLabel* name = makeLabel(QStringLiteral("Murmela"), TextStyle::headline);
    name->setObjectName(QStringLiteral("aboutName"));
    QFont title = name->font();
    // Scaled from the application's font, so the title grows with it: 13 pt gives 22.1 pt.
    title.setPointSizeF(QApplication::font().pointSizeF() * 1.7);
    title.setBold(true);
    name->setFont(title);
    header->addWidget(name, 0, Qt::AlignHCenter);
    CentredBox* taglineBox = nullptr;
    QLabel* tagline = makeParagraph(L10n::string("about.tagline"), TextStyle::subheadline, Shade::secondary, &taglineBox);
    tagline->setObjectName(QStringLiteral("aboutTagline"));
    // The box goes into the layout, not the label; adding the label would take it out of its box
    // and lose the width limit.
    header->addWidget(taglineBox);
    version_ = makeLabel(facts.versionDisplay, TextStyle::caption, Shade::secondary);
    version_->setObjectName(QStringLiteral("aboutVersion"));
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(version_, 0, Qt::AlignHCenter);
    return header;
}

// Updates and links, with the line that tells when a link could not open.
QLayout* AboutView::buildLinks() {
    auto* links = new QVBoxLayout;
    links->setSpacing(8);
    checkUpdates_ = new LinkButton(QStringLiteral("arrow.down.circle"), L10n::string("about.check_updates"));
    checkUpdates_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    links->addWidget(checkUpdates_, 0, Qt::AlignHCenter);
    autoInstall_ = new SettingSwitch(kAutoInstallUpdates, false, L10n::string("about.auto_install_updates"));
    beta_ = new SettingSwitch(kBetaUpdates, false, L10n::string("about.beta_updates"));
    // The fixed size policy keeps each switch at its size hint, so it sits centred and only the
    // switch itself takes clicks, not the whole width of the column.
    for (SettingSwitch* toggle : {autoInstall_, beta_}) {
        toggle->setFocusPolicy(Qt::StrongFocus);
        toggle->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
        setTextColour(toggle, shade(this, Shade::secondary));
        toggle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        links->addWidget(toggle, 0, Qt::AlignHCenter);
    }
    reportBug_ = new LinkButton(QStringLiteral("envelope"), L10n::string("menu.report_bug"));
    reportBug_->setObjectName(QStringLiteral("reportBugButton"));
    links->addWidget(reportBug_, 0, Qt::AlignHCenter);
    review_ = new LinkButton(QStringLiteral("star"), L10n::string("menu.review_murmela"));
    review_->setObjectName(QStringLiteral("reviewButton"));
    links->addWidget(review_, 0, Qt::AlignHCenter);
    CentredBox* statusBox = nullptr;
    linksStatus_ = makeParagraph(QString(), TextStyle::caption, Shade::secondary, &statusBox);
    linksStatus_->setObjectName(QStringLiteral("aboutLinksStatus"));
    linksStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(linksStatus_, kit::danger(this));
    // Hiding the label also hides its box, through the box's event filter, so the empty line takes
    // no room until tellLinkProblem() shows it.
    linksStatus_->hide();
    links->addWidget(statusBox);

    connect(checkUpdates_, &QPushButton::clicked, this, [] { UpdaterManager::shared().checkForUpdates(); });
    connect(reportBug_, &QPushButton::clicked, this, [this] {
        // Removes the message of an earlier attempt, which could otherwise be taken for the result
        // of this one.
        linksStatus_->hide();
        AppInfo::composeBugReport(this, [this](const QString& message) { tellLinkProblem(message); });
    });
    connect(review_, &QPushButton::clicked, this, &AboutView::openReviewPage);
    return links;
}

// The processor, and the warning when this build does not support it.
QLayout* AboutView::buildProcessor() {
    const AboutFacts& facts = sources_.facts;
    const QColor archColour = facts.supportedArchitecture ? shade(this, Shade::secondary) : kit::danger(this);
    auto* arch = new QVBoxLayout;
    arch->setSpacing(6);
    auto* archRow = new QHBoxLayout;
    archRow->setSpacing(6);
    // The symbol is 2 larger than the caption's point size and at least 10: 11 pt gives 13, 7 pt
    // gives 10. A font sized in pixels reports -1 and gets 10 too.
    const int side = std::max(10, settings_ui::font(TextStyle::caption, QApplication::font()).pointSize() + 2);
    QLabel* cpu = makeSymbolLabel(QStringLiteral("cpu"), archColour, side);
    cpu->setObjectName(QStringLiteral("architectureSymbol"));
    archRow->addWidget(cpu, 0, Qt::AlignVCenter);
    architecture_ =
        makeLabel(L10n::string(QStringLiteral("about.architecture %@"), {facts.architectureName}), TextStyle::caption);
    architecture_->setObjectName(QStringLiteral("architectureLabel"));
    setTextColour(architecture_, archColour);
    archRow->addWidget(architecture_, 0, Qt::AlignVCenter);
    arch->addLayout(archRow);
    // addLayout() takes no alignment, so it is set afterwards; setAlignment() finds the row only
    // once it is in the layout.
    arch->setAlignment(archRow, Qt::AlignHCenter);
    if (!facts.supportedArchitecture) {
        CentredBox* noteBox = nullptr;
        unsupported_ = makeParagraph(L10n::string("about.intel_unsupported"), TextStyle::caption, Shade::secondary, &noteBox);
        unsupported_->setObjectName(QStringLiteral("unsupportedProcessorNote"));
        setTextColour(unsupported_, kit::danger(this));
        arch->addWidget(noteBox);
        showWarning_ = new LinkButton(QStringLiteral("exclamationmark.triangle"), L10n::string("about.show_intel_warning"));
        showWarning_->setObjectName(QStringLiteral("showProcessorWarningButton"));
        showWarning_->setColour(kit::danger(this));
        showWarning_->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
        arch->addWidget(showWarning_, 0, Qt::AlignHCenter);
        connect(showWarning_, &QPushButton::clicked, this, &AboutView::showProcessorWarning);
    }
    return arch;
}

// The open-source credits, closed until their heading opens them.
QWidget* AboutView::buildCredits() {
    const AboutFacts& facts = sources_.facts;
    auto* credits = new QWidget(content_);
    credits->setObjectName(QStringLiteral("openSourceCredits"));
    credits->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* creditsColumn = new QVBoxLayout(credits);
    creditsColumn->setContentsMargins(0, 0, 0, 0);
    creditsColumn->setSpacing(8);
    // Kept in a local of its own type for setSymbol() and setWraps(), which the QAbstractButton
    // member does not offer.
    auto* heading = new kit::DisclosureButton(L10n::string("about.open_source"), kit::DisclosureButton::Look::heading,
                                              TextStyle::headline, credits);
    heading->setSymbol(QStringLiteral("heart.fill"));
    heading->setWraps(true);
    licensesHeading_ = heading;
    licensesHeading_->setObjectName(QStringLiteral("openSourceHeading"));
    creditsColumn->addWidget(licensesHeading_);
    licensesList_ = new QWidget(credits);
    licensesList_->setObjectName(QStringLiteral("openSourceList"));
    auto* list = new QVBoxLayout(licensesList_);
    list->setContentsMargins(0, 8, 0, 0);
    list->setSpacing(6);
    for (const AppInfo::OpenSourceLicense& entry : facts.licenses)
        list->addWidget(makeLicenseRow(entry, licensesList_));
    // Matches the heading's unchecked start. From here on the toggled signal passes the checked
    // state straight to setVisible(), so licensesExpanded() can simply ask the heading.
    licensesList_->hide();
    creditsColumn->addWidget(licensesList_);
    connect(licensesHeading_, &QAbstractButton::toggled, licensesList_, &QWidget::setVisible);
    // The box takes credits over from content_. When the list opens or closes, the layout request
    // reaches the box's event filter, which has the height worked out again.
    return new CentredBox(credits);
}

// The development panel, for builds that talk to a development server;
// none otherwise.
QWidget* AboutView::buildDevelopmentPanel() {
    // One action is enough for a panel with one button. Returning before anything is made leaves
    // developmentPanel_ null and lets build() leave out the divider.
    if (!sources_.facts.developmentServer || (!sources_.showReviewPrompt && !sources_.resetReviewState)) return nullptr;
    auto* panel = new WrappingRow(12, content_);
    developmentPanel_ = panel;
    developmentPanel_->setObjectName(QStringLiteral("developmentPanel"));
    if (sources_.showReviewPrompt) {
        auto* show = new QPushButton(L10n::string("about.dev.show_review_prompt"));
        show->setObjectName(QStringLiteral("showReviewPromptButton"));
        // In a dialog, an auto-default button could be pressed by Return while another control has
        // the focus.
        show->setAutoDefault(false);
        panel->add(show);
        // Only connected when the action is set, because calling an empty std::function throws.
        connect(show, &QPushButton::clicked, this, [this] { sources_.showReviewPrompt(); });
    }
    if (sources_.resetReviewState) {
        auto* reset = new LinkButton(QString(), L10n::string("about.dev.reset_review_state"));
        reset->setObjectName(QStringLiteral("resetReviewStateButton"));
        reset->setFont(settings_ui::font(TextStyle::caption, QApplication::font()));
        panel->add(reset);
        connect(reset, &QPushButton::clicked, this, [this] { sources_.resetReviewState(); });
    }
    return developmentPanel_;
}

void AboutView::openReviewPage() {
    linksStatus_->hide();
    // A copy for the callback, which may run after this function has returned. The address also
    // goes into the failure message, so the user can open it by hand; a success shows nothing.
    const QUrl page = sources_.facts.reviewURL;
    AppInfo::openWithDesktop(page, this, [this, page](bool opened) {
        if (!opened) tellLinkProblem(L10n::string(QStringLiteral("menu.review_open_failed %@"), {page.toString()}));
    });
}

void AboutView::tellLinkProblem(const QString& message) {
    linksStatus_->setText(message);
    // Showing the label brings its box back as well, by way of the event filter.
    linksStatus_->show();
}

void AboutView::showProcessorWarning() {
    // The pointer is a QPointer and the sheet deletes itself on closing, so it is set only while a
    // sheet exists. A second click brings that one forward instead of opening another.
    if (warningSheet_) {
        warningSheet_->raise();
        warningSheet_->activateWindow();
        return;
    }
    // The parent is the whole window, not this page, so the sheet blocks the settings window it
    // belongs to.
    auto* sheet = new QDialog(window(), Qt::Sheet);
    sheet->setObjectName(QStringLiteral("processorWarningSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(L10n::string("intel_warning.title"));
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // accept() closes the sheet, which with WA_DeleteOnClose also deletes it and so clears
    // warningSheet_.
    layout->addWidget(new IntelArchWarningView([sheet] { sheet->accept(); }, sheet));
    warningSheet_ = sheet;
    // open() returns at once, unlike exec(), so the sheet has to live on the heap and outlast this
    // call.
    sheet->open();
}
