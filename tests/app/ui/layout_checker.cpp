#include "layout_checker.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QWidget>

namespace layoutcheck {

namespace {

// Glyph edges and rounding at fractional scales: a pixel either way is not
// a cut a user sees.
const int kSlack = 1;

QString nameOf(const QWidget* w) {
  const QString name = w->objectName().isEmpty() ? QStringLiteral("(unnamed)") : w->objectName();
  return QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), name);
}

QString rectText(const QRect& r) {
  return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

bool isControl(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QProgressBar*>(w);
}

bool carriesText(const QWidget* w) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) return !label->text().isEmpty();
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return !button->text().isEmpty();
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w);
}

// The scroll area whose viewport w is, if any.
const QAbstractScrollArea* scrollAreaOfViewport(const QWidget* w) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
  return area && area->viewport() == w ? area : nullptr;
}

// How far the content of a viewport reaches in the viewport's coordinates:
// its own rectangle, grown by what each usable scroll bar can still show.
QRect reachable(const QAbstractScrollArea* area) {
  const QRect view = area->viewport()->rect();
  const QScrollBar* h = area->horizontalScrollBar();
  const QScrollBar* v = area->verticalScrollBar();
  const bool hUsable = area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
  const bool vUsable = area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
  const int left = hUsable ? h->minimum() - h->value() : 0;
  const int top = vUsable ? v->minimum() - v->value() : 0;
  const int width = view.width() + (hUsable ? h->maximum() - h->minimum() : 0);
  const int height = view.height() + (vUsable ? v->maximum() - v->minimum() : 0);
  return QRect(left, top, width, height);
}

// A control lies inside each shown ancestor up to root; inside scrolled
// content it only has to be within the scroll bars' reach.
void checkReach(const QWidget* w, const QWidget* root, QStringList* out) {
  QRect r = w->rect();
  const QWidget* child = w;
  for (const QWidget* a = w->parentWidget(); a; child = a, a = a->parentWidget()) {
    r.translate(child->pos());
    if (const QAbstractScrollArea* area = scrollAreaOfViewport(a)) {
      const QRect reach = reachable(area);
      if (!reach.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(r))
        out->append(QStringLiteral("%1 at %2 lies beyond the scroll reach %3 of %4")
                        .arg(nameOf(w), rectText(r), rectText(reach), nameOf(area)));
      return;
    }
    if (!a->rect().adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(r)) {
      out->append(QStringLiteral("%1 at %2 is clipped by %3 of %4")
                      .arg(nameOf(w), rectText(r), nameOf(a), rectText(a->rect())));
      return;
    }
    if (a == root) return;
  }
}

// What a sibling's subtree shows, in the coordinates of the sibling's
// parent, cut to what its ancestors let show: its texts and its other
// controls (icon buttons, combo boxes).
struct Shown {
  const QWidget* widget;
  QRect rect;
  bool text;
  bool sibling;  // the sibling itself, not a widget inside it
};

// A label without text is a picture: it may lie under anything.
bool isPicture(const QWidget* w) {
  const auto* label = qobject_cast<const QLabel*>(w);
  return label && label->text().isEmpty();
}

void collectShown(const QWidget* w, const QRect& clip, const QPoint& offset, bool sibling, QList<Shown>* out) {
  const QRect shown = QRect(offset + w->pos(), w->size()).intersected(clip);
  if (shown.isEmpty()) return;
  if (isControl(w) && !isPicture(w)) out->append(Shown{w, shown, carriesText(w), sibling});
  if (carriesText(w)) return;
  for (const QObject* o : w->children()) {
    const auto* child = qobject_cast<const QWidget*>(o);
    if (child && !child->isWindow() && child->isVisible())
      collectShown(child, shown, offset + w->pos(), false, out);
  }
}

// Two texts never meet, and a control never lies over a text. An icon
// button placed wholly inside its sibling (a clear button in a box, an
// icon on a page button) is part of that control by design.
bool collide(const Shown& a, const Shown& b) {
  if (!a.text && !b.text) return false;
  const QRect common = a.rect.intersected(b.rect);
  if (common.width() <= kSlack || common.height() <= kSlack) return false;
  if (a.text && b.text) return true;
  const Shown& text = a.text ? a : b;
  const Shown& other = a.text ? b : a;
  return !(text.sibling && other.sibling && text.rect.contains(other.rect));
}

// What one sibling's subtree shows never lies over another's: boxes
// squeezed into each other put their labels on top of one another.
void checkSiblings(const QWidget* parent, QStringList* out) {
  QList<QList<Shown>> subtrees;
  for (const QObject* o : parent->children()) {
    const auto* w = qobject_cast<const QWidget*>(o);
    if (!w || w->isWindow() || !w->isVisible()) continue;
    QList<Shown> found;
    collectShown(w, parent->rect(), QPoint(), true, &found);
    if (!found.isEmpty()) subtrees.append(found);
  }
  for (int i = 0; i < subtrees.size(); ++i)
    for (int j = i + 1; j < subtrees.size(); ++j)
      for (const Shown& a : subtrees[i])
        for (const Shown& b : subtrees[j])
          if (collide(a, b))
            out->append(QStringLiteral("%1 at %2 overlaps %3 at %4 in %5")
                            .arg(nameOf(a.widget), rectText(a.rect), nameOf(b.widget), rectText(b.rect),
                                 nameOf(parent)));
}

void checkLabelText(const QLabel* label, QStringList* out) {
  if (label->text().isEmpty()) return;
  if (label->wordWrap()) {
    const int tall = label->heightForWidth(label->width());
    if (tall > label->height() + kSlack)
      out->append(QStringLiteral("%1's wrapped text \"%2\" needs %3 px, has %4")
                      .arg(nameOf(label), label->text().left(40))
                      .arg(tall)
                      .arg(label->height()));
    return;
  }
  if (label->textFormat() == Qt::RichText ||
      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
    return;
  const QFontMetrics fm(label->font());
  const QStringList lines = label->text().split(QLatin1Char('\n'));
  int widest = 0;
  for (const QString& line : lines) widest = qMax(widest, fm.horizontalAdvance(line));
  QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  if (label->indent() > 0) room.adjust(label->indent(), 0, 0, 0);
  const int tall = lines.size() * fm.height();
  if (widest > room.width() + kSlack || tall > room.height() + 2 * kSlack)
    out->append(QStringLiteral("%1's text \"%2\" (%3x%4) does not fit its room %5x%6")
                    .arg(nameOf(label), label->text().left(40))
                    .arg(widest)
                    .arg(tall)
                    .arg(room.width())
                    .arg(room.height()));
}

void checkButtonText(const QAbstractButton* button, QStringList* out) {
  if (button->text().isEmpty()) return;
  // Check boxes and radio buttons know their indicator: their size hint is
  // the room they need. A push button's paddings belong to its stylesheet,
  // so only its bare text is held against its width.
  const bool indicator = qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button);
  const QFontMetrics fm(button->font());
  const int needed = indicator ? button->sizeHint().width() : fm.horizontalAdvance(button->text());
  if (needed > button->width() + kSlack || fm.height() > button->height() + kSlack)
    out->append(QStringLiteral("%1's text \"%2\" needs %3x%4, has %5x%6")
                    .arg(nameOf(button), button->text().left(40))
                    .arg(needed)
                    .arg(fm.height())
                    .arg(button->width())
                    .arg(button->height()));
}

void checkEditHeight(const QWidget* w, QStringList* out) {
  const int needed = w->minimumSizeHint().height();
  if (needed > w->height() + kSlack)
    out->append(QStringLiteral("%1 is %2 px high, its text needs %3").arg(nameOf(w)).arg(w->height()).arg(needed));
}

void walk(const QWidget* w, const QWidget* root, QStringList* out) {
  if (w != root && isControl(w)) checkReach(w, root, out);
  if (const auto* label = qobject_cast<const QLabel*>(w)) checkLabelText(label, out);
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) checkButtonText(button, out);
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w)) checkEditHeight(w, out);
  checkSiblings(w, out);
  for (const QObject* o : w->children()) {
    const auto* child = qobject_cast<const QWidget*>(o);
    if (child && !child->isWindow() && child->isVisible() && !child->rect().isEmpty()) walk(child, root, out);
  }
}

}  // namespace

QStringList faults(const QWidget* root) {
  QStringList out;
  if (root && root->isVisible()) walk(root, root, &out);
  return out;
}

}  // namespace layoutcheck
