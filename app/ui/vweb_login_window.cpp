#include "ui/vweb_login_window.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/cookies_manage.h"

VWebLoginWindow::VWebLoginWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("VWebLoginWindow"));
  resize(800, 600);
  auto* column = new QVBoxLayout(this);
  hostLab_ = new QLabel(this);
  hostLab_->setObjectName(QStringLiteral("hostLab"));
  hostLab_->setTextFormat(Qt::PlainText);
  column->addWidget(hostLab_);
  auto* closeBtn = new QPushButton(tr("Close"), this);
  closeBtn->setObjectName(QStringLiteral("closeBtn"));
  connect(closeBtn, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(closeBtn);
  connect(CookiesManage::instance(), &CookiesManage::sCloseLoginWindow, this, &VWebLoginWindow::onCloseWindow);
}

void VWebLoginWindow::loadUrl(const QString& url) {
  url_ = QUrl(url);
  hostLab_->setText(tr("Sign in at %1").arg(url_.host()));
}

void VWebLoginWindow::onCloseWindow() {
  if (isVisible()) accept();
}
