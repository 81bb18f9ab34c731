#pragma once
// The styled pop-up menu; its actions carry an int id in their data.
#include <QList>
#include <QMenu>

class QAction;

class VMenu : public QMenu {
  Q_OBJECT

 public:
  explicit VMenu(QWidget* parent = nullptr);

  QAction* addDataAction(const QString& iconPath, const QString& text, int value, QObject* receiver,
                         const char* slot);

 private:
  QList<QAction*> actions_;
};
