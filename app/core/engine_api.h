#pragma once
// The table of the engine library's exports that the application uses, one
// function pointer each, resolved by name when the library is loaded. Tests
// may fill it with small in-process stand-ins instead.
#include "core/fetchengine.h"

// The 44 names in resolution order: the calls first, then the 14 callback
// setters in the order their callbacks are registered.
#define FETCHORA_ENGINE_CALLS(X)                                                                   \
  X(downloadFile) X(pauseDownload) X(goonDownload) X(cancelDownoad) X(stopDownload)                \
  X(setHightSpeedDownload) X(terminationAll) X(unzipfile) X(checkUpdateYoutbueDl)                  \
  X(parseUtubedlUrl) X(requestFromRemoteWwebServer) X(setProxyServer) X(search) X(associate)       \
  X(associateHistory) X(saveAssociateHistory) X(eraseAssociateHistory) X(setDownloadTask)          \
  X(parseUrl) X(rsaEncrypt) X(rsaDecrypt) X(performRemoteUrl) X(getMediaDuration)                  \
  X(isSearchlistUrl) X(isSearchMixedUlr) X(isUrlInSupportedSites) X(convertSubtitleToLyrics)       \
  X(convertVideoToMp3) X(isLoginCookiesTagMatched) X(setMediaMetadatas)
#define FETCHORA_ENGINE_SETTERS(X)                                                                 \
  X(setDownloadingCallback) X(setDownloadBeginCallback) X(setDownloadDoneCallback)                 \
  X(setDownloadOperateStateCallback) X(setParseUtubedlUrlCallback)                                 \
  X(setRequestFromRemoteWwebServerCallback) X(setSearchResultCallback) X(setAssociateCallback)     \
  X(setAssociateHistoryCallback) X(setPerformRemoteUrlCallback) X(setConvertProgressCallback)      \
  X(setConvertSubtitleToLyricsCallback) X(setConvertVideoToMp3Callback)                            \
  X(setSitesLoginUrlInfoCallback)

struct EngineApi {
#define FETCHORA_ENGINE_POINTER(name) decltype(&::name) name = nullptr;
  FETCHORA_ENGINE_CALLS(FETCHORA_ENGINE_POINTER)
  FETCHORA_ENGINE_SETTERS(FETCHORA_ENGINE_POINTER)
#undef FETCHORA_ENGINE_POINTER

  // True when every pointer is set.
  bool complete() const {
#define FETCHORA_ENGINE_SET(name) &&name != nullptr
    return true FETCHORA_ENGINE_CALLS(FETCHORA_ENGINE_SET) FETCHORA_ENGINE_SETTERS(FETCHORA_ENGINE_SET);
#undef FETCHORA_ENGINE_SET
  }
};
