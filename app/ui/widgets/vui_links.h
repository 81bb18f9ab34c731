#pragma once
// Links from the configuration or a server open only when they are plain
// http or https links; anything else (file:, javascript:, a command) is
// refused.
#include <QString>
#include <QUrl>

namespace vui {

// The link when it is a valid http/https link with a host, else an empty URL.
QUrl webLink(const QString& text);
// Opens webLink(text) with the desktop; false (nothing opened) otherwise.
bool openWebLink(const QString& text);

}  // namespace vui
