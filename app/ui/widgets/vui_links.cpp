/*
 * Filters link text before handing it to the desktop.
 */
#include "ui/widgets/vui_links.h"

#include <QDesktopServices>

namespace vui {

QUrl webLink(const QString& text) {
  // Strict mode rejects malformed text instead of repairing it; surrounding spaces are trimmed
  // first and do no harm.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return QUrl();
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return QUrl();
  return url;
}

bool openWebLink(const QString& text) {
  const QUrl url = webLink(text);
  if (url.isEmpty()) return false;
  // Also false when the desktop cannot open the link.
  return QDesktopServices::openUrl(url);
}

}  // namespace vui
