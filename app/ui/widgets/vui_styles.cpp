#include "ui/widgets/vui_styles.h"

#include <QFontMetrics>
#include <QPushButton>

#include "core/storage_path.h"

namespace vui {

QString orangeButtonStyle(const QString& selector, int fontPx, int radius, const QString& image,
                          const QString& hoverImage, const QString& padding) {
  return QStringLiteral(
             "%1{font-size:%2px;color:#EB8E25;border:1px solid #EB8E25;"
             "border-radius:%3px;background:#11EB8E25;image:url(:/fch/resource/img/%4);"
             "text-align:right;%6}\n"
             "%1:hover{color:#fff;background:#EEEB8E25;image:url(:/fch/resource/img/%5);}\n"
             "%1:pressed{margin:1px;}\n"
             // A styled border hides the style's focus frame: without this a
             // keyboard user cannot see which button Enter or Space presses.
             "%1:focus{border-color:#009ffb;}\n")
      .arg(selector, QString::number(fontPx), QString::number(radius), image, hoverImage, padding);
}

QString fitOrangeButton(QPushButton* button, int fontPx, int minWidth, int iconCentre) {
  const int rightPad = 12;
  const int halfIcon = 11;
  const int gap = 8;
  const int textWidth = QFontMetrics(StoragePath::uiFont(fontPx)).horizontalAdvance(button->text());
  const int width = qMax(minWidth, iconCentre + halfIcon + gap + textWidth + rightPad + 1);
  button->setFixedWidth(width);
  // The icon is centred in the contents rectangle; a negative left padding
  // moves that centre to iconCentre.
  return QStringLiteral("padding-left:-%1px;padding-right:%2px;").arg(width - 2 * iconCentre - rightPad).arg(rightPad);
}

}  // namespace vui
