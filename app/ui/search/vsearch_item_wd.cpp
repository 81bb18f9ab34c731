/*
 * Builds one row from two icons, a text button and a delete button, and turns clicks into signals
 * that carry the row's index and text. The row neither removes itself nor touches the history; its
 * owner does that on removeItem and must keep the index current with setIndex(), since the row
 * does not work out its own place.
 */
#include "ui/search/vsearch_item_wd.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

// The padding sets the picture size: the 26 px delete button with 7 px on each side leaves 12 px,
// and 8 px on hover shrinks the picture to 10.
const char kItemStyle[] =
    "QPushButton{font-size:12px;color:#9C9C9C;text-align:left center;"
    "padding-left:5px;background:transparent;border:none;}\n"
    "QPushButton#search_delbtn{padding:7px;image:url(:/fch/resource/img/del.png);}\n"
    "QPushButton#search_delbtn:hover{padding:8px;}\n"
    "QLabel#search_historyIcon{padding:5px;image:url(:/fch/resource/img/history.png);}\n"
    "QLabel#search_Icon{padding:5px;image:url(:/fch/resource/img/search.png);}\n";

QLabel* iconLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFixedSize(26, 26);
  return label;
}

}  // namespace

VSearchItemWd::VSearchItemWd(QWidget* parent, bool isHistory, const QString& text)
    : QWidget(parent), history_(isHistory) {
  setObjectName(QStringLiteral("SearchItem"));
  resize(400, 36);
  auto* row = new QHBoxLayout(this);
  row->setSpacing(0);
  row->setContentsMargins(5, 0, 5, 0);
  historyIcon_ = iconLabel(this, "search_historyIcon");
  searchIcon_ = iconLabel(this, "search_Icon");
  textBtn_ = new QPushButton(this);
  textBtn_->setObjectName(QStringLiteral("search_txtbtn"));
  textBtn_->setFixedHeight(26);
  textBtn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  delBtn_ = new QPushButton(this);
  delBtn_->setObjectName(QStringLiteral("search_delbtn"));
  delBtn_->setFixedSize(26, 26);
  for (QWidget* w : std::initializer_list<QWidget*>{historyIcon_, searchIcon_, textBtn_, delBtn_}) row->addWidget(w);
  setStyleSheet(QString::fromLatin1(kItemStyle));

  delBtn_->hide();
  textBtn_->setText(text);
  historyIcon_->setVisible(isHistory);
  searchIcon_->setVisible(!isHistory);
  connect(delBtn_, &QPushButton::clicked, this, &VSearchItemWd::onDelbtnClicked);
  connect(textBtn_, &QPushButton::clicked, this, &VSearchItemWd::onTextClicked);
}

QString VSearchItemWd::text() const { return textBtn_->text(); }

// The delete button is offered on history rows while the pointer is over them.
void VSearchItemWd::enterEvent(QEvent* event) {
  if (history_) delBtn_->show();
  QWidget::enterEvent(event);
}

void VSearchItemWd::leaveEvent(QEvent* event) {
  delBtn_->hide();
  QWidget::leaveEvent(event);
}

void VSearchItemWd::onDelbtnClicked() {
  // index_ is read when the timer fires, not at the click, so a renumbering within the half second
  // is respected: if row 1 goes first, the old row 3 reports 2. With this as the context object,
  // the call is dropped if the row is destroyed before then.
  QTimer::singleShot(500, this, [this] { emit removeItem(index_, textBtn_->text()); });
}

void VSearchItemWd::onTextClicked() { emit itemClicked(index_, textBtn_->text()); }
