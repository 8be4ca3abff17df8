#pragma once

// Whether the texts of a window show whole: every visible label, standard
// button and menu under a root widget is checked against the room its
// widget has, with the widget's own font, and against its ancestors' edges
// (a child laid out past its parent's edge is cut by it).

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QWidget>

#include <utility>
#include <vector>

namespace textfit {

inline QString describe(const QWidget* widget, const QString& text) {
    const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                        : widget->objectName();
    return name + QStringLiteral(" \"") + text + QStringLiteral("\"");
}

inline QString plainText(const QLabel* label) {
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
}

// The part of `widget` its ancestors up to `root` leave visible, in its own
// coordinates. What a scroll area holds counts as visible: it is scrolled to.
inline QRect visiblePart(const QWidget* widget, const QWidget* root) {
    QRect visible = widget->rect();
    QPoint offset(0, 0);
    for (const QWidget* w = widget; w && w != root; w = w->parentWidget()) {
        offset += w->pos();
        const QWidget* parent = w->parentWidget();
        if (!parent) break;
        if (parent->parentWidget() && qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) &&
            static_cast<const QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent)
            break;
        visible &= parent->rect().translated(-offset);
    }
    return visible;
}

// One line per two visible widgets drawn over each other: leaves of the
// widget tree (no visible child of their own) whose rectangles meet, as a
// layout squeezed below its minimum lays them out.
inline QStringList overlaps(const QWidget* root) {
    std::vector<std::pair<const QWidget*, QRect>> leaves;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->isWindow() || widget->width() <= 0 || widget->height() <= 0) continue;
        bool leaf = true;
        for (const QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisibleTo(root) && !child->isWindow()) leaf = false;
        if (leaf) leaves.emplace_back(widget, QRect(widget->mapTo(root, QPoint(0, 0)), widget->size()));
    }
    QStringList found;
    for (std::size_t i = 0; i < leaves.size(); ++i)
        for (std::size_t j = i + 1; j < leaves.size(); ++j) {
            const auto& [a, ra] = leaves[i];
            const auto& [b, rb] = leaves[j];
            if (a->isAncestorOf(b) || b->isAncestorOf(a) || !ra.intersects(rb)) continue;
            const auto name = [](const QWidget* w) {
                return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
            };
            found << name(a) + QStringLiteral(" over ") + name(b);
        }
    return found;
}

// One line per text that does not show whole: its widget and the text, with
// the width it needs and the width it has.
inline QStringList cutTexts(const QWidget* root) {
    QStringList cut;
    const auto report = [&](const QWidget* widget, const QString& text, int needed, int has) {
        if (needed > has)
            cut << describe(widget, text) + QStringLiteral(": needs %1 px, has %2").arg(needed).arg(has);
    };
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->isWindow()) continue;
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            text = plainText(label);
            if (text.trimmed().isEmpty()) continue;
            const QRect room = label->contentsRect().marginsRemoved(
                QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
            if (label->wordWrap()) {
                // Every line shows: the height the text needs at this width.
                report(label, text, label->heightForWidth(label->width()), label->height());
                // Lines break at blanks and at zero-width spaces (placed
                // after the slashes of a long path).
                for (const QString& word :
                     text.split(QRegularExpression(QStringLiteral("[\\s\\x{200B}]+")), Qt::SkipEmptyParts))
                    report(label, word, label->fontMetrics().horizontalAdvance(word), room.width());
            } else {
                for (const QString& line : text.split(QLatin1Char('\n')))
                    report(label, line, label->fontMetrics().horizontalAdvance(line), room.width());
            }
        } else if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
            text = combo->currentText();
            if (text.isEmpty()) continue;
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            option.currentText = text;
            option.currentIcon = combo->itemIcon(combo->currentIndex());
            option.iconSize = combo->iconSize();
            option.frame = combo->hasFrame();
            const QRect field =
                combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
            const int icon = option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4;
            report(combo, text, combo->fontMetrics().horizontalAdvance(text) + icon, field.width());
        } else if (qobject_cast<const QPushButton*>(widget) || qobject_cast<const QCheckBox*>(widget) ||
                   qobject_cast<const QRadioButton*>(widget) ||
                   (qobject_cast<const QToolButton*>(widget) &&
                    static_cast<const QToolButton*>(widget)->toolButtonStyle() != Qt::ToolButtonIconOnly)) {
            // The style's own measure of what the text and icon need.
            const auto* button = static_cast<const QAbstractButton*>(widget);
            text = button->text();
            if (text.isEmpty()) continue;
            report(button, text, button->sizeHint().width(), button->width());
        } else {
            continue;
        }
        // Whatever its size, a text past an ancestor's edge is cut by it.
        const QRect visible = visiblePart(widget, root);
        if (visible != widget->rect())
            cut << describe(widget, text) +
                       QStringLiteral(": %1 of %2 px wide visible").arg(visible.width()).arg(widget->width());
    }
    return cut;
}

}  // namespace textfit
