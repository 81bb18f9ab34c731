/*
 * Turns words into clickable chips and places them by hand instead of with a layout. chipPlaces is
 * the one source of the geometry: layoutChips moves the chips to its points and heightForWidth
 * returns its height, so the two agree for the same width. Placement runs again after new words
 * and on every resize.
 */
#include "ui/search/vhotwords_wd.h"

#include <QFont>
#include <QResizeEvent>

#include "core/storage_path.h"
#include "ui/widgets/vlabel.h"

VHotwordsWd::VHotwordsWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("hotwordsWd"));
  resize(550, 301);
  QSizePolicy policy = sizePolicy();
  // Layouts ask for heightForWidth only when the size policy carries this flag.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setStyleSheet(QStringLiteral(
      "QWidget{font-size:14px;color:#5B5B5B;}\n"
      "VLabel{border:none;border-radius:18px;background:#f1f1f1;padding-left:15px;padding-right:15px;}\n"
      "VLabel:hover{border:1px solid #8B8B8B;}\n"));
}

void VHotwordsWd::setHotwords(const QStringList& words) {
  QFont font(StoragePath::uiFontFamily());
  font.setPixelSize(14);
  for (const QString& word : words) {
    auto* chip = new VLabel(word, this);
    // A word that contains markup is shown literally.
    chip->setTextFormat(Qt::PlainText);
    connect(chip, &VLabel::clicked, this, &VHotwordsWd::clicked);
    chip->setFixedHeight(38);
    chip->setCursor(Qt::PointingHandCursor);
    const bool link = word.left(7) == QLatin1String("http://") || word.left(8) == QLatin1String("https://");
    const int width = StoragePath::textWidth(word, font) + (link ? 50 : 75);
    chip->setFixedWidth(width);
    (link ? linkChips_ : keywordChips_).append(chip);
    widest_ = qMax(widest_, width);
  }
  layoutChips();
  updateGeometry();
}

QVector<QPoint> VHotwordsWd::chipPlaces(int width, int* height) const {
  QVector<QPoint> places;
  // The side margin is at most 100: with widest_ at 666, a width of 800 gives 67 and a width of
  // 900 gives 100 instead of 117.
  const int left = qMin((width - widest_) >> 1, 100);
  const int right = width - left;
  int x = left;
  int y = 28;
  for (int i = 0; i < keywordChips_.size(); ++i) {
    const VLabel* chip = keywordChips_[i];
    places.append(QPoint(x, y));
    x += chip->width() + 25;
    // Looks ahead to the next chip, so no new row is opened after the last keyword.
    if (i + 1 < keywordChips_.size() && x + keywordChips_[i + 1]->width() > right) {
      y += chip->height() + 28;
      x = left;
    }
  }
  // Closes the last keyword row: chip height 38 plus gap 28. Without keywords x is still left, and
  // the links start at the top.
  if (x != left) y += 66;
  for (const VLabel* chip : linkChips_) {
    places.append(QPoint(left, y));
    y += chip->height() + 28;
  }
  *height = y;
  return places;
}

void VHotwordsWd::layoutChips() {
  int height = 0;
  const QVector<QPoint> places = chipPlaces(width(), &height);
  for (int i = 0; i < places.size(); ++i)
    (i < keywordChips_.size() ? keywordChips_[i] : linkChips_[i - keywordChips_.size()])->move(places[i]);
}

int VHotwordsWd::heightForWidth(int width) const {
  int height = 0;
  chipPlaces(width, &height);
  return height;
}

void VHotwordsWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChips();
}
