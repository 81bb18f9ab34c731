#pragma once
// The Online page; the main window switches to it through the left bar.
#include <QWidget>

class VOnlineWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineWd(QWidget* parent = nullptr);
};
