/*
 * Shows a site's sign-in page on browser page 2, with labels that say where it is and what to do.
 * loadUrl() judges the link first: a secure one goes to the page through WebBridge, while an empty
 * or refused one leaves a blank page and a message in the labels. From then on the labels follow
 * the page through WebBridge::urlChanged, and the cookie manager's signal closes the window as
 * accepted. WebBridge::createInstance() has to run before this window is built, because the
 * constructor connects to the instance, which is null until then.
 */
#include "ui/browser/vweb_login_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/cookies_manage.h"
#include "ui/browser/vlink_web_view.h"
#include "ui/browser/web_bridge.h"
#include "ui/dialogs/vui_frame.h"

namespace {
// The selectors match object names, so a name changed here has to change in the constructor's
// setObjectName() call too, or the widget loses its look without any error.
const char kLoginStyle[] =
    "QWidget#bgWd{border-radius:5px;border:1px solid #DBDCDD;background:#ffffff;}"
    "QWidget#titleWd{border-bottom: 1px solid #DBDCDD;background:#F0F3F5;border-top-left-radius:5px;"
    "border-top-right-radius:5px;}"
    "QPushButton#closeBtn{margin:1px;border-image: url(:/fch/resource/img/close.png);}"
    "QPushButton#closeBtn:hover{border-image: url(:/fch/resource/img/close_active.png);}"
    "QPushButton#closeBtn:pressed{margin-left:2px;margin-top:2px;}"
    "QLabel#titleLab,QLabel#hostLab{font-size: 14px;color:#515151;"
    "font-weight:400;}"
    "QWidget#noticeWd{border-bottom: 1px solid #DBDCDD;}"
    "QLabel#instructionLab{font-size: 13px;color:#515151;}"
    "QLabel#addressLab{font-size: 12px;color:#8c8c8c;}";
}  // namespace

VWebLoginWindow::VWebLoginWindow(QWidget* parent) : VFramedDialog(parent) {
  setObjectName(QStringLiteral("VWebLoginWindow"));
  resize(800, 600);
  setWindowTitle(QString());
  bgWd_ = new QWidget(this);
  bgWd_->setObjectName(QStringLiteral("bgWd"));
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
  // Only the top margin is zeroed. The left and right ones serve again for the notice below, so
  // its text keeps the same side margins as the title.
  const QMargins m = titleRow->contentsMargins();
  titleRow->setContentsMargins(m.left(), 0, m.right(), m.bottom());
  titleLab_ = new QLabel(titleWd_);
  titleLab_->setObjectName(QStringLiteral("titleLab"));
  titleLab_->setFixedHeight(40);
  titleLab_->setText(tr("Login is required for current search or download"));
  titleRow->addWidget(titleLab_);
  hostLab_ = new QLabel(titleWd_);
  hostLab_->setObjectName(QStringLiteral("hostLab"));
  hostLab_->setTextFormat(Qt::PlainText);
  // The stretch of 1 gives the spare width to the host, which then sits against the close button.
  titleRow->addWidget(hostLab_, 1, Qt::AlignRight);
  closeBtn_ = new QPushButton(titleWd_);
  closeBtn_->setObjectName(QStringLiteral("closeBtn"));
  closeBtn_->setFixedSize(30, 30);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  titleRow->addWidget(closeBtn_);
  connect(closeBtn_, &QPushButton::clicked, this, &QDialog::reject);
  // The page keeps the keys it is given, Escape too: the window takes
  // Escape before it, as the other dialogs close on it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QDialog::reject);
  column->addWidget(titleWd_);
  // Above the page, whatever the page shows (a site may answer with an
  // empty page): where it is and what the user is to do.
  auto* noticeWd = new QWidget(bgWd_);
  noticeWd->setObjectName(QStringLiteral("noticeWd"));
  noticeWd->setAttribute(Qt::WA_StyledBackground);
  auto* noticeColumn = new QVBoxLayout(noticeWd);
  noticeColumn->setContentsMargins(m.left(), 6, m.right(), 6);
  noticeColumn->setSpacing(2);
  instructionLab_ = new QLabel(noticeWd);
  instructionLab_->setObjectName(QStringLiteral("instructionLab"));
  instructionLab_->setTextFormat(Qt::PlainText);
  noticeColumn->addWidget(instructionLab_);
  addressLab_ = new QLabel(noticeWd);
  addressLab_->setObjectName(QStringLiteral("addressLab"));
  addressLab_->setTextFormat(Qt::PlainText);
  addressLab_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long address must not widen the window.
  addressLab_->setMinimumWidth(1);
  // Ignored takes the text's size hint out of the layout, so a long address is cut at the label's
  // edge.
  addressLab_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  noticeColumn->addWidget(addressLab_);
  noticeWd->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(noticeWd);
  webView_ = new VLinkWebView(bgWd_);
  webView_->setObjectName(QStringLiteral("webView"));
  column->addWidget(webView_, 1);
  setStyleSheet(QString::fromLatin1(kLoginStyle));

  applyDialogFrame();
  new vui::EdgeResizer(this);
  connect(CookiesManage::instance(), &CookiesManage::sCloseLoginWindow, this, &VWebLoginWindow::onCloseWindow);
  connect(WebBridge::instance(), &WebBridge::urlChanged, this, [this](int page, const QUrl& url) {
    // The bridge reports the address of whichever page changed; 2 is the one this window shows.
    if (page == 2) {
      showHost(url);
      showAddress(url);
    }
  });
}

// The early return also protects the instruction that loadUrl() writes for a missing link: the
// blank page loaded next has no host, so its address change does not overwrite that text.
void VWebLoginWindow::showAddress(const QUrl& url) {
  // "about:blank" while a refused link leaves the page empty says nothing.
  if (url.host().isEmpty()) return;
  addressLab_->setText(url.toString());
  instructionLab_->setText(tr("Sign in to %1, then close this window").arg(url.host()));
}

// Only the scheme picks the wording: https gives the host with "(secure)", http gives it with
// "(not secure)". An address without a host empties the label, so an earlier site's name does not
// stay on show.
void VWebLoginWindow::showHost(const QUrl& url) {
  if (url.host().isEmpty()) {
    hostLab_->clear();
    return;
  }
  const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  hostLab_->setText(secure ? tr("%1 (secure)").arg(url.host()) : tr("%1 (not secure)").arg(url.host()));
}

void VWebLoginWindow::loadUrl(const QString& url) {
  // Stored before the checks, so currentUrl() returns the link asked for even when it is refused
  // below.
  url_ = QUrl(url);
  WebBridge* bridge = WebBridge::instance();
  // Makes page 2 if there is none and marks it before a load can start. Making that page is also
  // what hooks the cookie store, see WebBridge::getPage().
  bridge->getPage(2, true)->setSecureOnly(true);
  if (url.trimmed().isEmpty()) {
    hostLab_->clear();
    addressLab_->clear();
    instructionLab_->setText(
        tr("The site asked for a login but named no page to sign in on, so there is nothing to show here."));
    // The empty string makes the bridge load a blank page. Page 2 outlives its view, so without
    // this it could still show an earlier login.
    bridge->loadUrl(webView_, 2, QString());
    return;
  }
  if (!VWebEnginePage::isSecureUrl(url_)) {
    hostLab_->setText(tr("Refused: %1 is not a secure sign-in page").arg(url_.host()));
    addressLab_->setText(url_.toString());
    instructionLab_->clear();
    bridge->loadUrl(webView_, 2, QString());
    return;
  }
  // Filled before loading starts, so the address is readable even if the site never answers.
  showHost(url_);
  showAddress(url_);
  bridge->loadUrl(webView_, 2, url);
}

void VWebLoginWindow::onCloseWindow() {
  // The signal comes from an application-wide object and can arrive while this window is hidden;
  // it must not be accepted then.
  if (isVisible()) accept();
}
