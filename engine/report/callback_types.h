/* The 17 callback types of the engine's public interface, in the registry's
 * slot order. They live beside the registry so that the subsystems that
 * report through it need nothing from the layer that exports them; the
 * public header fetchengine.h includes this file, and both stay plain C. */
#ifndef FETCHENGINE_CALLBACK_TYPES_H
#define FETCHENGINE_CALLBACK_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*DownloadingCallback)(int callbackId, int threadIdx, int64_t totoalSize,
                                    int64_t threadBlocksize, int64_t downloadedSize,
                                    int downloadSpeed);
typedef void (*DownloadBeginCallback)(int callbackId, int code, int64_t totoalSize);
typedef void (*DownloadDoneCallback)(int callbackId, int threadIdx);
typedef void (*DownloadOperateStateCallback)(int callbackId, int operatecode);
typedef void (*ConvertProgressCallback)(int callbackId, int filetype, int progress);
typedef void (*QueryDownloadedInfoCallback)(int callbackId, int, int, int, int);
typedef void (*RequestFromRemoteWwebServerCallback)(int callbackId, int httperror,
                                                    const char* response);
typedef void (*Mp3ConvertProgressCallback)(int handle, int progress);
typedef void (*ParseUtubedlUrlCallback)(int callbackId, int httpcode, const char* response);
typedef void (*PerformRemoteUrlCallback)(int callbackId, int httperror, const char* response);
typedef void (*SearchResultCallback)(int callbackId, int httpcode, const char* response);
typedef void (*AssociateCallback)(int callbackId, const char* arrayJson);
typedef void (*AssociateHistoryCallback)(int callbackId, const char* historyArrayJson);
typedef void (*ConvertSubtitleToLyricsCallback)(int callbackId, const char* resultLyricFile);
typedef void (*ConvertVideoToMp3Callback)(int callbackId, const char* resultMp3File);
typedef void (*SitesLoginUrlInfoCallback)(const char* json);
typedef void (*TestNetWorkValidCallback)(int result);

#ifdef __cplusplus
}
#endif

#endif /* FETCHENGINE_CALLBACK_TYPES_H */
