// The library's exported C functions. Each one copies its texts, obtains the
// object that owns the work, forwards and returns; no exception crosses the
// boundary. Exports whose owner is not built yet hand out their id (or their
// fixed result) and do nothing else.
#include <climits>
#include <exception>
#include <string>

#include "core/fetchengine.h"
#include "core/media_duration.h"
#include "core/rsa_cipher.h"
#include "core/rsa_key_pair.h"
#include "core/work_implement.h"
#include "download/download_manage.h"
#include "helper/shut_down_deadline.h"
#include "media/lame_obj_manage.h"
#include "media/media_manage.h"
#include "media/muxing_metadata.h"
#include "report/fun_callback.h"
#include "scripts/associate_manage.h"
#include "scripts/run_python_manage.h"
#include "scripts/unzip_to_folder.h"

namespace {

// Texts are owned by the caller for the call; a null pointer reads as "".
std::string copyText(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// Called from the handlers of guarded, which is noexcept: an exception escaping from the logging
// there would end the process through std::terminate, so it is dropped.
void logFailure(const char* exportName, const char* what) {
  try {
    WorkImplement::debugLog(exportName, " failed: ", what);
  } catch (...) {
  }
}

// Runs an export's body; an exception ends it with the fallback result.
template <class Result, class Body>
Result guarded(const char* exportName, Result fallback, Body body) noexcept {
  // Result is deduced from fallback alone, so passing 0 makes the export's type int and false
  // makes it bool, and the body's value is converted to that type.
  try {
    return body();
  } catch (const std::exception& e) {
    logFailure(exportName, e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no what() to read, so the log gets a fixed
    // text.
    logFailure(exportName, "unknown exception");
  }
  // Reached only after one of the handlers has run; a body that finishes has already returned its
  // own value.
  return fallback;
}

// Form for exports without a result. The argument count picks it: two arguments land here, three
// in the overload above.
template <class Body>
void guarded(const char* exportName, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    logFailure(exportName, e.what());
  } catch (...) {
    logFailure(exportName, "unknown exception");
  }
}

// Exports that use a manager, or a static function of WorkImplement, call this first and drop the
// result, so that the engine instance has been obtained before the work. In a chained call the
// returned pointer lives to the end of the full expression and keeps the object alive until the
// forwarded call is back.
std::shared_ptr<WorkImplement> engine() { return WorkImplement::instance(); }

// Callback setters touch only the registry; they do not start the engine.
template <class Callback>
void setSlot(const char* exportName, void (FunCallback::*setter)(Callback), Callback callback) {
  // A shared pointer has no ->* operator, hence get(); the temporary it comes from lives until the
  // setter has returned. Callback is deduced from the setter and from the argument, so pairing a
  // setter with the wrong callback type does not compile.
  guarded(exportName, [&] { (FunCallback::instance().get()->*setter)(callback); });
}

}  // namespace

extern "C" {

// ---- callback setters ----

void setDownloadingCallback(DownloadingCallback callback) {
  // __func__ has to be taken here, in the export itself: inside setSlot or its lambda it would
  // name that function, and the log would not tell which export failed.
  setSlot(__func__, &FunCallback::setDownloading, callback);
}
void setDownloadBeginCallback(DownloadBeginCallback callback) {
  setSlot(__func__, &FunCallback::setDownloadBegin, callback);
}
void setDownloadDoneCallback(DownloadDoneCallback callback) {
  setSlot(__func__, &FunCallback::setDownloadDone, callback);
}
void setDownloadOperateStateCallback(DownloadOperateStateCallback callback) {
  setSlot(__func__, &FunCallback::setDownloadOperateState, callback);
}
void setConvertProgressCallback(ConvertProgressCallback callback) {
  setSlot(__func__, &FunCallback::setConvertProgress, callback);
}
void setQueryDownloadedInfoCallback(QueryDownloadedInfoCallback callback) {
  setSlot(__func__, &FunCallback::setQueryDownloadedInfo, callback);
}
void setRequestFromRemoteWwebServerCallback(RequestFromRemoteWwebServerCallback callback) {
  setSlot(__func__, &FunCallback::setRequestFromRemoteWwebServer, callback);
}
void setMp3ConvertProgressCallback(Mp3ConvertProgressCallback callback) {
  setSlot(__func__, &FunCallback::setMp3ConvertProgress, callback);
}
void setParseUtubedlUrlCallback(ParseUtubedlUrlCallback callback) {
  setSlot(__func__, &FunCallback::setParseUtubedlUrl, callback);
}
void setPerformRemoteUrlCallback(PerformRemoteUrlCallback callback) {
  setSlot(__func__, &FunCallback::setPerformRemoteUrl, callback);
}
void setSearchResultCallback(SearchResultCallback callback) {
  setSlot(__func__, &FunCallback::setSearchResult, callback);
}
void setAssociateCallback(AssociateCallback callback) {
  setSlot(__func__, &FunCallback::setAssociate, callback);
}
void setAssociateHistoryCallback(AssociateHistoryCallback callback) {
  setSlot(__func__, &FunCallback::setAssociateHistory, callback);
}
void setConvertSubtitleToLyricsCallback(ConvertSubtitleToLyricsCallback callback) {
  setSlot(__func__, &FunCallback::setConvertSubtitleToLyrics, callback);
}
void setConvertVideoToMp3Callback(ConvertVideoToMp3Callback callback) {
  setSlot(__func__, &FunCallback::setConvertVideoToMp3, callback);
}
void setSitesLoginUrlInfoCallback(SitesLoginUrlInfoCallback callback) {
  setSlot(__func__, &FunCallback::setSitesLoginUrlInfo, callback);
}
void setTestNetWorkValidCallback(TestNetWorkValidCallback callback) {
  setSlot(__func__, &FunCallback::setTestNetWorkValid, callback);
}

// ---- download control ----

int downloadFile(const char* urls, const char* savePaths, int highSpeed, int flags, int quality,
                 const char* extra) {
  // The body may capture the parameters by reference because guarded runs it before the export
  // returns. An exception gives 0 in place of the engine's value.
  return guarded(__func__, 0, [&] {
    return engine()->downloadFile(copyText(urls), copyText(savePaths),
                                  WorkImplement::lowByteFlag(highSpeed), flags, quality,
                                  copyText(extra));
  });
}

// Pausing, resuming and stopping go straight to the download manager with the caller's id; the
// engine is only obtained first.
void pauseDownload(int id) {
  guarded(__func__, [&] {
    engine();
    DownloadManage::instance()->pauseDownload(id);
  });
}

void goonDownload(int id) {
  guarded(__func__, [&] {
    engine();
    DownloadManage::instance()->goonDownload(id);
  });
}

// Unlike pausing and stopping, cancelling goes through the engine object and not directly to the
// download manager.
void cancelDownoad(int id) {
  guarded(__func__, [&] { engine()->cancelDownoad(id); });
}

void stopDownload(int id) {
  guarded(__func__, [&] {
    engine();
    DownloadManage::instance()->stopDownload(id);
  });
}

// The switch passes through the same lowByteFlag as highSpeed in downloadFile, so an int means the
// same in both exports.
void setHightSpeedDownload(int id, int on) {
  guarded(__func__, [&] {
    engine();
    DownloadManage::instance()->setHightSpeedDownload(id, WorkImplement::lowByteFlag(on));
  });
}

void setDownloadTask(int n) {
  guarded(__func__, [&] {
    engine();
    DownloadManage::instance()->setDownloadTask(n);
  });
}

void setProxyServer(const char* proxy, const char* proxyUserPwd) {
  guarded(__func__, [&] { engine()->setProxyServer(copyText(proxy), copyText(proxyUserPwd)); });
}

// Shuts down in a fixed order: the engine is told to stop running, then downloads, media work and
// finally the engine itself are ended. All steps share one guarded body, so an exception in one
// skips those after it.
void terminationAll(void) {
  guarded(__func__, [&] {
    // One bound for the whole of it: each step waits only for what is left.
    const auto deadline = common::helper::shutDownDeadline();
    // Held in a variable so that the object told to stop is the same one that is terminated last,
    // and stays alive in between.
    auto work = engine();
    work->stopRunning();
    // The same deadline goes to all three waiting steps; giving each its own would add their
    // limits together.
    DownloadManage::instance()->terminationAll(deadline);
    MediaManage::instance()->stop(deadline);
    work->terminationAll(deadline);
  });
}

// ---- file operations ----

int queryFileDownloadedInformation(const char* path) {
  return guarded(__func__, 0, [&] { return engine()->queryFileDownloadedInformation(copyText(path)); });
}

void renamefile(const char* from, const char* to) {
  guarded(__func__, [&] {
    engine();
    WorkImplement::renameFile(copyText(from), copyText(to));
  });
}

void deletefile(const char* path) {
  guarded(__func__, [&] {
    engine();
    WorkImplement::deleteFile(copyText(path));
  });
}

void movefile(const char* file, const char* toDir) {
  guarded(__func__, [&] {
    engine();
    WorkImplement::moveFile(copyText(file), copyText(toDir));
  });
}

void movedir(const char* from, const char* to) {
  guarded(__func__, [&] {
    engine();
    WorkImplement::moveDir(copyText(from), copyText(to));
  });
}

int getfilesize(const char* path) {
  return guarded(__func__, 0, [&] {
    engine();
    // Sizes are 64-bit inside the engine; only this export narrows.
    const int64_t size = WorkImplement::getFileSize(copyText(path));
    // A file of 3 GiB, 3221225472 bytes, is reported as 2147483647; a plain cast would turn it
    // into -1073741824.
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
  });
}

void unzipfile(const char* zipPath) {
  guarded(__func__, [&] {
    engine();
    // Unpacked beside the archive: its path up to and including the last "/".
    const std::string path = copyText(zipPath);
    // For "/data/a/b.zip" the last slash is at index 7, and the first 8 characters give the target
    // "/data/a/". A null path reads as empty, has no slash and ends below without unpacking.
    const std::size_t slash = path.rfind('/');
    // A bare name has no folder of its own; the working folder is no target.
    if (slash == std::string::npos) return;
    // Keeping the slash matters for an archive in the root: "/b.zip" gives "/" and not an empty
    // target.
    unzipToFolder(path, path.substr(0, slash + 1));
  });
}

// ---- script-backed requests and queries ----

void checkUpdateYoutbueDl(const char* paths) {
  // Returns before the outcome is known to the caller; the site list arrives through the callback
  // set with setSitesLoginUrlInfoCallback, which should therefore be set before this call.
  guarded(__func__, [&] { engine()->checkUpdateYoutbueDl(copyText(paths)); });
}

// The result is the id that the parse callback later receives, which is how a caller matches
// answer to request. Answers come on a script thread, so the callback can run before the caller
// has stored the id.
int parseUtubedlUrl(const char* url, const char* cookies) {
  return guarded(__func__, 0, [&] { return engine()->parseUtubedlUrl(copyText(url), copyText(cookies)); });
}

int search(const char* keyword, const char* cookies) {
  return guarded(__func__, 0, [&] { return engine()->search(copyText(keyword), copyText(cookies)); });
}

int parseUrl(int filetype, const char* sourceUrl, int quality, const char* subtitleFormat,
             const char* subtitleLan, const char* savelocation, const char* cookies,
             int usehightquality, const char* param) {
  // Only usehightquality is reduced to a flag; filetype and quality are forwarded as given.
  return guarded(__func__, 0, [&] {
    return engine()->parseUrl(filetype, copyText(sourceUrl), quality, copyText(subtitleFormat),
                              copyText(subtitleLan), copyText(savelocation), copyText(cookies),
                              WorkImplement::lowByteFlag(usehightquality), copyText(param));
  });
}

int requestFromRemoteWwebServer(const char* request, const char* cookies) {
  return guarded(__func__, 0, [&] {
    return engine()->requestFromRemoteWwebServer(copyText(request), copyText(cookies));
  });
}

int performRemoteUrl(const char* url, const char* data, int mode) {
  return guarded(__func__, 0,
                 [&] { return engine()->performRemoteUrl(copyText(url), copyText(data), mode); });
}

void testNetworkValid(void) {
  guarded(__func__, [&] { engine()->testNetworkValid(); });
}

// The URL tests answer false until the scripts' site lists have been read.
bool isSearchlistUrl(const char* url) {
  // Asks the script manager directly, without obtaining the engine first. False can mean no match,
  // lists not read yet, or an exception, and the caller cannot tell these apart.
  return guarded(__func__, false,
                 [&] { return RunPythonManage::instance()->isSearchlistUrl(copyText(url)); });
}

bool isSearchMixedUlr(const char* url) {
  return guarded(__func__, false,
                 [&] { return RunPythonManage::instance()->isSearchMixedUlr(copyText(url)); });
}

bool isUrlInSupportedSites(const char* url) {
  return guarded(__func__, false,
                 [&] { return RunPythonManage::instance()->isUrlInSupportedSites(copyText(url)); });
}

bool isLoginCookiesTagMatched(const char* url, const char* cookieName) {
  return guarded(__func__, false, [&] {
    return RunPythonManage::instance()->isLoginCookiesTagMatched(copyText(url),
                                                                 copyText(cookieName));
  });
}

// ---- suggestions ----

int associate(const char* keyword) {
  // The id is drawn before the job is handed over, since the job carries it. The other exports
  // here that call nextId draw from the same source.
  return guarded(__func__, 0, [&] {
    const int id = engine()->nextId();
    // The copy turns a null keyword into "", so the manager gets a valid pointer; the temporary
    // string lasts only until this call returns.
    AssociateManage::instance()->associate(id, copyText(keyword).c_str());
    return id;
  });
}

int associateHistory(void) {
  return guarded(__func__, 0, [&] {
    const int id = engine()->nextId();
    AssociateManage::instance()->associateHistory(id);
    return id;
  });
}

// Saving and erasing history take no id and return nothing, so a caller gets no sign of a failure
// except in the log.
void saveAssociateHistory(const char* keyword) {
  guarded(__func__, [&] {
    engine();
    AssociateManage::instance()->saveAssociateHistory(copyText(keyword).c_str());
  });
}

void eraseAssociateHistory(const char* keyword) {
  guarded(__func__, [&] {
    engine();
    AssociateManage::instance()->eraseAssociateHistory(copyText(keyword).c_str());
  });
}

// ---- media ----

int convertSubtitleToLyrics(const char* subtitlePath) {
  return guarded(__func__, 0, [&] {
    const int id = engine()->nextId();
    MediaManage::instance()->convertSubtitleToLyrics(id, copyText(subtitlePath).c_str());
    return id;
  });
}

int convertVideoToMp3(int id, const char* path, int quality) {
  return guarded(__func__, 0, [&] {
    auto work = engine();
    // A positive id from the caller is kept, while 0 or a negative one is replaced: 7 stays 7, 0
    // becomes the engine's next id. The id used is returned so that the caller learns it in both
    // cases.
    const int used = id > 0 ? id : work->nextId();
    MediaManage::instance()->convertVideoToMp3(used, copyText(path).c_str(), quality);
    return used;
  });
}

// Returns the manager's own result, not an id, and 10000 when the body throws.
int combineVideo(const char* video, const char* audio) {
  return guarded(__func__, 10000, [&] {
    return MediaManage::instance()->combineVideo(copyText(video).c_str(), copyText(audio).c_str());
  });
}

int getMediaDuration(const char* path) {
  // 0 stands for an exception, for an unreadable file or unknown duration, and also for media
  // shorter than one second.
  return guarded(__func__, 0, [&] {
    engine();
    return readMediaDurationSeconds(copyText(path));
  });
}

bool setMediaMetadatas(const char* path, const char* json) {
  return guarded(__func__, false, [&] {
    const std::string metadata = copyText(json);
    // Null and empty json both end here, before the media file is touched.
    if (metadata.empty()) return false;
    MediaManage::instance();
    // The job is local to this call, and what process returns becomes the export's result.
    MuxingMetadata job(copyText(path), metadata);
    return job.process();
  });
}

void testVideoMerges(const char* folder) {
  guarded(__func__, [&] { engine()->testVideoMerges(copyText(folder)); });
}

int beginLameMp3Coder(int handle, const char* path, int sampleRate, int channels, int reserved,
                      int sizeHint) {
  // An exception returns the caller's own handle, not a fixed value as in the other exports.
  return guarded(__func__, handle, [&] {
    engine();
    return LameObjManage::instance()->beginLameMp3Coder(handle, copyText(path).c_str(), sampleRate,
                                                         channels, reserved, sizeHint);
  });
}

int encodeMp3FromPcmdata(int handle, const void* pcm, int length, int position) {
  // The samples are passed on without a copy, unlike text arguments, so the buffer must stay valid
  // for the whole call. An exception gives -1.
  return guarded(__func__, -1, [&] {
    engine();
    return LameObjManage::instance()->encodeMp3FromPcmdata(handle, pcm, length, position);
  });
}

void closeLameMp3Coder(int handle) {
  guarded(__func__, [&] {
    engine();
    LameObjManage::instance()->closeLameMp3Coder(handle);
  });
}

// ---- RSA helpers ----

void rsaEncrypt(const char* text, char* out) {
  guarded(__func__, [&] {
    engine();
    // The text goes in as it is because encrypt reads null as empty, and it returns at once when
    // out is null. It retries until the ciphertext holds no zero byte, so the result can be handed
    // to rsaDecrypt as a zero-terminated text.
    RsaCipher::encrypt(text, out, buildsettings::rsaPublicKeyPem());
  });
}

void rsaDecrypt(const char* data, char* out) {
  guarded(__func__, [&] {
    engine();
    // The input is read up to its first zero byte, and the decrypted text is likewise cut at its
    // first zero.
    RsaCipher::decrypt(data, out, buildsettings::rsaPrivateKeyPem());
  });
}

}  // extern "C"
