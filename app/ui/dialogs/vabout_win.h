#pragma once
// The About window: application name, version, release date and the
// about-us link, in the frameless shadowed frame of our dialogs.
#include "ui/dialogs/vframed_dialog.h"

class QLabel;
class QPushButton;

class VAboutWin : public VFramedDialog {
  Q_OBJECT

 public:
  explicit VAboutWin(QWidget* parent = nullptr);

};
