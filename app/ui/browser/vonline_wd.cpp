/*
 * Switches between the site tiles and the browser view and keeps the bar in step with web page 1
 * of the WebBridge. Links come in from the address field or from DataManage's sViewSourceLink
 * signal; both show the browser view and load through webWd_. The way back is the bridge's
 * urlChanged signal, which fills the address field and sets the history buttons. The home button
 * ends that cycle by removing page 1.
 */
#include "ui/browser/vonline_wd.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/cookies_manage.h"
#include "core/data_manage.h"
#include "core/storage_path.h"
#include "ui/browser/vonline_home_wd.h"
#include "ui/browser/vonline_web_wd.h"
#include "ui/browser/web_bridge.h"
#include "ui/library/vlibrary_page.h"

VOnlineWd::VOnlineWd(QWidget* parent) : QWidget(parent) {
  setupForm();
  homeWd_->show();
  // webWd_ creates its browser in its first show event. Hiding it before this widget is shown
  // keeps it from appearing along with its parent, so no browser starts until one is needed.
  webWd_->hide();
  for (QPushButton* button : {homeBtn_, preBtn_, backBtn_, refreshBtn_, clearBtn_})
    connect(button, SIGNAL(clicked()), this, SLOT(onBtnClicked()));
  connect(urlEdit_, &QLineEdit::returnPressed, this, &VOnlineWd::onReturnPressed);
  connect(WebBridge::instance(), &WebBridge::urlChanged, this, &VOnlineWd::onUrlChanged);
  connect(DataManage::instance().data(), &DataManage::sViewSourceLink, this, &VOnlineWd::onViewSourceLink);
}

QPushButton* VOnlineWd::makeButton(const char* name, const char* icon, const char* disabledIcon, int iconSize) {
  auto* button = new QPushButton(this);
  button->setObjectName(QLatin1String(name));
  button->setFixedSize(35, 35);
  button->setCursor(Qt::PointingHandCursor);
  QIcon look{QString::fromLatin1(icon)};
  // Without a picture of its own for the disabled state, a button gets one that Qt derives from
  // the normal icon.
  if (disabledIcon) look.addFile(QLatin1String(disabledIcon), QSize(), QIcon::Disabled);
  button->setIcon(look);
  button->setIconSize(QSize(iconSize, iconSize));
  return button;
}

void VOnlineWd::setupForm() {
  setObjectName(QStringLiteral("VOnlineWd"));
  resize(763, 594);
  setWindowTitle(tr("Form"));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(0);
  column->setContentsMargins(0, 0, 0, 0);
  auto* top = new QWidget(this);
  top->setObjectName(QStringLiteral("online_top_conWd"));
  top->setFixedHeight(60);
  auto* bar = new QHBoxLayout(top);
  bar->setSpacing(10);
  const QMargins margins = bar->contentsMargins();
  // Only the left and right margins are fixed; top and bottom keep the style's defaults.
  bar->setContentsMargins(15, margins.top(), 35, margins.bottom());
  homeBtn_ = makeButton("online_homeBtn", ":/fch/resource/img/home.png", nullptr, 23);
  preBtn_ = makeButton("online_preBtn", ":/fch/resource/img/pre.png", ":/fch/resource/img/pre_disable.png", 26);
  backBtn_ = makeButton("online_backBtn", ":/fch/resource/img/back.png", ":/fch/resource/img/back_disable.png", 26);
  refreshBtn_ = makeButton("online_refreshBtn", ":/fch/resource/img/refresh.png",
                           ":/fch/resource/img/refresh_disable.png", 23);
  urlEdit_ = new QLineEdit(this);
  urlEdit_->setObjectName(QStringLiteral("online_urlEdit"));
  urlEdit_->setFixedHeight(35);
  urlEdit_->setContextMenuPolicy(Qt::NoContextMenu);
  urlEdit_->setPlaceholderText(QStringLiteral("about:blank"));
  clearBtn_ = makeButton("online_clearBtn", ":/fch/resource/img/clear.png", nullptr, 23);
  clearBtn_->setToolTip(tr("Clear Cache"));
  // The order of this list is the order in the bar from left to right. The widgets were created as
  // children of the page and move to the bar's container here.
  for (QWidget* w : std::initializer_list<QWidget*>{homeBtn_, preBtn_, backBtn_, refreshBtn_, urlEdit_, clearBtn_}) {
    w->setParent(top);
    bar->addWidget(w);
  }
  column->addWidget(top);
  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("online_bottom_conWd"));
  auto* views = new QHBoxLayout(bottom);
  views->setSpacing(0);
  views->setContentsMargins(0, 0, 0, 0);
  webWd_ = new VOnlineWebWd(bottom);
  webWd_->setObjectName(QStringLiteral("online_webWd"));
  webWd_->setMouseTracking(false);
  webWd_->setFocusPolicy(Qt::NoFocus);
  views->addWidget(webWd_);
  homeWd_ = new VOnlineHomeWd(bottom);
  homeWd_->setObjectName(QStringLiteral("online_homeWd"));
  views->addWidget(homeWd_);
  column->addWidget(bottom);
  // The selectors match the object names set above, so a renamed widget loses its look. The
  // address field is fixed at 35 px and grows by giving up margin: its box is 31 px high at rest,
  // 33 under the pointer and 35 with the focus, where the radius of 17 keeps the ends round.
  setStyleSheet(QStringLiteral(
      "QWidget#online_top_conWd{border-top:none;border-bottom:1px solid #DBDCDD;}"
      "QWidget#online_homeWd{background:#ffffff;}"
      "QPushButton#online_homeBtn,QPushButton#online_preBtn,QPushButton#online_backBtn,"
      "QPushButton#online_refreshBtn,QPushButton#online_clearBtn{border:none;background:transparent;}"
      "QPushButton#online_homeBtn:hover,QPushButton#online_preBtn:hover,QPushButton#online_backBtn:hover,"
      "QPushButton#online_refreshBtn:hover,QPushButton#online_clearBtn:hover,"
      "QPushButton#online_homeBtn:focus,QPushButton#online_preBtn:focus,QPushButton#online_backBtn:focus,"
      "QPushButton#online_refreshBtn:focus,QPushButton#online_clearBtn:focus{background:#EEEEEE;"
      "border-radius:17px;}"
      "QPushButton#online_homeBtn:pressed,QPushButton#online_preBtn:pressed,QPushButton#online_backBtn:pressed,"
      "QPushButton#online_refreshBtn:pressed,QPushButton#online_clearBtn:pressed{margin-left:1px;"
      "margin-top:1px;}"
      "QLineEdit#online_urlEdit{margin:2px;font-size:16px;color:#8f8f8f;"
      "border:1px solid #90c7ea;background:#F1F3F4;border-radius:15px;padding-left:15px;padding-right:15px;"
      "selection-background-color:#9CC3F5;outline:0;}"
      "QLineEdit#online_urlEdit:hover{background:#E9EBEC;margin:1px;border-color:#009ffb;}"
      "QLineEdit#online_urlEdit:focus{margin:0px;border-color:#009ffb;border-radius:17px;background:#ffffff;}"));
}

// Asks the bridge for the state of page 1 instead of tracking it here. Note the pairing: preBtn_
// goes with going back, backBtn_ with going forward, here and in onBtnClicked().
void VOnlineWd::refreshHistoryButtons() {
  WebBridge* bridge = WebBridge::instance();
  refreshBtn_->setEnabled(true);
  backBtn_->setEnabled(bridge->canGoForward(1));
  preBtn_->setEnabled(bridge->canGoBack(1));
}

void VOnlineWd::showBrowser() {
  homeWd_->hide();
  webWd_->show();
}

void VOnlineWd::onBtnClicked() {
  // sender() is only meaningful while a signal is calling this slot, so a direct call would match
  // none of the buttons and do nothing.
  QObject* button = sender();
  WebBridge* bridge = WebBridge::instance();
  if (button == homeBtn_) {
    homeWd_->show();
    webWd_->hide();
    // With page 1 about to go there is no history and nothing to reload. The buttons stay disabled
    // until the next urlChanged of page 1 runs refreshHistoryButtons().
    preBtn_->setEnabled(false);
    backBtn_->setEnabled(false);
    refreshBtn_->setEnabled(false);
    bridge->removePage(1);
    urlEdit_->clear();
  } else if (button == preBtn_) {
    bridge->goBack(1);
    // Sets the buttons at once; onUrlChanged() sets them again when the page reports its new link.
    refreshHistoryButtons();
  } else if (button == backBtn_) {
    bridge->goForward(1);
    refreshHistoryButtons();
  } else if (button == refreshBtn_) {
    bridge->reload(1);
  } else if (button == clearBtn_) {
    CookiesManage::instance()->clearCookies();
    // The bridge returns the text that the message then shows to the user.
    const QString done = bridge->clearWebCache();
    vui::tellInfo(this, tr("Clear Web Cache"), done);
  }
}

void VOnlineWd::onReturnPressed() {
  // Comes before the checks, so Enter in an empty field, or on text that is refused, still leaves
  // the home view for the browser.
  showBrowser();
  const QString text = urlEdit_->text().trimmed();
  if (text.isEmpty()) return;
  // Typed text becomes a web link or nothing: no file:, javascript: or
  // other schemes from the address field.
  const QUrl url = VWebEnginePage::addressUrl(text);
  // The refused text stays in the field, where the user can correct it.
  if (!url.isValid()) return;
  webWd_->loadUrl(url.toString());
}

void VOnlineWd::onUrlChanged(int page, const QUrl& url) {
  // The bridge reports the links of its other pages through the same signal; those must not
  // overwrite this address field.
  if (page != 1) return;
  const QString text = url.toString();
  // A blank page leaves the field as it is, so a link just typed or set by onViewSourceLink() is
  // not wiped, but the buttons are still updated.
  if (!StoragePath::isBlankUrl(text)) urlEdit_->setText(text);
  refreshHistoryButtons();
}

void VOnlineWd::onViewSourceLink(const QString& url) {
  showBrowser();
  // Shows the link before the load reports anything; onUrlChanged() replaces it if the site leads
  // elsewhere.
  urlEdit_->setText(url);
  webWd_->loadUrl(url);
}
