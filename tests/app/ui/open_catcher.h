#pragma once
// Opening files and folders is captured, never launched.
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

class OpenCatcher : public QObject {
  Q_OBJECT

 public:
  OpenCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~OpenCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }
};
