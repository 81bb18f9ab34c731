#pragma once
// The batch bar above the results list: tick hits, then download them all as
// video or music of one quality into one folder.
#include <QWidget>

class QCheckBox;
class QComboBox;
class QPushButton;
class QRadioButton;

class VSearchBatchOpWd : public QWidget {
  Q_OBJECT

 public:
  explicit VSearchBatchOpWd(QWidget* parent = nullptr);

  void setMode(int m);
  int mode() const;
  bool isSelectAllChecked() const;
  void setSelectAllState(Qt::CheckState state);
  Qt::CheckState selectAllState() const;

 signals:
  void sSearchBatchOpStateChanged(int searchBatchOpState);
  void sBatchDownload(int filetype, int fileQuality, QString savedir);
  void sBatchSelectAll(bool isAll);

 private slots:
  void onOpBtnClicked();
  void onDownloadBtnClicked();
  void onChecked(bool isChecked);

 private:
  QWidget* top_ = nullptr;
  QWidget* bottom_ = nullptr;
  QPushButton* btachBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  QPushButton* downloadBtn_ = nullptr;
  QCheckBox* checkBox_ = nullptr;
  QRadioButton* videoRadio_ = nullptr;
  QRadioButton* musicRadio_ = nullptr;
  QComboBox* videoCmbox_ = nullptr;
  QComboBox* musicCmbox_ = nullptr;
};
