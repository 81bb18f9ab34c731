#pragma once
// Our dialog frame for a dialog that builds its own content (a question box,
// a window a site opens): frameless, with the shadow band where a compositor
// draws it, a white bordered body and a title bar with the title and a close
// button, by which the dialog is dragged. The program's own dialogs look so
// with and without a window manager; the close button closes the dialog as
// the window manager's would (a question box then answers with its escape
// button).
#include <QObject>
#include <QSize>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

class VDialogFrame : public QObject {
  Q_OBJECT

 public:
  static constexpr int kTitleHeight = 45;

  // Frames the dialog and moves its layout's content below the title bar;
  // owned by the dialog. Call once its layout is set.
  VDialogFrame(QDialog* dialog, const QString& title);

  void setTitle(const QString& title);
  // Room the frame takes around the content, left plus right and top plus
  // bottom.
  QSize extent() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeTitleBar();
  void paintBody();

  QDialog* dialog_;
  QWidget* titleWd_;
  QLabel* titleLab_;
  QPushButton* closeBtn_;
  int margin_;
};
