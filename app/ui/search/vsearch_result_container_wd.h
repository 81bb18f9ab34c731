#pragma once
// The search results list: sends a search to the engine, shows the hits
// page by page with a footer for the next page, sends the user to the
// site-login window when a site asks for it, and holds the batch bar.
#include <QJsonDocument>
#include <QJsonObject>
#include <QWidget>

class AnswerParse;
class QListWidgetItem;
class QLabel;
class QPushButton;
class VListWidget;
class VLodingWd;
class VNextPageStateWd;
class VSearchBatchOpWd;

class VSearchResultContainerWd : public QWidget {
  Q_OBJECT

 public:
  explicit VSearchResultContainerWd(QWidget* parent = nullptr);

  void clearResults();
  void startSearch(const QString& query);
  void fillResultItems(const QJsonObject& data, bool nextPage);
  // The "no result" picture; a failure puts its reason in a line under it.
  void showNoResult(const QString& reason = QString());

  VListWidget* list() const { return list_; }
  VSearchBatchOpWd* batchBar() const { return batchBar_; }
  VNextPageStateWd* footer() const { return footer_; }
  int currentSearchId() const { return searchId_; }
  QString nextPageLink() const { return nextPage_; }

 signals:
  void sAdjustRect(bool hasResult);
  void sSearchTextUpdate(QString txt);
  void mousePressed();

 private slots:
  void onSearchResult(int searchIndxId, int datetime, int httpcode, const QString& response);
  void onListWidgetScrollBarValueChanged(int value);
  void onShowParsedArrayResult(const QString& sourceUrl, const QJsonObject& dataobj);
  void onRetrySearch();
  void onItemChekced(bool isChecked);
  void onLoginAbandoned();

 private:
  void showResultsArea();
  // The answer of search `searchIndxId`, read: what the list shows of it.
  void takeSearchAnswer(int searchIndxId, int datetime, int httpcode, const QJsonDocument& document,
                        bool readable);
  // A search that ended without an answer the list can show (a login that
  // never came, a second-login code): Retry beside the last rows, or on its own.
  void offerRetry(const QString& reason);

  VSearchBatchOpWd* batchBar_ = nullptr;
  VListWidget* list_ = nullptr;
  QWidget* noResultBg_ = nullptr;
  QWidget* loadingBg_ = nullptr;
  VLodingWd* loading_ = nullptr;
  QPushButton* retryBtn_ = nullptr;
  QLabel* reasonLab_ = nullptr;
  VNextPageStateWd* footer_ = nullptr;
  AnswerParse* answers_ = nullptr;
  QString nextPage_;
  int searchId_ = -1;
  // The page number of the search waiting for a site login, else -1.
  int loginPage_ = -1;
  QString lastQuery_;
};
