/*
 * Keeps the page buttons, their icons and the visible page in step. A click on a button or an
 * icon, a page request from the model, or a download count of zero ends in one checked button and
 * one sSwitchToPage signal, which the main window turns into a visible page. The constructor
 * builds the column from top to bottom and connects the signals only after the widgets exist.
 * Name, logo and about link come from the shared configuration.
 */
#include "ui/shell/vleft_bar_wd.h"

#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "core/app_config.h"
#include "core/data_manage.h"
#include "core/ganalytics.h"
#include "core/storage_path.h"
#include "ui/shell/vcount_tip_wd.h"
#include "ui/widgets/vui_links.h"

namespace {

// The general button rule pushes the text to the bottom, clear of the icon laid over the button's
// upper part. Rules with an object name are more specific and win over it, so the names set in the
// code below must match the ones here.
const char kLeftBarStyle[] =
    "QWidget#left_bg_wd{background:qlineargradient(x1:0.3, y1:0.3, x2:0.3, y2:0.9, stop:0 #009ffb, stop:1 "
    "#6dbcef);border-top-left-radius:4px;border-bottom-left-radius:4px;}\n"
    "QLabel#left_appname{font-size:22px;color:#ffffff;font-weight:800;}\n"
    "QPushButton{border:none;background:transparent;font-size:14px;"
    "color:#fff;text-align:bottom;padding-top:45px;padding-bottom:10px;}\n"
    "QPushButton:hover{background:#FF65B5F6;}\n"
    "QPushButton:checked{background:#FF90CAF9;}\n"
    "QPushButton:focus{border-left:4px solid #ffffff;}\n"
    "QPushButton#left_search_Icon{border:none;background:transparent;"
    "border-image:url(:/fch/resource/img/left_search_hover.png);}\n"
    "QPushButton#left_onlineIcon{border:none;background:transparent;"
    "border-image:url(:/fch/resource/img/left_site_hover.png);}\n"
    "QPushButton#left_downloadingIcon{border:none;background:transparent;"
    "border-image:url(:/fch/resource/img/left_downloading_hover.png);}\n"
    "QPushButton#left_downloadedIcon{border:none;background:transparent;"
    "border-image:url(:/fch/resource/img/left_downloaded_hover.png);}\n"
    "QPushButton#aboutusBtn{border:none;background:transparent;"
    "border-image:url(:/fch/resource/img/aboutus.png);}\n"
    "QPushButton#aboutusBtn:focus{border:1px solid #ffffff;}\n";

QWidget* fixedHeightBox(QWidget* parent, const char* name, int height) {
  auto* box = new QWidget(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setFixedHeight(height);
  return box;
}

}  // namespace

// Returns the page button and hands the icon back through the last argument, which must not be
// null. Both are children of the host and the icon is made second, so it lies on top and gets its
// own clicks; that is why icons have a slot of their own.
QPushButton* VLeftBarWd::makePageButton(QWidget* host, const char* buttonName, const char* iconName,
                                        const QString& text, QPushButton** icon) {
  auto* button = new QPushButton(host);
  button->setObjectName(QString::fromLatin1(buttonName));
  button->setGeometry(0, 0, 180, 90);
  button->setFixedHeight(90);
  button->setCursor(Qt::PointingHandCursor);
  button->setCheckable(true);
  button->setText(text);
  // Return and Enter choose the page as Space and a click do.
  button->setAutoDefault(true);
  *icon = new QPushButton(host);
  (*icon)->setObjectName(QString::fromLatin1(iconName));
  (*icon)->setGeometry(70, 14, 45, 45);
  (*icon)->setCursor(Qt::PointingHandCursor);
  // The icon does what its page button does: one Tab stop is enough.
  (*icon)->setFocusPolicy(Qt::NoFocus);
  return button;
}

VLeftBarWd::VLeftBarWd(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f) {
  setObjectName(QStringLiteral("LeftBarWd"));
  resize(180, 688);
  bg_ = new QWidget(this);
  bg_->setObjectName(QStringLiteral("left_bg_wd"));
  bg_->setGeometry(0, 0, 181, 691);
  auto* layout = new QVBoxLayout(bg_);
  layout->setObjectName(QStringLiteral("verticalLayout_2"));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);

  containWd_ = fixedHeightBox(bg_, "left_containwd", 130);
  logo_ = new QLabel(containWd_);
  logo_->setObjectName(QStringLiteral("left_logo"));
  logo_->setGeometry(70, 18, 45, 45);
  appName_ = new QLabel(containWd_);
  appName_->setObjectName(QStringLiteral("left_appname"));
  appName_->setGeometry(20, 70, 141, 36);
  appName_->setMinimumHeight(36);
  appName_->setAlignment(Qt::AlignCenter);
  layout->addWidget(containWd_);

  QWidget* searchWd = fixedHeightBox(bg_, "searchWd", 90);
  searchBtn_ = makePageButton(searchWd, "left_searchBtn", "left_search_Icon", tr("Search"), &searchIcon_);
  // Checking a button in code does not send clicked, so no page switch follows from this; the main
  // window shows the first page itself.
  searchBtn_->setChecked(true);
  layout->addWidget(searchWd);
  QWidget* onlineWd = fixedHeightBox(bg_, "onlineWd", 90);
  onlineBtn_ = makePageButton(onlineWd, "left_onlineBtn", "left_onlineIcon", tr("Online"), &onlineIcon_);
  layout->addWidget(onlineWd);
  QWidget* downloadingWd = fixedHeightBox(bg_, "downloadingWd", 90);
  downloadingBtn_ = makePageButton(downloadingWd, "left_downloadingBtn", "left_downloadingIcon",
                                   tr("Downloading"), &downloadingIcon_);
  countTip_ = new VCountTipWd(downloadingWd);
  countTip_->setObjectName(QStringLiteral("left_count_wd"));
  countTip_->setGeometry(100, 20, 25, 25);
  countTip_->setEnabled(false);
  countTip_->hide();
  layout->addWidget(downloadingWd);
  QWidget* downloadedWd = fixedHeightBox(bg_, "downloadedWd", 90);
  downloadedBtn_ = makePageButton(downloadedWd, "left_downloadedBtn", "left_downloadedIcon", tr("Downloaded"),
                                  &downloadedIcon_);
  layout->addWidget(downloadedWd);

  convetorBtn_ = new QPushButton(bg_);
  convetorBtn_->setObjectName(QStringLiteral("left_convetorBtn"));
  convetorBtn_->setFixedHeight(90);
  convetorBtn_->setCursor(Qt::PointingHandCursor);
  convetorBtn_->setCheckable(true);
  convetorBtn_->setText(tr("Convetor"));
  layout->addWidget(convetorBtn_);
  // The spacer takes the spare height, which keeps the page buttons at the top and the about box
  // at the bottom.
  layout->addItem(new QSpacerItem(20, 180, QSizePolicy::Minimum, QSizePolicy::Expanding));

  aboutWd_ = fixedHeightBox(bg_, "aboutWd", 150);
  aboutusBtn_ = new QPushButton(aboutWd_);
  aboutusBtn_->setObjectName(QStringLiteral("aboutusBtn"));
  aboutusBtn_->setGeometry(50, 15, 70, 70);
  aboutusBtn_->setFixedSize(70, 70);
  aboutusBtn_->setCursor(Qt::PointingHandCursor);
  layout->addWidget(aboutWd_);
  setStyleSheet(QString::fromLatin1(kLeftBarStyle));

  // The about box stays out of sight until the configuration sends sAboutUsRefresh.
  aboutWd_->hide();
  for (QPushButton* icon : {searchIcon_, onlineIcon_, downloadingIcon_, downloadedIcon_})
    connect(icon, &QPushButton::clicked, this, &VLeftBarWd::onIconbtnClicked);
  for (QPushButton* button : {searchBtn_, onlineBtn_, downloadingBtn_, downloadedBtn_, convetorBtn_})
    connect(button, &QPushButton::clicked, this, &VLeftBarWd::onbtnClicked);
  connect(aboutusBtn_, &QPushButton::clicked, this, &VLeftBarWd::onAboutUsBtnClicked);

  DataManage* model = DataManage::instance().data();
  connect(model, &DataManage::sSwitchMainwindowPage, this, &VLeftBarWd::onSwitchMainwindowPage);
  connect(model, &DataManage::sDownloadintCountUpdated, this, &VLeftBarWd::onDownloadintCountUpdated);

  GAnalytics::instance()->setupTracking();
  GAnalytics::instance()->onlineDurationTick();
  AppConfig* config = AppConfig::instance().data();
  config->onRefreshAboutUsInfo();
  connect(config, &AppConfig::sAboutUsRefresh, this, &VLeftBarWd::onAboutUsRefresh);

  appName_->setText(config->appname);
  appName_->setVisible(config->apptitle_show);
  // The button keeps its place in the layout and in selectPage's table, but while hidden it takes
  // neither room nor clicks.
  convetorBtn_->hide();
  // Folder and file name are joined as they are, so the separator has to come from one of them.
  logo_->setStyleSheet(QStringLiteral("border-image: url(%1)").arg(StoragePath::imagesDir() + config->appicon));
}

// Checks the given button, unchecks the others and sends the page that belongs to it. A button
// that is not in the table, or null, leaves all of them unchecked and sends nothing.
void VLeftBarWd::selectPage(QPushButton* button) {
  const struct {
    QPushButton* button;
    int page;
  } pages[] = {{searchBtn_, SearchPage},
               {onlineBtn_, OnlinePage},
               {downloadingBtn_, DownloadingPage},
               {downloadedBtn_, DownloadedPage},
               {convetorBtn_, ConverterPage}};
  for (const auto& entry : pages) {
    // A click toggles a checkable button before the slot runs, so clicking the current page first
    // turns its button off; this turns it on again.
    entry.button->setChecked(entry.button == button);
    // The signal goes out in the middle of the loop: when the user goes from Downloading to
    // Online, the Downloading button is still checked while directly connected slots run.
    if (entry.button == button) emit sSwitchToPage(entry.page);
  }
}

// The button is known only through sender(), so a plain call, made without a signal, does nothing.
void VLeftBarWd::onbtnClicked() {
  if (auto* button = qobject_cast<QPushButton*>(sender())) selectPage(button);
}

// Icons cannot be checked themselves, so a click on one is carried over to its page button. The
// converter page has no icon and therefore no entry here. As in onbtnClicked, this relies on
// sender(): a plain call would uncheck the four buttons and send no page.
void VLeftBarWd::onIconbtnClicked() {
  const struct {
    QPushButton* icon;
    QPushButton* button;
    int page;
  } pages[] = {{searchIcon_, searchBtn_, SearchPage},
               {onlineIcon_, onlineBtn_, OnlinePage},
               {downloadingIcon_, downloadingBtn_, DownloadingPage},
               {downloadedIcon_, downloadedBtn_, DownloadedPage}};
  for (const auto& entry : pages) {
    entry.button->setChecked(entry.icon == sender());
    if (entry.icon == sender()) emit sSwitchToPage(entry.page);
  }
}

void VLeftBarWd::onSwitchMainwindowPage(PageTypes page) {
  QPushButton* button = nullptr;
  switch (page) {
    case SearchPage: button = searchBtn_; break;
    case OnlinePage: button = onlineBtn_; break;
    case DownloadingPage: button = downloadingBtn_; break;
    case DownloadedPage: button = downloadedBtn_; break;
    // The model cannot open the converter page this way; it and unknown values leave the current
    // page alone.
    default: return;
  }
  // A request for the page already shown ends here, so no second switch signal is sent.
  if (!button->isChecked()) selectPage(button);
}

void VLeftBarWd::onDownloadintCountUpdated(int count) {
  countTip_->setCount(count);
  // When the last download ends, say from 1 to 0, a user looking at the Downloading page is taken
  // to Downloaded. On another page only the badge changes, and setCount hides it at zero.
  if (count == 0 && downloadingBtn_->isChecked() && !downloadedBtn_->isChecked()) selectPage(downloadedBtn_);
}

// Nothing in this class hides the box again, so repeated signals do no more than the first.
void VLeftBarWd::onAboutUsRefresh() { aboutWd_->show(); }

void VLeftBarWd::onAboutUsBtnClicked() { vui::openWebLink(AppConfig::instance()->aboutUsUrl); }

// Gives the button's centre in screen coordinates, the form the ball's flight expects: a 180 by 90
// button yields its local point (90, 45), mapped to the screen.
QPoint VLeftBarWd::downloadingButtonPos() const {
  return downloadingBtn_->mapToGlobal(QPoint(downloadingBtn_->width() / 2, downloadingBtn_->height() / 2));
}

void VLeftBarWd::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The background is not in a layout of this widget, so it has to be sized by hand; its own
  // layout then places the boxes inside it.
  bg_->setGeometry(rect());
  const AppConfig* config = AppConfig::instance().data();
  // The icon is centred using the configured width: a bar of 180 and an icon of 45 give (180 - 45
  // - 2) / 2 = 66 in whole numbers.
  logo_->setGeometry((width() - config->appicon_width - 2) / 2, 18, config->appicon_width, config->appicon_height);
  // The icon starts at 18, so adding 24 to its height leaves a gap of 6 above the name: a height
  // of 45 ends at 63 and the name starts at 69.
  appName_->move(appName_->x(), config->appicon_height + 24);
}
