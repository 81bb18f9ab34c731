/*
 * Builds the title bar's row of buttons and turns clicks, drags and double clicks into actions on
 * the window given to setMainWindow(); without one, only the menu and the close button have an
 * effect. The buttons share one slot that tells them apart by sender(), and the menu entries share
 * another that goes by the id in the action's data. A switch between maximised and normal size is
 * paired with sUpdateMargins() and a delayed refresh, which shows either the maximise or the
 * restore button.
 */
#include "ui/shell/vtitle_wd.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "core/app_config.h"
#include "ui/dialogs/vabout_win.h"
#include "ui/dialogs/vdesktop_open.h"
#include "ui/dialogs/vdialogs.h"
#include "ui/dialogs/vmenu.h"

namespace {

// The ids travel as the menu actions' data and come back in onActionTriggered(). They must differ
// from each other and from 0, which toInt() yields for an action without a number.
const int kSupportId = 12;
const int kAboutId = 14;

// The selectors are the object names set in the constructor. The buttons get no text or icon
// there, so a name changed in one place only leaves a blank button.
const char kTitleStyle[] =
    "QWidget#title_bg_wd{background-color: #F2F3F5; border-top-right-radius:4px; border:1px solid #DBDCDD;}\n"
    "QLabel#title_name_lab{font-size: 32px; color:#ffffff; "
    "font-weight:800;}\n"
    "QPushButton#title_menu_btn{border: none; background: transparent; "
    "image: url(:/fch/resource/img/title_option.png); padding:1px;}\n"
    "QPushButton#title_min_btn{border: none; background: transparent; image: url(:/fch/resource/img/min.png); "
    "padding:1px;}\n"
    "QPushButton#title_max_btn{border: none; background: transparent; image: url(:/fch/resource/img/max.png); "
    "padding:3px;}\n"
    "QPushButton#title_close_btn{border: none; background: transparent; "
    "image: url(:/fch/resource/img/close.png); padding:1px;}\n"
    "QPushButton#title_restore_btn{border: none; background: transparent; "
    "image: url(:/fch/resource/img/restore.png); padding:4px;}\n"
    "QPushButton#title_menu_btn:hover, QPushButton#title_min_btn:hover, QPushButton#title_max_btn:hover, "
    "QPushButton#title_restore_btn:hover, QPushButton#title_menu_btn:focus, QPushButton#title_min_btn:focus, "
    "QPushButton#title_max_btn:focus, QPushButton#title_restore_btn:focus{background: #e0e0e0;}\n"
    "QPushButton#title_menu_btn:pressed, QPushButton#title_min_btn:pressed, QPushButton#title_max_btn:pressed, "
    "QPushButton#title_restore_btn:pressed{margin:1px;}\n"
    "QPushButton#title_close_btn:hover, QPushButton#title_close_btn:focus{image: url(:/fch/resource/img/close_active.png);}\n"
    "QPushButton#title_close_btn:pressed{margin:1px;}\n"
    // The keyboard's focus shows as plainly here as anywhere: one Space on
    // a button nobody noticed must not end the program.
    "QPushButton#title_menu_btn:focus, QPushButton#title_min_btn:focus, QPushButton#title_max_btn:focus, "
    "QPushButton#title_restore_btn:focus, QPushButton#title_close_btn:focus{border:2px solid #0067B8;}\n";

// Plain text: a mail client shows a body as it is, so markup would show as
// markup.
const char kMailBody[] =
    "Hi,\n\n\n\n"
    "Client Name: %1\n"
    "Client Version: %2\n"
    "Release Date: %3\n"
    "info:\n{\n%4\n}\n";

}  // namespace

VTitleWd::VTitleWd(QWidget* parent, Qt::WindowFlags f) : QWidget(parent, f) {
  setObjectName(QStringLiteral("titleWd"));
  resize(824, 90);
  // Equal minimum and maximum heights pin the bar at 90 pixels; 16777215 is Qt's own upper limit
  // and leaves the width free.
  setMinimumSize(0, 90);
  setMaximumSize(16777215, 90);
  auto* outer = new QHBoxLayout(this);
  outer->setObjectName(QStringLiteral("horizontalLayout"));
  outer->setSpacing(0);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* bg = new QWidget(this);
  bg->setObjectName(QStringLiteral("title_bg_wd"));
  outer->addWidget(bg);
  auto* row = new QHBoxLayout(bg);
  row->setObjectName(QStringLiteral("horizontalLayout_4"));
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  // The expanding spacer takes the spare width and so keeps the buttons at the far end of the row.
  row->addItem(new QSpacerItem(232, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  row->addItem(new QSpacerItem(15, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
  auto* buttons = new QHBoxLayout();
  buttons->setObjectName(QStringLiteral("horizontalLayout_2"));
  buttons->setSpacing(2);
  buttons->setSizeConstraint(QLayout::SetNoConstraint);
  buttons->setContentsMargins(5, 0, 0, 70);
  row->addLayout(buttons);
  // onbtnClicked() compares sender() with the stored pointers, so each result must be kept in a
  // member. The order of the calls is the order in the row.
  auto makeButton = [&](const char* name) {
    auto* button = new QPushButton(bg);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(30, 30);
    button->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, &VTitleWd::onbtnClicked);
    return button;
  };
  menuBtn_ = makeButton("title_menu_btn");
  minBtn_ = makeButton("title_min_btn");
  maxBtn_ = makeButton("title_max_btn");
  restoreBtn_ = makeButton("title_restore_btn");
  closeBtn_ = makeButton("title_close_btn");
  setStyleSheet(QString::fromLatin1(kTitleStyle));
}

// The window is not owned and its destruction is not noticed here, so it must outlive the bar or
// be replaced by null first.
void VTitleWd::setMainWindow(QWidget* window) {
  mainWindow_ = window;
  if (mainWindow_) refreshMaxRestoreButtons();
}

void VTitleWd::onbtnClicked() {
  QObject* button = sender();
  if (button == menuBtn_) {
    showOptionMenu();
  } else if (button == minBtn_) {
    if (mainWindow_) mainWindow_->showMinimized();
  } else if (button == maxBtn_) {
    if (!mainWindow_) return;
    // Sent before the window changes here but after it in mouseDoubleClickEvent(), so a receiver
    // has to go by the argument, not by the window's present state.
    emit sUpdateMargins(false);
    mainWindow_->showMaximized();
    refreshMaxRestoreButtons();
  } else if (button == restoreBtn_) {
    if (!mainWindow_) return;
    emit sUpdateMargins(true);
    mainWindow_->showNormal();
    refreshMaxRestoreButtons();
  } else if (button == closeBtn_) {
    // The shut-down routine runs on aboutToQuit, whichever way the program ends.
    QCoreApplication::quit();
  }
}

// The state is read when the timer fires, not at the call, so several calls in a row settle on the
// same final buttons. The window is checked again because it may be set to null within the 100 ms;
// with the bar as context object, the timer's call is dropped if the bar is destroyed.
void VTitleWd::refreshMaxRestoreButtons() {
  if (!mainWindow_) return;
  QTimer::singleShot(100, this, [this] {
    if (!mainWindow_) return;
    const bool maximized = mainWindow_->isMaximized();
    restoreBtn_->setVisible(maximized);
    maxBtn_->setVisible(!maximized);
  });
}

VMenu* VTitleWd::ensureOptionMenu() {
  if (!menu_) {
    menu_ = new VMenu(this);
    // SLOT() is matched by name at run time: renaming onActionTriggered() still compiles but
    // leaves the entries dead.
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/email.png"), tr("Support"), kSupportId, this,
                         SLOT(onActionTriggered()));
    menu_->addDataAction(QStringLiteral(":/fch/resource/img/about.png"), tr("About"), kAboutId, this,
                         SLOT(onActionTriggered()));
  }
  return menu_;
}

void VTitleWd::showOptionMenu() {
  ensureOptionMenu()->exec(menuBtn_->mapToGlobal(menuBtn_->rect().bottomLeft()));
}

QString VTitleWd::supportMailBody() const {
  const AppConfig* config = AppConfig::instance().data();
  // One arg() call with all four strings fills the places in a single pass, so a "%2" inside the
  // application name stays as it is.
  return QString::fromLatin1(kMailBody).arg(config->appname, config->version, config->pubdate, QString());
}

QUrl VTitleWd::supportMailLink() const {
  QUrl link;
  link.setScheme(QStringLiteral("mailto"));
  link.setPath(AppConfig::instance()->email);
  // Every value percent-encoded: a "#", "&" or "+" in the body must not end
  // or split it.
  QUrlQuery query;
  // For example, "Please, help me" becomes "Please%2C%20help%20me", and each line break of the
  // body becomes "%0A".
  const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
  query.addQueryItem(QStringLiteral("subject"), encoded(QStringLiteral("Please, help me")));
  query.addQueryItem(QStringLiteral("body"), encoded(supportMailBody()));
  link.setQuery(query);
  return link;
}

void VTitleWd::onActionTriggered() {
  // sender() is null when the slot is called directly rather than by a signal; such a call does
  // nothing.
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  switch (action->data().toInt()) {
    case kSupportId:
      vui::openMailLink(this, supportMailLink(), AppConfig::instance()->email);
      break;
    case kAboutId: {
      VAboutWin about(this);
      VDialogs::exec(&about);
      break;
    }
    default:
      break;
  }
}

void VTitleWd::mousePressEvent(QMouseEvent* event) {
  if (mainWindow_) {
    dragging_ = true;
    // The offset from the frame's corner to the pointer stays fixed during the drag. Pressed at
    // (500,120) with the frame at (300,100), it is (200,20); a move to (530,150) then puts the
    // window at (330,130).
    dragOffset_ = event->globalPos() - mainWindow_->frameGeometry().topLeft();
  }
  QWidget::mousePressEvent(event);
}

void VTitleWd::mouseMoveEvent(QMouseEvent* event) {
  if (mainWindow_ && dragging_) mainWindow_->move(event->globalPos() - dragOffset_);
  QWidget::mouseMoveEvent(event);
}

void VTitleWd::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  dragging_ = false;
}

void VTitleWd::mouseDoubleClickEvent(QMouseEvent* event) {
  // The base handler passes the event to mousePressEvent(), so dragging_ is set here too, until
  // the release clears it.
  QWidget::mouseDoubleClickEvent(event);
  if (!mainWindow_) return;
  if (mainWindow_->isMaximized()) {
    mainWindow_->showNormal();
    emit sUpdateMargins(true);
  } else {
    mainWindow_->showMaximized();
    emit sUpdateMargins(false);
  }
  refreshMaxRestoreButtons();
}
