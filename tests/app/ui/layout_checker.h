#pragma once
// Geometry checks of a shown window, for every page at every size and
// scale the program supports: what a user cannot reach or cannot read is a
// fault, whatever the pixels look like.
//
// - A visible control (button, label, line edit, combo box, check box,
//   progress bar) lies inside each of its visible ancestors; inside a scroll
//   area's viewport it only has to lie where the scroll bars can bring it.
// - Texts of two visible siblings (or of their subtrees) do not intersect,
//   and no control lies partly over a text.
// - A label's one-line text fits its rectangle (an elided text fits by
//   construction); a button's text fits its width.
#include <QString>
#include <QStringList>

class QWidget;

namespace layoutcheck {

// Every fault found under root (root included), one line each, naming the
// widgets by object name and class.
QStringList faults(const QWidget* root);

}  // namespace layoutcheck
