/*
 * Stacks the rows handed to it and makes the animation, the Retry button and the note on first
 * use. Each of the show methods hides the helpers that do not belong to its state. The owner sets
 * the size of the area, and must do so before showRetry, which derives the note's width from it.
 */
#include "ui/search/vresult_item_detail_wd.h"

#include <QLabel>
#include <QPushButton>

#include "ui/widgets/vloding_wd.h"

VResultItemDetailWd::VResultItemDetailWd(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("resultItemDetailWd"));
}

void VResultItemDetailWd::addRow(QWidget* row, bool relayout) {
  rows_.append(row);
  // Placing and showing happen only in a call with relayout true, and then for all rows so far. A
  // group of rows therefore needs true on its last one.
  if (!relayout) return;
  for (int i = 0; i < rows_.size(); ++i) {
    rows_[i]->setGeometry(0, 40 * i, 600, 40);
    rows_[i]->show();
  }
}

void VResultItemDetailWd::showRows() {
  // The helpers may not exist yet: a medium that arrives parsed gets here without ever loading.
  if (loading_) {
    loading_->hide();
    loading_->stop();
  }
  if (retry_) retry_->hide();
  if (note_) note_->hide();
}

void VResultItemDetailWd::showRetry(const QString& note) {
  if (loading_) {
    loading_->hide();
    loading_->stop();
  }
  if (!retry_) {
    retry_ = new QPushButton(tr("Retry"), this);
    retry_->setObjectName(QStringLiteral("detail_retry_btn"));
    retry_->setGeometry(150, 0, 130, 80);
    retry_->setCursor(Qt::PointingHandCursor);
    connect(retry_, &QPushButton::clicked, this, &VResultItemDetailWd::sRetryClicked);
    retry_->setStyleSheet(QStringLiteral(
        "QPushButton{color:#595959;font-size:14px;text-align:center;"
        "image:url(:/fch/resource/img/retry_gray.png);image-position:left;padding-left:10px;padding-right:18px;"
        "border:none;background:transparent;}"));
  }
  if (!note.isEmpty() && !note_) {
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("detail_note_lab"));
    note_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    note_->setStyleSheet(QStringLiteral("color:#595959;font-size:14px;"));
  }
  // Also runs for an empty note once the label exists, so the reason of an earlier failure
  // disappears.
  if (note_) {
    // Beside Retry, as wide as the row allows: the reason is one line.
    note_->setGeometry(290, 0, qMax(width() - 300, 150), 80);
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
  }
  retry_->show();
}

void VResultItemDetailWd::showLoading() {
  if (retry_) retry_->hide();
  if (note_) note_->hide();
  if (!loading_) {
    loading_ = new VLodingWd(this);
    loading_->setObjectName(QStringLiteral("detail_loading_wd"));
    loading_->setFrameSet(4);
    loading_->setGeometry(150, 0, 150, 150);
  }
  loading_->show();
  loading_->start();
}
