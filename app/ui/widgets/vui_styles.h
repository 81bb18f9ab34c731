#pragma once
// The orange download button look that several rows and bars share.
#include <QString>

class QPushButton;

namespace vui {

// Stylesheet rules for the buttons matched by selector: orange text and
// border on a faint orange background, white text on a strong orange one on
// hover; image/hoverImage are names under ":/fch/resource/img/".
QString orangeButtonStyle(const QString& selector, int fontPx, int radius, const QString& image,
                          const QString& hoverImage, const QString& padding);

// Widens an orange button with an icon at its left (centred iconCentre
// pixels in) so that its right-aligned text keeps a margin to the icon and
// to the border in the interface font; returns the padding rules that put
// the icon there, for orangeButtonStyle.
QString fitOrangeButton(QPushButton* button, int fontPx, int minWidth, int iconCentre);

}  // namespace vui
