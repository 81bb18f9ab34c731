#pragma once
// The search page: the search box with its suggestion drop-down, the
// hot-word chips and the results list. A link is searched as it is; keywords
// go into the configuration's search link template.
#include <QMutex>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;
class VHotwordsWd;
class VLineEdit;
class VSearchResultContainerWd;

class VSearchWd : public QWidget {
  Q_OBJECT

 public:
  explicit VSearchWd(QWidget* parent = nullptr);
  ~VSearchWd() override;

  // What is searched for a text: the text itself when it is a link, else the
  // search link template filled with the percent-encoded keywords.
  static QString searchQuery(const QString& text);

  void showSuggestionList(int id, const QString& json, bool isHistory);
  void addSuggestionRow(const QString& text, bool isHistory);
  void adjustLayout();

 public slots:
  void onSearchEditFocusIn();
  void onSearchEditFocusOut();
  void onSearchEditReturnPressed();
  void onSearchtextEdited(const QString& text);
  void onSearchtextChanged(const QString& text);
  void showAssociateHistory();
  void onAssociate(int callbackId, const QString& arrayJson);
  void onAssociateHistory(int callbackId, const QString& historyArrayJson);
  void onRemoveItem(int index, const QString& txt);
  void onItemClicked(int index, const QString& txt);
  void onHotwordsClicked(const QString& txt);
  void onAdjustRect(bool hasResult);
  void onResultMousePressed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* icon_ = nullptr;
  // The chips scroll when the window is too low for all of them.
  QScrollArea* hotwordsArea_ = nullptr;
  VHotwordsWd* hotwords_ = nullptr;
  QWidget* top_ = nullptr;
  VLineEdit* edit_ = nullptr;
  QPushButton* delBtn_ = nullptr;
  QLabel* iconLab_ = nullptr;
  VSearchResultContainerWd* results_ = nullptr;
  QListWidget* associate_ = nullptr;
  bool hasResult_ = false;
  QMutex mutex_;
  int requestId_ = -1;
};
