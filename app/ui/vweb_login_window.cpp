/*
 * Builds a framed dialog that shows a site's login page under a title bar naming the current host.
 * loadUrl checks an address and hands it to the bridge as page 2; the bridge's urlChanged for that
 * page then keeps the host label in step with navigation. The close button ends the dialog as
 * rejected, the cookie manager's signal as accepted.
 */
#include "ui/vweb_login_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/cookies_manage.h"
#include "ui/vlink_web_view.h"
#include "ui/vui_frame.h"
#include "ui/web_bridge.h"

namespace {
const char kLoginStyle[] =
    "QWidget#bgWd{border-radius:5px;border:1px solid #DBDCDD;background:#ffffff;}"
    "QWidget#titleWd{border-bottom: 1px solid #DBDCDD;background:#F0F3F5;border-top-left-radius:5px;"
    "border-top-right-radius:5px;}"
    "QPushButton#closeBtn{margin:1px;border-image: url(:/fch/resource/img/close.png);}"
    "QPushButton#closeBtn:hover{border-image: url(:/fch/resource/img/close_active.png);}"
    "QPushButton#closeBtn:pressed{margin-left:2px;margin-top:2px;}"
    "QLabel#titleLab,QLabel#hostLab{font-size: 14px;color:#515151;"
    "font-weight:400;}";
}  // namespace

VWebLoginWindow::VWebLoginWindow(QWidget* parent) : VFramedDialog(parent) {
  setObjectName(QStringLiteral("VWebLoginWindow"));
  resize(800, 600);
  setWindowTitle(QString());
  bgWd_ = new QWidget(this);
  bgWd_->setObjectName(QStringLiteral("bgWd"));
  // Provisional: applyDialogFrame below fits this widget to the window and its margin.
  bgWd_->setGeometry(3, 10, 791, 571);
  auto* column = new QVBoxLayout(bgWd_);
  column->setObjectName(QStringLiteral("verticalLayout"));
  column->setSpacing(0);
  column->setContentsMargins(1, 1, 1, 1);
  titleWd_ = new QWidget(bgWd_);
  titleWd_->setObjectName(QStringLiteral("titleWd"));
  titleWd_->setMinimumSize(0, 45);
  titleWd_->setMaximumSize(16777215, 45);
  auto* titleRow = new QHBoxLayout(titleWd_);
  titleRow->setObjectName(QStringLiteral("horizontalLayout"));
  const QMargins m = titleRow->contentsMargins();
  titleRow->setContentsMargins(m.left(), 0, m.right(), m.bottom());
  titleLab_ = new QLabel(titleWd_);
  titleLab_->setObjectName(QStringLiteral("titleLab"));
  titleLab_->setFixedHeight(40);
  titleLab_->setText(tr("Login is required for current search or download"));
  titleRow->addWidget(titleLab_);
  hostLab_ = new QLabel(titleWd_);
  hostLab_->setObjectName(QStringLiteral("hostLab"));
  // The host comes from the visited address; plain text keeps the label from reading it as markup.
  hostLab_->setTextFormat(Qt::PlainText);
  // The stretch of 1 gives this label the spare width, which keeps the host at the right beside
  // the close button.
  titleRow->addWidget(hostLab_, 1, Qt::AlignRight);
  closeBtn_ = new QPushButton(titleWd_);
  closeBtn_->setObjectName(QStringLiteral("closeBtn"));
  closeBtn_->setFixedSize(30, 30);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  titleRow->addWidget(closeBtn_);
  connect(closeBtn_, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(titleWd_);
  webView_ = new VLinkWebView(bgWd_);
  webView_->setObjectName(QStringLiteral("webView"));
  column->addWidget(webView_);
  setStyleSheet(QString::fromLatin1(kLoginStyle));

  // Needs bgWd_ to exist, since it sets that widget's geometry.
  applyDialogFrame();
  new vui::EdgeResizer(this);
  connect(CookiesManage::instance(), &CookiesManage::sCloseLoginWindow, this, &VWebLoginWindow::onCloseWindow);
  // The signal carries a page number, and only 2, the one loadUrl uses, concerns this window.
  // Passing this as context ends the connection when the window is destroyed.
  connect(WebBridge::instance(), &WebBridge::urlChanged, this, [this](int page, const QUrl& url) {
    if (page == 2) showHost(url);
  });
}

void VWebLoginWindow::showHost(const QUrl& url) {
  // An address without a host clears the label, so the previous site's name does not stay beside
  // another page.
  if (url.host().isEmpty()) {
    hostLab_->clear();
    return;
  }
  // The scheme alone decides the wording; whatever is not https reads as not secure.
  const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  hostLab_->setText(secure ? tr("%1 (secure)").arg(url.host()) : tr("%1 (not secure)").arg(url.host()));
}

void VWebLoginWindow::loadUrl(const QString& url) {
  // Stored before the check, so currentUrl() returns the address asked for even when it is
  // refused, and it does not follow later navigation.
  url_ = QUrl(url);
  WebBridge* bridge = WebBridge::instance();
  // Set ahead of both loads below, so the rule is in force when either begins.
  bridge->getPage(2, true)->setSecureOnly(true);
  if (!VWebEnginePage::isSecureUrl(url_)) {
    hostLab_->setText(tr("Refused: %1 is not a secure sign-in page").arg(url_.host()));
    // An empty address is loaded in place of the refused one, so the view does not go on showing
    // an earlier page.
    bridge->loadUrl(webView_, 2, QString());
    return;
  }
  showHost(url_);
  bridge->loadUrl(webView_, 2, url);
}

void VWebLoginWindow::onCloseWindow() {
  // Accepting a hidden dialog would still emit its accepted signal, so a login seen while the
  // window is closed is ignored.
  if (isVisible()) accept();
}
