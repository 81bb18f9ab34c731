#pragma once
// The Downloading page; the main window switches to it through the left bar.
#include <QWidget>

class VDownloadingWd : public QWidget {
  Q_OBJECT

 public:
  explicit VDownloadingWd(QWidget* parent = nullptr);
};
