/* Public interface of libfetchengine.so: 59 exported C functions and the 17
 * callback types (declared beside the callback registry, in
 * report/callback_types.h). Text arguments are zero-terminated 8-bit strings
 * owned by the caller for the duration of the call (UTF-8 on this platform). */
#ifndef FETCHENGINE_H
#define FETCHENGINE_H

#include <stdbool.h>
#include <stdint.h>

#include "report/callback_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FETCHENGINE_API __attribute__((visibility("default")))

/* The 59 exports. */

/* Callback setters: a null pointer empties the slot. */
FETCHENGINE_API void setDownloadingCallback(DownloadingCallback callback);
FETCHENGINE_API void setDownloadBeginCallback(DownloadBeginCallback callback);
FETCHENGINE_API void setDownloadDoneCallback(DownloadDoneCallback callback);
FETCHENGINE_API void setDownloadOperateStateCallback(DownloadOperateStateCallback callback);
FETCHENGINE_API void setConvertProgressCallback(ConvertProgressCallback callback);
FETCHENGINE_API void setQueryDownloadedInfoCallback(QueryDownloadedInfoCallback callback);
FETCHENGINE_API void setRequestFromRemoteWwebServerCallback(
    RequestFromRemoteWwebServerCallback callback);
FETCHENGINE_API void setMp3ConvertProgressCallback(Mp3ConvertProgressCallback callback);
FETCHENGINE_API void setParseUtubedlUrlCallback(ParseUtubedlUrlCallback callback);
FETCHENGINE_API void setPerformRemoteUrlCallback(PerformRemoteUrlCallback callback);
FETCHENGINE_API void setSearchResultCallback(SearchResultCallback callback);
FETCHENGINE_API void setAssociateCallback(AssociateCallback callback);
FETCHENGINE_API void setAssociateHistoryCallback(AssociateHistoryCallback callback);
FETCHENGINE_API void setConvertSubtitleToLyricsCallback(ConvertSubtitleToLyricsCallback callback);
FETCHENGINE_API void setConvertVideoToMp3Callback(ConvertVideoToMp3Callback callback);
FETCHENGINE_API void setSitesLoginUrlInfoCallback(SitesLoginUrlInfoCallback callback);
FETCHENGINE_API void setTestNetWorkValidCallback(TestNetWorkValidCallback callback);

/* Download control. urls and savePaths are ';'-separated lists, one save
 * path per link. For a plain file (flags 0) a quality above 0 caps the file
 * at that many KiB: a larger answer ends the transfer, reported as a failed
 * begin with code 23 (a write failure), and leaves no file it created. */
FETCHENGINE_API int downloadFile(const char* urls, const char* savePaths, int highSpeed, int flags,
                                 int quality, const char* extra);
FETCHENGINE_API void pauseDownload(int id);
FETCHENGINE_API void goonDownload(int id);
FETCHENGINE_API void cancelDownoad(int id);
FETCHENGINE_API void stopDownload(int id);
FETCHENGINE_API void setHightSpeedDownload(int id, int on);
FETCHENGINE_API void setDownloadTask(int n);
FETCHENGINE_API void setProxyServer(const char* proxy, const char* proxyUserPwd);
FETCHENGINE_API void terminationAll(void);

/* File operations. */
FETCHENGINE_API int queryFileDownloadedInformation(const char* path);
FETCHENGINE_API void renamefile(const char* from, const char* to);
FETCHENGINE_API void deletefile(const char* path);
FETCHENGINE_API void movefile(const char* file, const char* toDir);
FETCHENGINE_API void movedir(const char* from, const char* to);
FETCHENGINE_API int getfilesize(const char* path);
/* Unpacks beside the archive; entries that would leave that folder fail it. */
FETCHENGINE_API void unzipfile(const char* zipPath);

/* Script-backed requests and queries. checkUpdateYoutbueDl(work root, a
 * double quote, the application folder with "/") comes first: its updater
 * brings the site scripts up to date from the update source before any
 * script job runs (searches and format requests wait for it). Answers come
 * on the engine's script threads. A script call that runs past its time
 * limit is answered as timed out (a cancelled one not at all), and the next
 * request of its kind runs on a new thread while the stuck one is left to
 * end by itself; at most two such threads are left per kind of request, and
 * terminationAll does not wait for them. The import of the scripts counts
 * as part of the first call that needs them: it runs under that call's
 * limit, and requests arriving while it is stuck are answered as timed out
 * at their own limits. What the scripts print goes to the engine's debug
 * log, bounded per call, never to the program's stdout or stderr.
 *
 * The embedded Python interpreter is started once per process and never
 * finalised (CPython cannot be initialised cleanly again after
 * Py_Finalize). After terminationAll, a host that unloads this library and
 * loads it again in the same process gets the same interpreter back: the
 * new load takes it over, the scripts already imported stay loaded, and
 * script requests are answered again. Threads of the first load still
 * stuck in a script call must have ended before the library is unloaded. */
FETCHENGINE_API void checkUpdateYoutbueDl(const char* paths);
FETCHENGINE_API int parseUtubedlUrl(const char* url, const char* cookies);
FETCHENGINE_API int search(const char* keyword, const char* cookies);
FETCHENGINE_API int parseUrl(int filetype, const char* sourceUrl, int quality,
                             const char* subtitleFormat, const char* subtitleLan,
                             const char* savelocation, const char* cookies, int usehightquality,
                             const char* param);
FETCHENGINE_API int requestFromRemoteWwebServer(const char* request, const char* cookies);
FETCHENGINE_API int performRemoteUrl(const char* url, const char* data, int mode);
FETCHENGINE_API void testNetworkValid(void);
FETCHENGINE_API bool isSearchlistUrl(const char* url);
FETCHENGINE_API bool isSearchMixedUlr(const char* url);
FETCHENGINE_API bool isUrlInSupportedSites(const char* url);
FETCHENGINE_API bool isLoginCookiesTagMatched(const char* url, const char* cookieName);

/* Suggestions. Jobs run one at a time on the engine's suggestion thread,
 * which makes the AssociateCallback and AssociateHistoryCallback calls; a
 * suggestion request superseded by a newer one is never answered. */
FETCHENGINE_API int associate(const char* keyword);
FETCHENGINE_API int associateHistory(void);
FETCHENGINE_API void saveAssociateHistory(const char* keyword);
FETCHENGINE_API void eraseAssociateHistory(const char* keyword);

/* Media. */
FETCHENGINE_API int convertSubtitleToLyrics(const char* subtitlePath);
FETCHENGINE_API int convertVideoToMp3(int id, const char* path, int quality);
FETCHENGINE_API int combineVideo(const char* video, const char* audio);
FETCHENGINE_API int getMediaDuration(const char* path);
FETCHENGINE_API bool setMediaMetadatas(const char* path, const char* json);
FETCHENGINE_API void testVideoMerges(const char* folder);
FETCHENGINE_API int beginLameMp3Coder(int handle, const char* path, int sampleRate, int channels,
                                      int reserved, int sizeHint);
FETCHENGINE_API int encodeMp3FromPcmdata(int handle, const void* pcm, int length, int position);
FETCHENGINE_API void closeLameMp3Coder(int handle);

/* RSA helpers (PKCS #1 v1.5 with the build's key pair). out receives a
 * zero-terminated result, empty on failure; it needs room for the key size
 * plus one byte (129 bytes for a 1024-bit key). */
FETCHENGINE_API void rsaEncrypt(const char* text, char* out);
FETCHENGINE_API void rsaDecrypt(const char* data, char* out);

#ifdef __cplusplus
}
#endif

#endif /* FETCHENGINE_H */
