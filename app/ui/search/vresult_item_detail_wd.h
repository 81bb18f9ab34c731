#pragma once
// The area of a search hit under its texts: the quality rows, the loading
// animation while the hit is parsed, or Retry after a failure.
#include <QVector>
#include <QWidget>

class QLabel;
class QPushButton;
class VLodingWd;

class VResultItemDetailWd : public QWidget {
  Q_OBJECT

 public:
  explicit VResultItemDetailWd(QWidget* parent = nullptr);

  void addRow(QWidget* row, bool relayout);
  void showRows();
  // Retry, with a short note when there is one to give (nothing to download).
  void showRetry(const QString& note = QString());
  void showLoading();
  const QVector<QWidget*>& rows() const { return rows_; }

 signals:
  void sRetryClicked();

 private:
  QVector<QWidget*> rows_;
  QPushButton* retry_ = nullptr;
  QLabel* note_ = nullptr;
  VLodingWd* loading_ = nullptr;
};
