/*
 * Builds a frameless pop-up whose look is settled at construction: with a compositor it is
 * translucent with a blurred shadow, without one an opaque box. Entries added with an id share one
 * slot signature, and the id is read back from the action.
 */
#include "ui/dialogs/vmenu.h"

#include <QAction>
#include <QGraphicsDropShadowEffect>
#include <QIcon>

#include "ui/dialogs/vui_frame.h"

namespace {

const char kMenuStyle[] =
    "QMenu{background:white;border:1px solid rgba(0, 0, 0, 0.1);border-radius:3px;padding:5px;margin:4px;}"
    "QMenu::item{height:35px;font-size:12px;font-weight:400;border:none;"
    "background:transparent;color:rgba(0, 0, 0, 1);text-align:left;padding-left:15px;padding-right:60px;}"
    "QMenu::icon{padding-left:10px;}"
    "QMenu::item:selected{background:rgba(200, 200, 200, 100);color:#ffffff;}"
    "QMenu::item:pressed{border:1px solid rgb(60, 60, 61);}"
    "QMenu::item:disabled{color:#cccccc;}"
    "QMenu::right-arrow{width:16px;height:16px;image:url(:/fch/resource/img/right_arrow.png);margin-right:10px;}"
    "QMenu::separator{height:1px;background:#bbbbbb;margin:5px 10px 5px 10px;}";

}  // namespace

VMenu::VMenu(QWidget* parent) : QMenu(parent) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  QString style = QString::fromLatin1(kMenuStyle);
  if (vui::compositingActive()) {
    // The soft shadow is drawn in the menu's transparent margin.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(QStringLiteral("#444444")));
    shadow->setBlurRadius(10);
    setGraphicsEffect(shadow);
  } else {
    // Without a compositor that margin would be black: a plain opaque box.
    style += QStringLiteral("QMenu{margin:0px;border:1px solid #c8c8c8;border-radius:0px;}");
  }
  // Of two equal selectors the later rule wins property by property, so an appended QMenu rule
  // replaces margin, border and radius while the padding and background stay.
  setStyleSheet(style);
}

QAction* VMenu::addDataAction(const QString& iconPath, const QString& text, int value, QObject* receiver,
                              const char* slot) {
  QAction* action = addAction(QIcon(iconPath), text);
  // The slot is a string made with SLOT() and is matched by name at run time: a misspelt one
  // compiles and only logs a warning. triggered() passes no argument, so the slot can take none.
  connect(action, SIGNAL(triggered()), receiver, slot);
  action->setData(value);
  actions_.append(action);
  return action;
}
