/*
 * Draws and drives what pages built around a list have in common. showListOrLink picks by row
 * count whether the list or the link shows, and paintLibraryPage reads the list's visibility to
 * decide whether to draw the empty state. While painting, it also moves the link over the drawn
 * text, so the clickable area follows the page's size. The message helpers build their box on the
 * stack and block until it is answered.
 */
#include "ui/vlibrary_page.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include "core/data_manage.h"
#include "core/storage_path.h"
#include "ui/vdialog_frame.h"
#include "ui/vdialogs.h"
#include "ui/vlabel.h"

namespace vui {

void paintLibraryPage(QWidget* page, const QString& header, const QVector<TextPiece>& pieces, const QListWidget* list,
                      VLabel* link) {
  QPainter painter(page);
  QLinearGradient band(0, 0, 0, 1);
  // In this mode 0 to 1 spans the filled shape, so the gradient covers the whole band.
  band.setCoordinateMode(QGradient::ObjectBoundingMode);
  band.setColorAt(0, QColor(QStringLiteral("#FFFFFA")));
  band.setColorAt(0.9, QColor(QStringLiteral("#DBDCDD")));
  painter.fillRect(QRect(0, 0, page->width(), 38), band);
  painter.setPen(QColor(QStringLiteral("#D1D1D1")));
  painter.drawLine(0, 38, page->width(), 38);

  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(16);
  painter.setFont(font);
  painter.setPen(QColor(QStringLiteral("#515151")));
  painter.drawText(QPoint(25, 24), header);

  // A null list ends here too, with only the header drawn.
  if (!list || list->isVisible()) return;
  const QRect area = page->rect().adjusted(0, 38, 0, 0);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPixmap picture(QStringLiteral(":/fch/resource/img/nothing.png"));
  const int picX = (area.width() - picture.width()) / 2;
  // Only the area's size counts here, not its offset of 38. On a page 638 high with a picture 100
  // high this gives (600 - 100) / 2 - 50 = 200, and the sentence below starts at 200 + 100 + 50 =
  // 350.
  const int picY = (area.height() - picture.height()) / 2 - 50;
  painter.drawPixmap(picX, picY, picture);

  QVector<QFont> fonts;
  int total = 0;
  for (const TextPiece& piece : pieces) {
    QFont pieceFont(StoragePath::uiFontFamily());
    pieceFont.setPixelSize(piece.pixelSize);
    pieceFont.setUnderline(piece.underline);
    fonts << pieceFont;
    // The widths must be summed before anything is drawn, because the start of a centred row
    // depends on all of them. Pieces of 100, 60 and 40 on a page 800 wide start at 300, 400 and
    // 460.
    total += QFontMetrics(pieceFont).size(Qt::TextSingleLine, piece.text).width();
  }
  int x = (area.width() - total) / 2;
  const int y = picY + picture.height() + 50;
  for (int i = 0; i < pieces.size(); ++i) {
    const int w = QFontMetrics(fonts[i]).size(Qt::TextSingleLine, pieces[i].text).width();
    const QRect box(x, y, w, 50);
    painter.setFont(fonts[i]);
    painter.setPen(QColor(QLatin1String(pieces[i].color)));
    painter.drawText(box, Qt::AlignCenter, pieces[i].text);
    // Setting an unchanged geometry does nothing in Qt, so doing this on each paint does not cause
    // endless repaints.
    if (link && i == pieces.size() - 1) link->setGeometry(box);
    x += w;
  }
}

// The header's bottom line is drawn at 38, so the list starts one pixel below it.
void placeLibraryList(QWidget* page, QListWidget* list) { list->setGeometry(page->rect().adjusted(0, 39, 0, 0)); }

void showListOrLink(QListWidget* list, VLabel* link) {
  const bool rows = list->count() > 0;
  list->setVisible(rows);
  link->setVisible(!rows);
}

void switchToSearchPage() { emit DataManage::instance()->sSwitchMainwindowPage(SearchPage); }

bool askYesNo(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  // These questions delete, trash or end something: an Enter pressed out of
  // habit, or Escape, must leave everything as it was.
  box.setDefaultButton(QMessageBox::No);
  // Closing the box by its window button counts as the escape answer as well.
  box.setEscapeButton(QMessageBox::No);
  // Our frame, also where no window manager draws one: the question must
  // not blend into the list it is about.
  new VDialogFrame(&box, title);
  return VDialogs::exec(&box) == QMessageBox::Yes;
}

void tellInfo(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
  VDialogs::exec(&box);
}

VLabel* makeSearchLink(QWidget* page) {
  auto* link = new VLabel(page);
  link->setObjectName(QStringLiteral("searchLab"));
  link->setCursor(Qt::PointingHandCursor);
  return link;
}

}  // namespace vui
