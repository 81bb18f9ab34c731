#pragma once
// One quality row of a parse result: a video format, or the music row with
// its bit-rate choice, and its Download button.
#include <QWidget>

class QComboBox;
class QPushButton;

class VQualityItemWd : public QWidget {
  Q_OBJECT

 public:
  explicit VQualityItemWd(QWidget* parent = nullptr);

  void setData(int idx, const QString& qualityText, const QString& ext, const QString& sizeText, bool isVideo);
  QString formatText() const { return format_; }
  QString qualityText() const { return quality_; }
  QString iconPath() const { return icon_; }

 signals:
  void sDownloadClicked(int idx, bool isVideo, int quality);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private slots:
  void onDownloadBtnClicked();

 private:
  int idx_ = -1;
  QString quality_;
  QString format_;
  QString size_;
  QString icon_;
  bool isVideo_ = true;
  QPushButton* button_ = nullptr;
  QComboBox* bitRates_ = nullptr;
};
