#pragma once
// The subtitle row of a parse result: subtitles or lyrics, a language, and
// its Download button.
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class VSubtitleItemWd : public QWidget {
  Q_OBJECT

 public:
  explicit VSubtitleItemWd(QWidget* parent = nullptr);

  void addLanguage(const QString& name, const QString& code);
  // The language the combo box prefers (the system's, e.g. "en").
  void setSystemLanguage(const QString& code) { language_ = code; }

 signals:
  void sSubtitleDownload(bool isSubtitle, int subtitleIdx);

 private slots:
  void onDownloadBtnClicked();
  void onToggled(bool checked);

 private:
  QRadioButton* subRadio_ = nullptr;
  QRadioButton* lyricsRadio_ = nullptr;
  QLabel* icon_ = nullptr;
  QComboBox* languages_ = nullptr;
  QPushButton* button_ = nullptr;
  QString language_;
};
