#pragma once
// The Downloaded page; the main window switches to it through the left bar.
#include <QWidget>

class VDownloadedWd : public QWidget {
  Q_OBJECT

 public:
  explicit VDownloadedWd(QWidget* parent = nullptr);
};
