#pragma once
// One row of the search box's drop-down: a history entry (clock icon) or a
// suggestion (magnifier), with a delete button for history entries.
#include <QWidget>

class QLabel;
class QPushButton;

class VSearchItemWd : public QWidget {
  Q_OBJECT

 public:
  VSearchItemWd(QWidget* parent, bool isHistory, const QString& text);

  void setIndex(int index) { index_ = index; }
  int index() const { return index_; }
  bool isHistory() const { return history_; }
  QString text() const;

 signals:
  void removeItem(int index, QString txt);
  void itemClicked(int index, QString txt);

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private slots:
  void onDelbtnClicked();
  void onTextClicked();

 private:
  QLabel* historyIcon_ = nullptr;
  QLabel* searchIcon_ = nullptr;
  QPushButton* textBtn_ = nullptr;
  QPushButton* delBtn_ = nullptr;
  bool history_ = false;
  int index_ = 0;
};
