/*
 * Fills a stylesheet template for one button look.
 */
#include "ui/vui_styles.h"

namespace vui {

QString orangeButtonStyle(const QString& selector, int fontPx, int radius, const QString& image,
                          const QString& hoverImage, const QString& padding) {
  // The six-string arg() replaces all places in one pass, so a percent sign inside an argument is
  // not substituted again. That is why the numbers are turned into strings first. Colours with
  // eight digits carry their alpha first.
  return QStringLiteral(
             "%1{font-family:\"Microsoft YaHei UI\";font-size:%2px;color:#EB8E25;border:1px solid #EB8E25;"
             "border-radius:%3px;background:#11EB8E25;image:url(:/fch/resource/img/%4);"
             "text-align:right;%6}\n"
             "%1:hover{color:#fff;background:#EEEB8E25;image:url(:/fch/resource/img/%5);}\n"
             "%1:pressed{margin:1px;}\n")
      .arg(selector, QString::number(fontPx), QString::number(radius), image, hoverImage, padding);
}

}  // namespace vui
