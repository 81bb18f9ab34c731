#pragma once
// Opening files, folders and links of a scheme is captured, never launched.
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

class OpenCatcher : public QObject {
  Q_OBJECT

 public:
  explicit OpenCatcher(const QString& scheme = QStringLiteral("file")) : scheme_(scheme) {
    QDesktopServices::setUrlHandler(scheme_, this, "open");
  }
  ~OpenCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }

 private:
  QString scheme_;
};
