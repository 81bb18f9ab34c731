#include "ui/browser/vonline_web_wd.h"

#include <QTimer>

#include "ui/browser/vlink_web_view.h"
#include "ui/browser/web_bridge.h"
#include "ui/parse/vonline_parse_wd.h"

VOnlineWebWd::VOnlineWebWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VOnlineWebWd"));
  resize(755, 644);
  setWindowTitle(tr("Form"));
  parseWd_ = new VOnlineParseWd(this);
  parseWd_->setObjectName(QStringLiteral("parseWd"));
  parseWd_->setGeometry(580, 40, 151, 111);
  parseWd_->hide();
  connect(WebBridge::instance(), &WebBridge::urlChanged, parseWd_, &VOnlineParseWd::onUrlChanged);
  connect(WebBridge::instance(), &WebBridge::createNewWebPage, this, &VOnlineWebWd::onCreateNewWebPage);
}

VLinkWebView* VOnlineWebWd::webView() {
  // The browser starts with the first showing or load, not with the
  // window: a program that never opens the online page starts no browser.
  if (!webWd_) {
    webWd_ = new VLinkWebView(this);
    webWd_->setObjectName(QStringLiteral("webWd"));
    webWd_->setGeometry(rect());
    webWd_->setMouseTracking(true);
    webWd_->setFocusPolicy(Qt::WheelFocus);
    webWd_->show();
    parseWd_->raise();
    WebBridge::instance()->loadUrl(webWd_, 1, QString());
  }
  return webWd_;
}

void VOnlineWebWd::loadUrl(const QString& url) { WebBridge::instance()->loadUrl(webView(), 1, url); }

void VOnlineWebWd::onCreateNewWebPage(QWebEnginePage* page) {
  const QPointer<QWebEnginePage> held(page);
  pendingPages_.append(held);
  QTimer::singleShot(500, this, [this, held] {
    pendingPages_.removeAll(held);
    if (!held) return;
    // A newer tab is on its way: this one would be replaced at once, so it
    // goes now instead of running on unseen.
    if (!pendingPages_.isEmpty()) {
      if (auto* page = qobject_cast<VWebEnginePage*>(held.data()))
        WebBridge::instance()->removePage(page->pageId());
      else
        held->deleteLater();
      return;
    }
    adoptTab(held);
  });
}

void VOnlineWebWd::adoptTab(QWebEnginePage* pending) {
  auto* page = qobject_cast<VWebEnginePage*>(pending);
  if (!page) return;
  WebBridge* bridge = WebBridge::instance();
  if (bridge->getPage(1, false) == page) return;
  page->setPageId(1);
  bridge->removePage(1);
  bridge->setViewPage(webView(), page);
  // The adopted page has loaded already: tell its link as page 1's.
  emit bridge->urlChanged(1, page->url());
}

void VOnlineWebWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (webWd_) webWd_->setGeometry(rect());
  parseWd_->placeInView();
}

void VOnlineWebWd::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  webView();
}
