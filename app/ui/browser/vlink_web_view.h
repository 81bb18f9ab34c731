#pragma once
// The browser view of the online page and the site-login window: no context
// menu while the suppress flag is set, and dropped links never load.
#include <QWebEngineView>

class VLinkWebView : public QWebEngineView {
  Q_OBJECT

 public:
  explicit VLinkWebView(QWidget* parent = nullptr);

  virtual void setPage(QWebEnginePage* page);
  void setSuppressContextMenu(bool suppress) { suppressContextMenu_ = suppress; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool suppressContextMenu_ = true;
};
