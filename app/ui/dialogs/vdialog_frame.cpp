#include "ui/dialogs/vdialog_frame.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include "ui/dialogs/vtitle_drag.h"
#include "ui/dialogs/vui_frame.h"

namespace {
// The body's border, inside the shadow band.
constexpr int kBorder = 1;

const char kFrameStyle[] =
    "QWidget#titleWd{border-bottom: 1px solid #DBDCDD;background:#F0F3F5;}"
    // A question box's own button style must not reach the close button.
    "QPushButton#closeBtn{margin:1px;padding:0px;min-width:0px;border:none;border-radius:0px;"
    "background:transparent;border-image: url(:/fch/resource/img/close.png);}"
    "QPushButton#closeBtn:hover{background:transparent;border-image: url(:/fch/resource/img/close_active.png);}"
    "QPushButton#closeBtn:pressed{background:transparent;margin-left:2px;margin-top:2px;}"
    "QLabel#titleLab{font-size: 14px;color:#515151;font-weight:400;}";
}  // namespace

VDialogFrame::VDialogFrame(QDialog* dialog, const QString& title)
    : QObject(dialog), dialog_(dialog), margin_(vui::frameMargin()) {
  // New window flags take the focus from the dialog's children: the
  // button a question chose for Enter gets it back.
  const QPointer<QWidget> focused = dialog_->focusWidget();
  vui::applyFrame(dialog_);
  if (focused) focused->setFocus();
  titleWd_ = new QWidget(dialog_);
  titleWd_->setObjectName(QStringLiteral("titleWd"));
  titleWd_->setAttribute(Qt::WA_StyledBackground);
  titleWd_->setStyleSheet(QString::fromLatin1(kFrameStyle));
  auto* row = new QHBoxLayout(titleWd_);
  row->setContentsMargins(15, 0, 9, 0);
  titleLab_ = new QLabel(titleWd_);
  titleLab_->setObjectName(QStringLiteral("titleLab"));
  titleLab_->setTextFormat(Qt::PlainText);
  row->addWidget(titleLab_, 1);
  closeBtn_ = new QPushButton(titleWd_);
  closeBtn_->setObjectName(QStringLiteral("closeBtn"));
  closeBtn_->setFixedSize(30, 30);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setToolTip(tr("Close"));
  // Keys keep their meaning in the dialog: Escape closes it, and Enter
  // never falls to this button.
  closeBtn_->setAutoDefault(false);
  closeBtn_->setFocusPolicy(Qt::NoFocus);
  row->addWidget(closeBtn_);
  connect(closeBtn_, &QPushButton::clicked, dialog_, &QWidget::close);
  setTitle(title);
  if (QLayout* content = dialog_->layout()) {
    const QMargins m = content->contentsMargins();
    const int side = margin_ + kBorder;
    content->setContentsMargins(m.left() + side, m.top() + side + kTitleHeight, m.right() + side,
                                m.bottom() + side);
  }
  dialog_->installEventFilter(this);
  new VTitleDrag(titleWd_, dialog_);
  placeTitleBar();
}

void VDialogFrame::setTitle(const QString& title) { titleLab_->setText(title); }

QSize VDialogFrame::extent() const {
  const QMargins m = dialog_->layout() ? dialog_->layout()->contentsMargins() : QMargins();
  return QSize(m.left() + m.right(), m.top() + m.bottom());
}

void VDialogFrame::placeTitleBar() {
  const int side = margin_ + kBorder;
  titleWd_->setGeometry(side, side, dialog_->width() - 2 * side, kTitleHeight);
  titleWd_->raise();
}

void VDialogFrame::paintBody() {
  // Painted under the dialog's own paint: its children draw over the body.
  if (margin_ > 0 && dialog_->isActiveWindow()) vui::paintFrameShadow(dialog_);
  QPainter painter(dialog_);
  const QRect body = dialog_->rect().adjusted(margin_, margin_, -margin_ - 1, -margin_ - 1);
  painter.setPen(QColor(0xDB, 0xDC, 0xDD));
  painter.setBrush(Qt::white);
  painter.drawRect(body);
}

bool VDialogFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == dialog_) {
    if (event->type() == QEvent::Show) vui::keepOnScreen(dialog_);
    if (event->type() == QEvent::Resize) placeTitleBar();
    if (event->type() == QEvent::Paint) paintBody();
    return false;
  }
  return false;
}
