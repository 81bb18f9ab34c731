#pragma once
// The frameless main window: starts the application core in order, lays out
// the left bar, the title bar and the five pages, switches pages, flies the
// download ball and opens the site-login window on request.
#include <QMainWindow>
#include <QPointer>

#include "core/data_manage.h"
#include "ui/browser/vweb_login_window.h"

class QHBoxLayout;
class VBallWd;
class VLeftBarWd;
class VSingleInstance;
class VTitleWd;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The text handed to the engine's script start-up: the scripts folder, a
  // double quote, the program's folder.
  static QString workPathSpec();

  void updateMargins(bool normal);
  VBallWd* ball() const { return ball_; }
  VLeftBarWd* leftBar() const { return leftBar_; }
  VWebLoginWindow* loginWindow() const { return loginWindow_; }
  // Brings the window to the front (a second start asks for it).
  void activateFromOutside();
  // A failure the user must see, in a window that does not block; at the
  // quit, in one that waits for the user.
  void showMessage(const QString& text);
  // A start on a data folder that takes no lock file runs unguarded; the
  // user is told which folder cannot be written and why, with what else
  // start-up could not use (once the event loop runs), and once: the
  // library's own message goes when the folder's problem is its cause.
  void tellDataFolderProblem(const VSingleInstance& instance);

 private slots:
  void onToWebLogin(const QString& redirectUrl);

 protected slots:
  void onSwitchToPage(int page);
  void onShowBallAnimation(const QPoint& globalPt);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void setupForm();
  // What start-up could not use, one message per cause.
  void tellStartProblems();
  void onLoginWindowFinished(int result);

  QHBoxLayout* centerLayout_ = nullptr;
  VLeftBarWd* leftBar_ = nullptr;
  VTitleWd* title_ = nullptr;
  QWidget* pages_[5] = {};
  VBallWd* ball_ = nullptr;
  QPointer<VWebLoginWindow> loginWindow_;
  // The data folder that takes no writes, and the message that says so.
  QString dataFolder_;
  QString dataFolderProblem_;
  bool startTold_ = false;
  bool quitting_ = false;
};
