#pragma once
// Our frameless dialogs (About, site login): a white body inset by the
// shadow band, the painted shadow while active, and dragging by the title
// bar only.
#include <QDialog>

class VFramedDialog : public QDialog {
  Q_OBJECT

 public:
  explicit VFramedDialog(QWidget* parent = nullptr) : QDialog(parent) {}

 protected:
  // Call once the form is built, with bgWd_ and titleWd_ set.
  void applyDialogFrame();
  void paintEvent(QPaintEvent* event) override;
  // On a screen smaller than the dialog's form it shows whole, shrunk.
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  QWidget* bgWd_ = nullptr;
  QWidget* titleWd_ = nullptr;
  int margin_ = 0;
};
