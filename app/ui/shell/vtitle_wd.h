#pragma once
// The frameless main window's title bar: option menu (Support, About),
// minimise, maximise, restore and close; drags the window and toggles
// maximised size on a double click.
#include <QPoint>
#include <QUrl>
#include <QWidget>

class QPushButton;
class VMenu;

class VTitleWd : public QWidget {
  Q_OBJECT

 public:
  explicit VTitleWd(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

  void setMainWindow(QWidget* window);
  void showOptionMenu();
  void refreshMaxRestoreButtons();
  QString supportMailBody() const;
  // The whole "mailto:" link of the Support entry, its subject and
  // plain-text body percent-encoded.
  QUrl supportMailLink() const;
  // The option menu, made on first use.
  VMenu* ensureOptionMenu();

 signals:
  // Maximising drops the window's shadow band (false), restoring brings it
  // back (true); the window that owns the bar lays itself out.
  void sUpdateMargins(bool normal);

 private slots:
  void onbtnClicked();
  void onActionTriggered();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QPushButton* menuBtn_ = nullptr;
  QPushButton* minBtn_ = nullptr;
  QPushButton* maxBtn_ = nullptr;
  QPushButton* restoreBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  QWidget* mainWindow_ = nullptr;
  bool dragging_ = false;
  QPoint dragOffset_;
  VMenu* menu_ = nullptr;
};
