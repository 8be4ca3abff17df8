/*
 * Draws and operates the profiles switch and the tone picker of the indicator bar. Neither control
 * stores the user's choice: both read it from their selection object whenever they are asked, and
 * write clicks straight back to it. The switch keeps only the knob's animation, which runs on the
 * `now` its caller passes, so activate(), look() and paint() need times from one clock. The picker
 * looks its tone up afresh for the label, the size and the painting, so a changed tone shows at
 * the next redraw.
 */
#include "ui/panels/tone_selector.h"

#include "core/l10n.h"
#include "profiles/dictation_selection.h"
#include "profiles/tones_registry.h"
#include "ui/kit/indicator_drawing.h"
#include "ui/kit/indicator_symbols.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

using namespace indicator_drawing;

namespace {

const QString kWand = QStringLiteral("wand.and.stars");
const QString kChevron = QStringLiteral("chevron.down");

// A localised text with its English default for a table that lacks the key.
QString localized(const QString& key, const QString& fallback) {
    return L10n::hasKey(key) ? L10n::string(key) : fallback;
}

// Sizes of the selector's label (× s).
constexpr double kIconSize = 11.0;
constexpr double kTitleSize = 12.0;
constexpr double kChevronSize = 8.0;
constexpr double kLabelSpacing = 5.0;

// The knob's spring (response 0.2 s, damped): close to an ease-out of its response.
constexpr double kKnobSeconds = 0.2;

// Draws the symbol into a 24 px square with 4 px clear on each side. The transparent fill is
// needed because a new pixmap's contents are undefined, and the painter must end before the icon
// takes the pixmap.
QIcon symbolIcon(const QString& name) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    drawIndicatorSymbol(painter, name, QRectF(4, 4, 24, 24), QColor(Qt::black));
    painter.end();
    QIcon icon(pixmap);
    return icon;
}

}  // namespace

// ---- Profiles toggle ------------------------------------------------------------

PulseBadgeProfilesToggle::PulseBadgeProfilesToggle(DictationProfileSelection& selection, double scale)
    : selection_(selection), scale_(scale), knob_(selection.profilesEnabledForCurrentDictation() ? 1.0 : 0.0) {}

QSizeF PulseBadgeProfilesToggle::size() const { return QSizeF(26 * scale_, 15 * scale_); }

bool PulseBadgeProfilesToggle::isOn() const { return selection_.profilesEnabledForCurrentDictation(); }

// Blends linearly between the off and on looks. Halfway, p = 0.5 gives a track opacity of 0.18 +
// 0.72 × 0.5 = 0.54. The clamp keeps opacity and colour components in range should the animated
// value leave 0 to 1.
PulseBadgeProfilesToggle::Look PulseBadgeProfilesToggle::look(double now) const {
    const double p = std::clamp(knob_.value(now), 0.0, 1.0);
    const QColor off = white();
    const QColor on = grey(0.12);
    QColor knob;
    knob.setRgbF(float(off.redF() + (on.redF() - off.redF()) * p), float(off.greenF() + (on.greenF() - off.greenF()) * p),
                 float(off.blueF() + (on.blueF() - off.blueF()) * p));
    return Look{p, 0.18 + (0.9 - 0.18) * p, knob};
}

// The new state is worked out before anything is written, and the knob is set moving before the
// choice is stored. If storing it leads to follow(), the knob's target already matches and the
// slide goes on; in the opposite order follow() would jump the knob to its end.
void PulseBadgeProfilesToggle::activate(double now) {
    const bool on = !isOn();
    knob_.animate(on ? 1.0 : 0.0, now, kKnobSeconds, AnimationCurve::easeOut);
    selection_.setProfilesEnabledForCurrentDictation(on);
}

void PulseBadgeProfilesToggle::follow() {
    const double target = isOn() ? 1.0 : 0.0;
    // Compares the target, not the current place, so a slide under way to the right side is not
    // cut short. Exact comparison works because targets are only ever 0.0 or 1.0.
    if (knob_.target() != target) knob_.jump(target);
}

void PulseBadgeProfilesToggle::paint(QPainter& painter, const QPointF& origin, double now) const {
    const Look l = look(now);
    const QRectF track(origin, size());
    painter.fillPath(capsule(track), white(l.trackOpacity));
    const double knobSize = 11 * scale_;
    const double padding = 2 * scale_;
    // The knob's left edge runs between these two. At scale 1 and origin 0 they are 2 and 26 - 2 -
    // 11 = 13, so the centre moves from 7.5 (off) to 18.5 (on).
    const double left = track.left() + padding;
    const double right = track.right() - padding - knobSize;
    const QPointF centre(left + (right - left) * l.knobPosition + knobSize / 2, track.center().y());
    const QPainterPath knob = circle(centre, knobSize);
    drawShadow(painter, knob, black(0.25), 1.0, QPointF(0, 0.5));
    painter.fillPath(knob, l.knob);
}

// ---- Tone selector ----------------------------------------------------------------

PulseBadgeToneSelector::PulseBadgeToneSelector(DictationToneSelection& selection, TonesRegistry& registry, double scale)
    : selection_(selection), registry_(registry), scale_(scale) {}

// Empty in two cases, no chosen id or an id the registry does not find; labelIcon() and
// labelTitle() treat both as automatic.
std::optional<RewriteTone> PulseBadgeToneSelector::currentTone() const {
    const std::optional<QString>& id = selection_.selectedToneId();
    if (!id) return std::nullopt;
    return registry_.tone(*id);
}

QString PulseBadgeToneSelector::labelIcon() const {
    const std::optional<RewriteTone> tone = currentTone();
    return tone ? tone->iconName : kWand;
}

QString PulseBadgeToneSelector::labelTitle() const {
    const std::optional<RewriteTone> tone = currentTone();
    return tone ? tone->name : localized(QStringLiteral("tone_selector.auto"), QStringLiteral("Auto"));
}

// The automatic row and the divider are there even when the registry has no tones for the bar.
QList<PulseBadgeToneSelector::MenuEntry> PulseBadgeToneSelector::menuEntries() const {
    QList<MenuEntry> entries;
    entries.append(MenuEntry{MenuEntry::Kind::automatic, QString(),
                             localized(QStringLiteral("tone_selector.auto.menu"), QStringLiteral("Auto (app rule)")),
                             kWand});
    entries.append(MenuEntry{MenuEntry::Kind::divider, QString(), QString(), QString()});
    for (const RewriteTone& tone : registry_.barTones())
        entries.append(MenuEntry{MenuEntry::Kind::tone, tone.id, tone.name, tone.iconName});
    return entries;
}

void PulseBadgeToneSelector::choose(const std::optional<QString>& toneId) const { selection_.setSelectedToneId(toneId); }

// The menu is a snapshot of the entries: later changes to the tones do not reach it, so it has to
// be made anew for each opening.
QMenu* PulseBadgeToneSelector::makeMenu(QWidget* parent) const {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("toneSelectorMenu"));
    // The actions capture the selection rather than this selector, so the menu may outlive the
    // selector but not the selection.
    DictationToneSelection* selection = &selection_;
    for (const MenuEntry& entry : menuEntries()) {
        if (entry.kind == MenuEntry::Kind::divider) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(symbolIcon(entry.icon), entry.title);
        action->setData(entry.id);
        const std::optional<QString> id =
            entry.kind == MenuEntry::Kind::tone ? std::optional<QString>(entry.id) : std::nullopt;
        QObject::connect(action, &QAction::triggered, menu, [selection, id] { selection->setSelectedToneId(id); });
    }
    return menu;
}

QSizeF PulseBadgeToneSelector::size() const {
    // paint() measures the title with this same font and spacing; change both together or the
    // label outgrows its size. At scale 1 a title 30 wide gives 11 + 5 + 30 + 5 + 8 = 59.
    const QSizeF title = textSize(systemFont(kTitleSize * scale_, QFont::Medium), labelTitle());
    const double width = kIconSize * scale_ + kLabelSpacing * scale_ + title.width() + kLabelSpacing * scale_ +
                         kChevronSize * scale_;
    const double height = std::max({kIconSize * scale_, title.height(), kChevronSize * scale_});
    return QSizeF(width, height);
}

void PulseBadgeToneSelector::paint(QPainter& painter, const QPointF& origin) const {
    const QSizeF whole = size();
    const double mid = origin.y() + whole.height() / 2;
    // Moves right past each part. With that 30 wide title the icon starts at 0, the title at 16
    // and the chevron at 51, each centred on mid.
    double x = origin.x();
    const double icon = kIconSize * scale_;
    drawIndicatorSymbol(painter, labelIcon(), QRectF(x, mid - icon / 2, icon, icon), white());
    x += icon + kLabelSpacing * scale_;
    const QFont titleFont = systemFont(kTitleSize * scale_, QFont::Medium);
    const QString title = labelTitle();
    const QSizeF titleSize = textSize(titleFont, title);
    drawText(painter, QRectF(x, mid - titleSize.height() / 2, titleSize.width(), titleSize.height()), title, titleFont,
             white(), Qt::AlignLeft | Qt::AlignVCenter);
    x += titleSize.width() + kLabelSpacing * scale_;
    const double chevron = kChevronSize * scale_;
    drawIndicatorSymbol(painter, kChevron, QRectF(x, mid - chevron / 2, chevron, chevron), white(0.6), QFont::DemiBold);
}
