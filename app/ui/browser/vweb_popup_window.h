#pragma once
// The window in which a site's window.open page shows: our dialog frame
// with the page's title and a close button, over the program's window, at
// the size the site asked for as far as the screen holds it. Deleted when
// closed; its page is the WebBridge's, not the window's.
#include <QDialog>
#include <QSize>

class QWebEnginePage;
class QWebEngineView;
class VDialogFrame;

class VWebPopupWindow : public QDialog {
  Q_OBJECT

 public:
  // The size of a page that asks for none.
  static constexpr QSize kDefaultPageSize{800, 600};

  VWebPopupWindow(QWebEnginePage* page, QWidget* over);

  QWebEngineView* view() const { return view_; }
  // The page's title in the frame; its page passes it on at a pace the
  // window can follow.
  void setTitle(const QString& title);
  // Gives the page the size asked, the frame around it, shrunk to the
  // screen and centred over the window it was opened from.
  void fitPage(const QSize& pageSize);

 private:
  QWebEngineView* view_;
  VDialogFrame* frame_;
};
