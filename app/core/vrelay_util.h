#pragma once
// The application's only contact with the engine library: loads it, keeps
// its exports in an EngineApi table, registers the callbacks and turns every
// callback (made on an engine thread) into a signal of the singleton, which
// reaches the receivers in the GUI thread queued.
#include <functional>
#include <mutex>
#include <QHash>
#include <QLibrary>
#include <atomic>
#include <QList>
#include <QMutex>
#include <QNetworkProxy>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include "core/cookies_manage.h"
#include "core/engine_api.h"

class VrelayUtil : public QObject {
  Q_OBJECT

 public:
  // A search request as the page that made it knows it.
  struct RequestBinding {
    int pageId = -1;
    int pageNumber = -1;
    int engineId = -1;
  };

  // The first call loads the engine (or takes the table given to
  // useEngineApi), registers the callbacks and wires the cookie manager.
  static QSharedPointer<VrelayUtil> instance();
  // Test seam: the table the first instance() call uses instead of loading
  // the library. Must come before that call.
  static void useEngineApi(const EngineApi& api);
  // The library file: $FETCHORA_ENGINE when set, else libfetchengine.so in
  // the program's own folder.
  static QString enginePath();

  ~VrelayUtil() override;

  // False when the library or one of its exports was missing: every call
  // below then does nothing and answers 0 / false, and loadProblem() is the
  // message to show.
  bool isLoaded() const { return loaded_; }
  QString loadProblem() const { return problem_; }

  // The engine's task id; 0 when nothing was started (no engine, or a save
  // path too long for the engine's buffer).
  int downloadFile(const QString& link, const QString& savePath, int segmented, int flags, int quality,
                   const QString& extra);
  void pauseDownload(int id);
  void goonDownload(int id);
  void cancelDownoad(int id);
  void stopDownload(int id);
  void setHightSpeedDownload(int id, int flag);
  void terminationAll();
  // Also kept: when the site scripts could not be started (none installed
  // yet), the next search or page parse asks the engine to update again.
  void checkUpdateYoutbueDl(const QString& workPathSpec);
  int parseUtubedlUrl(const QString& link);
  int search(const QString& link, bool nextPage);
  int associate(const QString& keyword);
  int associateHistory();
  void saveAssociateHistory(const QString& keyword);
  void eraseAssociateHistory(const QString& keyword);
  int parseUrl(int filetype, const QString& sourceUrl, int quality, const QString& subtitleFormat,
               const QString& subtitleLan, const QString& saveLocation, bool useHighQuality,
               const QString& param);
  int getMediaDuration(const QString& path);
  bool isLoginCookiesTagMatched(const QString& host, const QString& cookieName);
  bool setMediaMetadatas(const QString& path, const QString& json);

  void applySystemProxy();
  static bool systemProxy(QString& server, QString& credentials);
  // The first proxy with a host, as server and credentials texts.
  static bool proxyFrom(const QList<QNetworkProxy>& proxies, QString& server, QString& credentials);
  // The link without its "&tavrel_quality=" marker (cut at the last one,
  // unless the link starts with it).
  static QString cutQualityMarker(const QString& link);

  void bindSearchId(int engineId, int pageId, int pageNumber);
  // Starts a request and binds its engine id while holding the binding
  // lock: an answer that arrives before the call has returned waits for
  // its binding instead of being dropped.
  int startBound(const std::function<int()>& start, int pageId, int pageNumber);
  bool takeSearchId(int engineId, int& pageId, int& pageNumber);

  // The largest answer of the site scripts taken: far above a real page's,
  // it keeps a runaway answer out of the window's memory. A larger one
  // reaches the pages as FailureReason::kOversizedAnswer with no text.
  static constexpr int kMostAnswerBytes = 8 * 1024 * 1024;

 signals:
  void sDownloading(int callbackId, int threadbits, int threadIdx, qlonglong totoalSize,
                    qlonglong threadBlocksize, qlonglong downloadedSize, int downloadSpeed);
  void sDownloadBegin(int callbackId, int httpCode, qlonglong totoalSize, bool isHttpLive);
  void sDownloadDone(int callbackId, int threadIdx);
  void sDownloadOperateState(int callbackId, int operatecode);
  void sParseUtubedlUrl(int callbackId, int httpcode, const QString& response);
  void sRequestFromRemoteWwebServer(int callbackId, int httperror, const QString& response);
  void sSearchResult(int searchIndxId, int datetime, int httpcode, const QString& response);
  void sConvertProgress(int callbackId, int filetype, int progress);
  void sAllTaskFinished();
  void sAssociate(int callbackId, const QString& arrayJson);
  void sAssociateHistory(int callbackId, const QString& historyArrayJson);
  void sPerformRemoteUrl(int callbackId, int httperror, const QString& response);
  void sConvertSubtitleToLyric(int callbackId, const QString& resultLyricFile);
  void sConvertVideoToMp3(int callbackId, const QString& resultMp3File);
  void sSitesLoginUrlInfo(const QString& json);
  void sReparseDownloadItem(int fileId);

 private slots:
  void onToRelaykitOpearate(const QString& webUrl, const QString& cookies, CookiesManage::RelaykitOperate op,
                            const QString& param);

 private:
  VrelayUtil() = default;
  void loadEngine();
  void registerCallbacks();
  // Runs the script update again when an answer said the scripts could not
  // be started; on the GUI thread, before a new request.
  void retryScriptsIfNeeded();
  // On the engine's threads: remembers an answer that says so.
  void noteScriptsAnswer(int code, const QString& answer);
  friend struct VrelayCallbacks;

  QLibrary library_;
  EngineApi api_;
  bool loaded_ = false;
  bool terminated_ = false;
  QString problem_;
  QString workPathSpec_;
  std::atomic<bool> scriptsNotStarted_{false};

  QMutex counterMutex_;
  int searchCounter_ = 0;
  int nextPageCounter_ = 0;

  // A standard mutex: an engine thread waits on it while the GUI thread
  // starts and binds a request, and sanitizers see that hand-over.
  std::mutex bindingMutex_;
  QHash<int, QSharedPointer<RequestBinding>> byEngineId_;
  QHash<int, QSharedPointer<RequestBinding>> byPageId_;
};
