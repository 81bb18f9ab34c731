#pragma once
// Reaching the painted rows of the library pages as a user does: the mouse
// goes to the list's viewport at the row's place, or at its button.
#include <QPoint>
#include <QTest>
#include <QWidget>

#include "ui/library/vdownloading_wd.h"
#include "ui/library/vlibrary_list.h"
#include "ui/library/vlibrary_page.h"

namespace apptest {

inline QPoint rowPoint(const VLibraryPage& page, int row) { return page.rowRect(row).topLeft() + QPoint(5, 5); }

inline void rightClickRow(const VLibraryPage& page, int row) {
  QTest::mouseClick(page.list()->viewport(), Qt::RightButton, Qt::NoModifier, rowPoint(page, row));
}

// As the window system delivers one: a click, then a double click in place
// of the second press.
inline void doubleClickRow(const VLibraryPage& page, int row) {
  QWidget* rows = page.list()->viewport();
  const QPoint at = rowPoint(page, row);
  QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(rows, Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(rows, Qt::LeftButton, Qt::NoModifier, at);
}

inline void clickRowButton(const VDownloadingWd& page, int row) {
  QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, Qt::NoModifier, page.rowLayout(row).button.center());
}

}  // namespace apptest
