#pragma once
// The search box: reports every left click (the drop-down opens on it) and
// the loss of focus (the drop-down closes), except when the focus moves into
// the drop-down itself, so its rows stay clickable.
#include <QLineEdit>
#include <QPointer>

class VLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit VLineEdit(QWidget* parent = nullptr);

  // The widget (with its children) that may take the focus without focusOut.
  void setFocusCompanion(QWidget* companion);

 signals:
  void focusIn();
  void focusOut();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QPointer<QWidget> companion_;
};
