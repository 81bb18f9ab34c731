#pragma once
// The floating download button over the online page's browser: on a video
// page it offers a round Download button; a click parses the page through
// the engine and opens a popup with the medium's qualities and subtitles.
#include <QPointer>
#include <QUrl>
#include <QVector>
#include <QWidget>

class AnswerParse;
class QJsonDocument;
class QLabel;
class QPushButton;
class VLodingWd;
class VOnlineParseWd;
class VParseResultContainer;

class VOnlineParseResultContainerWd : public QWidget {
  Q_OBJECT

 public:
  explicit VOnlineParseResultContainerWd(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

  void setOwner(VOnlineParseWd* owner) { owner_ = owner; }
  void addRow(QWidget* row, bool relayout);
  void layoutRows();
  int preferredHeight() const { return 110 + 40 * rows_.size(); }
  void clearRows();
  const QVector<QWidget*>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QVector<QWidget*> rows_;
  QPointer<VOnlineParseWd> owner_;
};

class VOnlineParseWd : public QWidget {
  Q_OBJECT

 public:
  enum State { StButton = 1, StAnalysing = 2, StResult = 4, StFailed = 8, StFolded = 16 };

  explicit VOnlineParseWd(QWidget* parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());

  void setState(int state);
  // The state's size at the top right of the browser view, 80 pixels from
  // its top; the view calls it again whenever its size changes.
  void placeInView();
  int state() const { return state_; }
  void clearResult();
  void buildQualityRows();
  void paintHeader();
  QString currentLink() const { return pageLink_; }
  int awaitedCallbackId() const { return callbackId_; }
  VParseResultContainer* result() const { return result_; }
  VOnlineParseResultContainerWd* popup() const { return parseBgWd_; }
  QPushButton* retryButton() const { return retryBtn_; }

 public slots:
  // A browser page went to another address (the page that hosts the panel
  // passes its bridge's reports on).
  void onUrlChanged(int page, const QUrl& url);

 private slots:
  void onParseUtubedlUrl(int callbackId, int httpcode, const QString& response);
  void onDownloadBtnClicked();
  void onCloseBtnClicked();
  void onOpBtnClicked();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setupForm();
  void failedWith(const QString& reason);
  // The answer of parse `callbackId`, read: the popup it makes.
  void takeParseAnswer(int callbackId, int httpcode, const QJsonDocument& document, bool readable);
  // Drops the answer shown or awaited: it belongs to the page left behind.
  void forgetAnswer();

  int state_ = StButton;
  QSize stateSize_{160, 160};
  QPushButton* downloadBtn_ = nullptr;
  QWidget* bottomWdCon_ = nullptr;
  QWidget* leftBarWd_ = nullptr;
  QPushButton* opBtn_ = nullptr;
  VOnlineParseResultContainerWd* parseBgWd_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  QString pageLink_;
  VLodingWd* loading_ = nullptr;
  QPushButton* retryBtn_ = nullptr;
  QLabel* reasonLab_ = nullptr;
  VParseResultContainer* result_ = nullptr;
  AnswerParse* answers_ = nullptr;
  int callbackId_ = -1;
};
