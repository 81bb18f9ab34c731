/*
 * Shows either a small animation or a Retry button, centred in a footer row. The owner switches
 * between them with showLoading and showRetry and hears a click through retryClicked; the click
 * itself changes nothing here.
 */
#include "ui/search/vnext_page_state_wd.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include "ui/widgets/vloding_wd.h"

VNextPageStateWd::VNextPageStateWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("nextPageStateWd"));
  resize(400, 30);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  // This spacer and its twin at the end share the spare width, which centres whichever of the two
  // widgets is visible, as a hidden one takes no room.
  row->addItem(new QSpacerItem(135, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  loading_ = new VLodingWd(this);
  loading_->setObjectName(QStringLiteral("next_loading_wd"));
  loading_->setFixedSize(30, 30);
  loading_->setFrameSet(2);
  loading_->interval = 300;
  row->addWidget(loading_);
  retry_ = new QPushButton(tr("Retry"), this);
  retry_->setObjectName(QStringLiteral("next_retry_btn"));
  retry_->setFixedSize(100, 25);
  retry_->setCursor(Qt::PointingHandCursor);
  row->addWidget(retry_);
  row->addItem(new QSpacerItem(134, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  setStyleSheet(QStringLiteral(
      "QPushButton#next_retry_btn{color:#595959;font-size:14px;"
      "image:url(:/fch/resource/img/retry_gray.png);image-position:left;padding-left:18px;text-align:right;"
      "border:none;background:transparent;}"));
  connect(retry_, &QPushButton::clicked, this, &VNextPageStateWd::retryClicked);
}

void VNextPageStateWd::showLoading() {
  loading_->start();
  loading_->show();
  retry_->hide();
  // showRetry has no such call: it swaps the children but leaves a hidden footer hidden.
  show();
}

void VNextPageStateWd::showRetry() {
  loading_->stop();
  loading_->hide();
  retry_->show();
}

void VNextPageStateWd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}
