#pragma once
// The orange download button look that several rows and bars share.
#include <QString>

namespace vui {

// Stylesheet rules for the buttons matched by selector: orange text and
// border on a faint orange background, white text on a strong orange one on
// hover; image/hoverImage are names under ":/fch/resource/img/".
QString orangeButtonStyle(const QString& selector, int fontPx, int radius, const QString& image,
                          const QString& hoverImage, const QString& padding);

}  // namespace vui
