#pragma once
// A label that reports left clicks with its text (the hot-word chips).
#include <QLabel>

class VLabel : public QLabel {
  Q_OBJECT

 public:
  explicit VLabel(const QString& text, QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
  explicit VLabel(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

 signals:
  void clicked(QString txt);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
