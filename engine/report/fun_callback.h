/*
 * Passes engine events to C functions the application registers, with one atomic slot for each
 * kind of event. Setters and reports share nothing but these slots, so they may run in any order
 * and on different threads. A report runs the callback directly on the reporting thread and
 * returns when the callback does. Strings go out as pointers into the caller's std::string, so a
 * callback that needs the text later has to copy it.
 */
#pragma once
// The process-wide registry of the application's 17 callbacks. Slots are
// atomic pointers: setters write them from any thread, reporting threads read
// them with no further lock. A report to an empty slot is dropped and the
// reporting code carries on as if it had been delivered.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "report/callback_types.h"

class FunCallback {
 public:
  // Hands out a copy of one shared pointer kept for the whole process, so a caller dropping its
  // copy does not destroy the registry.
  static std::shared_ptr<FunCallback> instance();

  // Setters (a null pointer empties the slot).
  void setDownloading(DownloadingCallback f) { downloading_.store(f); }
  // Emptying or replacing a slot does not wait for calls in progress: a thread that has already
  // loaded the old pointer may still call it after the setter returns, so the old function must
  // stay callable.
  void setDownloadBegin(DownloadBeginCallback f) { downloadBegin_.store(f); }
  void setDownloadDone(DownloadDoneCallback f) { downloadDone_.store(f); }
  void setDownloadOperateState(DownloadOperateStateCallback f) { operateState_.store(f); }
  void setConvertProgress(ConvertProgressCallback f) { convertProgress_.store(f); }
  void setQueryDownloadedInfo(QueryDownloadedInfoCallback f) { queryInfo_.store(f); }
  void setRequestFromRemoteWwebServer(RequestFromRemoteWwebServerCallback f) { remote_.store(f); }
  void setMp3ConvertProgress(Mp3ConvertProgressCallback f) { mp3Progress_.store(f); }
  void setParseUtubedlUrl(ParseUtubedlUrlCallback f) { parse_.store(f); }
  void setPerformRemoteUrl(PerformRemoteUrlCallback f) { perform_.store(f); }
  void setSearchResult(SearchResultCallback f) { search_.store(f); }
  void setAssociate(AssociateCallback f) { associate_.store(f); }
  void setAssociateHistory(AssociateHistoryCallback f) { associateHistory_.store(f); }
  void setConvertSubtitleToLyrics(ConvertSubtitleToLyricsCallback f) { lyrics_.store(f); }
  void setConvertVideoToMp3(ConvertVideoToMp3Callback f) { toMp3_.store(f); }
  void setSitesLoginUrlInfo(SitesLoginUrlInfoCallback f) { sitesLogin_.store(f); }
  void setTestNetWorkValid(TestNetWorkValidCallback f) { netValid_.store(f); }

  // Reports, one per slot, in slot order.
  void downloading(int id, int threadIdx, int64_t total, int64_t block, int64_t done, int speed) {
    // The slot is loaded once into f, so the test and the call see the same pointer even if a
    // setter empties the slot in between; reading the slot twice could end in a call through null.
    if (auto f = downloading_.load()) f(id, threadIdx, total, block, done, speed);
  }
  void downloadBegin(int id, int code, int64_t total) {
    if (auto f = downloadBegin_.load()) f(id, code, total);
  }
  // A caller that names no thread reports index -1.
  void downloadDone(int id, int threadIdx = -1) {
    if (auto f = downloadDone_.load()) f(id, threadIdx);
  }
  void downloadOperateState(int id, int state) {
    if (auto f = operateState_.load()) f(id, state);
  }
  void convertProgress(int id, int filetype, int progress) {
    if (auto f = convertProgress_.load()) f(id, filetype, progress);
  }
  void queryDownloadedInfo(int id) {
    // The callback's four unnamed numbers are passed as 0; only the id carries information.
    if (auto f = queryInfo_.load()) f(id, 0, 0, 0, 0);
  }
  void requestFromRemoteWwebServer(int id, int httperror, const std::string& response) {
    // The callback gets no length, so a response with an embedded zero byte appears to end there.
    if (auto f = remote_.load()) f(id, httperror, response.c_str());
  }
  void mp3ConvertProgress(int handle, int progress) {
    if (auto f = mp3Progress_.load()) f(handle, progress);
  }
  void parseUtubedlUrl(int id, int httpcode, const std::string& response) {
    if (auto f = parse_.load()) f(id, httpcode, response.c_str());
  }
  void performRemoteUrl(int id, int httperror, const std::string& response) {
    if (auto f = perform_.load()) f(id, httperror, response.c_str());
  }
  void searchResult(int id, int httpcode, const std::string& response) {
    if (auto f = search_.load()) f(id, httpcode, response.c_str());
  }
  void associate(int id, const std::string& arrayJson) {
    if (auto f = associate_.load()) f(id, arrayJson.c_str());
  }
  void associateHistory(int id, const std::string& arrayJson) {
    if (auto f = associateHistory_.load()) f(id, arrayJson.c_str());
  }
  void convertSubtitleToLyrics(int id, const std::string& lyricFile) {
    if (auto f = lyrics_.load()) f(id, lyricFile.c_str());
  }
  void convertVideoToMp3(int id, const std::string& mp3File) {
    if (auto f = toMp3_.load()) f(id, mp3File.c_str());
  }
  void sitesLoginUrlInfo(const std::string& json) {
    // Neither this callback nor the one for testNetWorkValid gets an id, so its arguments do not
    // tell which request it belongs to.
    if (auto f = sitesLogin_.load()) f(json.c_str());
  }
  void testNetWorkValid(int result) {
    if (auto f = netValid_.load()) f(result);
  }

 private:
  FunCallback() = default;

  // The slots start empty, so a report made before its callback is registered is dropped. The
  // atomic members also make the class non-copyable.
  std::atomic<DownloadingCallback> downloading_{nullptr};
  std::atomic<DownloadBeginCallback> downloadBegin_{nullptr};
  std::atomic<DownloadDoneCallback> downloadDone_{nullptr};
  std::atomic<DownloadOperateStateCallback> operateState_{nullptr};
  std::atomic<ConvertProgressCallback> convertProgress_{nullptr};
  std::atomic<QueryDownloadedInfoCallback> queryInfo_{nullptr};
  std::atomic<RequestFromRemoteWwebServerCallback> remote_{nullptr};
  std::atomic<Mp3ConvertProgressCallback> mp3Progress_{nullptr};
  std::atomic<ParseUtubedlUrlCallback> parse_{nullptr};
  std::atomic<PerformRemoteUrlCallback> perform_{nullptr};
  std::atomic<SearchResultCallback> search_{nullptr};
  std::atomic<AssociateCallback> associate_{nullptr};
  std::atomic<AssociateHistoryCallback> associateHistory_{nullptr};
  std::atomic<ConvertSubtitleToLyricsCallback> lyrics_{nullptr};
  std::atomic<ConvertVideoToMp3Callback> toMp3_{nullptr};
  std::atomic<SitesLoginUrlInfoCallback> sitesLogin_{nullptr};
  std::atomic<TestNetWorkValidCallback> netValid_{nullptr};
};
