#pragma once
// One hit of the search results: thumbnail, texts and a Download button that
// parses the hit's page on demand and then shows its quality rows.
#include <QJsonObject>
#include <QWidget>

class AnswerParse;
class QCheckBox;
class QJsonDocument;
class QListWidgetItem;
class QPushButton;
class VParseResultContainer;
class VResultItemDetailWd;

class VResultItemWd : public QWidget {
  Q_OBJECT

 public:
  enum ParseState { Analysing = 2, Parsed = 4, Failed = 8 };

  // An unparsed hit: one element of a search answer's "items".
  VResultItemWd(const QJsonObject& item, bool parsed, bool showCheckBox, QWidget* parent);
  // A parsed medium: the "data" of a parse answer and its source link.
  VResultItemWd(const QJsonObject& data, bool parsed, const QString& sourceUrl, QWidget* parent);

  void setListItem(QListWidgetItem* item);
  bool isChecked() const;
  void buildQualityRows();
  void setParseState(int state);
  // The failed state, with the reason it shows.
  void failedWith(const QString& reason);

  VParseResultContainer* panel() const { return panel_; }
  VResultItemDetailWd* detail() const { return detail_; }
  int parseId() const { return parseId_; }
  int parseState() const { return state_; }

 signals:
  void checkChanged(bool checked);

 public slots:
  void onBatchDownload(int filetype, int fileQuality, const QString& savedir);
  void onSearchBatchOpStateChanged(int searchBatchOpState);
  void setChecked(bool isChedk);

 private slots:
  void onParseUtubedlUrl(int callbackId, int httpcode, const QString& response);
  void onParsedBtnClicked();
  void onLoginAbandoned();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void build(bool parsed, bool showCheckBox);
  int leftEdge() const;
  void setHeight(int height);
  // The answer of parse `callbackId`, read: the rows it makes.
  void takeParseAnswer(int callbackId, int httpcode, const QJsonDocument& document, bool readable);

  QPushButton* downloadBtn_ = nullptr;
  QCheckBox* checkBox_ = nullptr;
  bool parsed_ = false;
  bool separator_ = false;
  int parseId_ = -1;
  VParseResultContainer* panel_ = nullptr;
  AnswerParse* answers_ = nullptr;
  VResultItemDetailWd* detail_ = nullptr;
  QListWidgetItem* item_ = nullptr;
  int state_ = 0;
  bool waitingForLogin_ = false;
  bool emptyAnswer_ = false;
  // The line the Failed state shows beside Retry.
  QString failure_;
};
