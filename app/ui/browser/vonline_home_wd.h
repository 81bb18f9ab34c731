/*
 * Each tile keeps what it needs to paint itself and to report its link, while the home widget
 * keeps the tiles in configuration order, which is also their order in the grid, row by row.
 */
#pragma once
// The online page's home view: one tile per supported site of the
// configuration, laid out in a centred grid.
#include <QVector>
#include <QWidget>

class QScrollArea;

class VOnlineSiteItemWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineSiteItemWd(QWidget* parent = nullptr);

  void setInfo(const QString& name, const QString& link, const QString& iconPath, const QString& bgColor);
  QString link() const { return link_; }

 signals:
  // Carries the link given to setInfo(), unchanged.
  void sclicked(const QString& url);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QString link_;
  QString iconPath_;
  QString bgColor_;
  bool hover_ = false;
};

class VOnlineHomeWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineHomeWd(QWidget* parent = nullptr);

  const QVector<VOnlineSiteItemWd*>& tiles() const { return tiles_; }

 private slots:
  void onItemclicked(const QString& url);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Not owned through this list: the tiles are children of inner_, and Qt deletes them with it.
  QVector<VOnlineSiteItemWd*> tiles_;
  QWidget* inner_ = nullptr;
  QScrollArea* scroll_ = nullptr;
};
