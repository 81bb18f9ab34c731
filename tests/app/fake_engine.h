#pragma once
// An in-process stand-in for the engine library, for the few tests that need
// a callback order the real engine cannot be made to produce: every export
// records its call as one line of text, ids count from 1, and the registered
// callbacks are kept so that a test can report whatever it needs.
#include <QString>
#include <QStringList>
#include <functional>

#include "core/engine_api.h"

namespace fakeengine {

struct Callbacks {
  DownloadingCallback downloading = nullptr;
  DownloadBeginCallback begin = nullptr;
  DownloadDoneCallback done = nullptr;
  DownloadOperateStateCallback state = nullptr;
  ParseUtubedlUrlCallback parsed = nullptr;
  RequestFromRemoteWwebServerCallback format = nullptr;
  SearchResultCallback searched = nullptr;
  AssociateCallback associated = nullptr;
  AssociateHistoryCallback history = nullptr;
  PerformRemoteUrlCallback performed = nullptr;
  ConvertProgressCallback convert = nullptr;
  ConvertSubtitleToLyricsCallback lyrics = nullptr;
  ConvertVideoToMp3Callback mp3 = nullptr;
  SitesLoginUrlInfoCallback siteLogins = nullptr;
};

// The table to hand to VrelayUtil::useEngineApi.
EngineApi api();
// What the exports were called with, in order ("name arg|arg|...").
QStringList calls();
// Calls whose line starts with the prefix.
QStringList callsOf(const QString& prefix);
void clearCalls();
Callbacks& callbacks();
// What isLoginCookiesTagMatched answers (false by default).
void setLoginMatcher(std::function<bool(const QString& host, const QString& name)> matcher);
// Like the real engine, pause, resume and cancel report their state on the
// calling thread; off by default.
void setSynchronousStateReports(bool on);

}  // namespace fakeengine
