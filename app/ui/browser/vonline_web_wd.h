#pragma once
// The online page's browser view: web page 1 of the WebBridge with the
// floating download button over it. A page a site opens as a new tab
// replaces page 1 in this view half a second later; of tabs opened within
// that delay the last one is shown and the others are deleted.
#include <QList>
#include <QPointer>
#include <QWidget>

class QWebEnginePage;
class VLinkWebView;
class VOnlineParseWd;

class VOnlineWebWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineWebWd(QWidget* parent = nullptr);

  void loadUrl(const QString& url);
  VLinkWebView* webView();
  VOnlineParseWd* parseWd() const { return parseWd_; }

 private slots:
  void onCreateNewWebPage(QWebEnginePage* page);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  VLinkWebView* webWd_ = nullptr;
  VOnlineParseWd* parseWd_ = nullptr;
  void adoptTab(QWebEnginePage* page);

  QList<QPointer<QWebEnginePage>> pendingPages_;
};
