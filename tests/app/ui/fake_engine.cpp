/*
 * Fills an engine table with functions that do no work but note each request and return a fresh
 * id. The callbacks handed to the setters are kept in one struct, and the answer functions call
 * them with an id that a test took from the recorded calls. The table must therefore be installed,
 * and the callbacks registered through it, before a test answers anything. Calls, ids and
 * callbacks live in function statics, so they last for the whole process and pass from one test to
 * the next unless cleared.
 */
#include "fake_engine.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/engine_api.h"
#include "core/vrelay_util.h"

namespace fakeengine {
namespace {

// A pointer stays null until its setter has been called. An empty early answer means that none is
// waiting.
struct Callbacks {
  SearchResultCallback search = nullptr;
  ParseUtubedlUrlCallback parse = nullptr;
  AssociateCallback associate = nullptr;
  AssociateHistoryCallback history = nullptr;
  QByteArray earlySearchAnswer;
};

// The table holds plain function pointers, so its lambdas cannot capture anything; they reach
// their shared state through this function instead.
Callbacks& callbacks() {
  static Callbacks c;
  return c;
}

// Ids start at 1, so the id 0 of a default FakeCall never belongs to a recorded call.
int nextId() {
  static int id = 0;
  return ++id;
}

// Returns the new id, which the fakes pass on as the engine's own. Null text is stored as empty,
// so a test cannot tell the two apart.
int record(const char* name, const char* text, const char* extra = "", int flags = 0, int quality = 0) {
  FakeCall call;
  call.name = QString::fromLatin1(name);
  call.id = nextId();
  call.text = QString::fromUtf8(text ? text : "");
  call.extra = QString::fromUtf8(extra ? extra : "");
  call.flags = flags;
  call.quality = quality;
  calls().append(call);
  return call.id;
}

// The pointer's own type supplies the signature. R() gives zero, false or null, and is also valid
// when R is void.
template <typename R, typename... A>
void fillQuiet(R (*&pointer)(A...)) {
  pointer = [](A...) -> R { return R(); };
}

}  // namespace

QList<FakeCall>& calls() {
  static QList<FakeCall> list;
  return list;
}

QList<FakeCall> callsOf(const QString& name) {
  QList<FakeCall> found;
  for (const FakeCall& call : calls())
    if (call.name == name) found.append(call);
  return found;
}

// With no such call the result is a default FakeCall, recognisable by its id 0.
FakeCall lastOf(const QString& name) {
  const QList<FakeCall> found = callsOf(name);
  return found.isEmpty() ? FakeCall() : found.last();
}

// The id counter is not reset, so ids from before and after a clear never collide.
void clearCalls() { calls().clear(); }

// Every listed entry gets a quiet function first and the recording ones replace some of them after
// that; the other way round the quiet ones would wipe them out.
void install() {
  EngineApi api;
#define FAKE_QUIET(name) fillQuiet(api.name);
  FETCHORA_ENGINE_CALLS(FAKE_QUIET)
  FETCHORA_ENGINE_SETTERS(FAKE_QUIET)
#undef FAKE_QUIET
  api.setSearchResultCallback = [](SearchResultCallback cb) { callbacks().search = cb; };
  api.setParseUtubedlUrlCallback = [](ParseUtubedlUrlCallback cb) { callbacks().parse = cb; };
  api.setAssociateCallback = [](AssociateCallback cb) { callbacks().associate = cb; };
  api.setAssociateHistoryCallback = [](AssociateHistoryCallback cb) { callbacks().history = cb; };
  api.search = [](const char* link, const char* cookies) {
    const int id = record("search", link, cookies);
    const QByteArray early = callbacks().earlySearchAnswer;
    if (early.isEmpty()) return id;
    // Cleared before the thread starts, so the answer serves one search only, even if the callback
    // searches again.
    callbacks().earlySearchAnswer.clear();
    // The wait below is limited, so the detached thread may outlive this call; it shares the
    // promise and holds its own copy of the answer.
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    std::thread([id, early, answered] {
      callbacks().search(id, 200, early.constData());
      answered->set_value();
    }).detach();
    // The answer has been made (or is waiting for the caller) before we return.
    done.wait_for(std::chrono::milliseconds(200));
    return id;
  };
  api.parseUtubedlUrl = [](const char* link, const char* cookies) { return record("parseUtubedlUrl", link, cookies); };
  api.associate = [](const char* keyword) { return record("associate", keyword); };
  // The id cancelled is the call's text.
  api.cancelDownoad = [](int id) { record("cancelDownoad", QByteArray::number(id).constData()); };
  api.associateHistory = [] { return record("associateHistory", ""); };
  api.saveAssociateHistory = [](const char* keyword) { record("saveAssociateHistory", keyword); };
  api.eraseAssociateHistory = [](const char* keyword) { record("eraseAssociateHistory", keyword); };
  // The save paths become the call's text and the links its extra, the reverse of the parameter
  // order.
  api.downloadFile = [](const char* urls, const char* savePaths, int, int flags, int quality, const char*) {
    return record("downloadFile", savePaths, urls, flags, quality);
  };
  api.checkUpdateYoutbueDl = [](const char* paths) { record("checkUpdateYoutbueDl", paths); };
  // The file type is recorded in the call's flags, as FakeCall has no field for it.
  api.parseUrl = [](int filetype, const char* sourceUrl, int quality, const char*, const char*, const char*,
                    const char*, int, const char*) { return record("parseUrl", sourceUrl, "", filetype, quality); };
  VrelayUtil::useEngineApi(api);
}

// The callback runs at once on the caller's thread, so its direct effects are there when this
// returns.
void answerSearch(int engineId, int code, const QByteArray& text) { callbacks().search(engineId, code, text.constData()); }

void answerNextSearchDuringTheCall(const QByteArray& text) { callbacks().earlySearchAnswer = text; }

void answerParse(int engineId, int code, const QByteArray& text) { callbacks().parse(engineId, code, text.constData()); }

void answerAssociate(int engineId, const QByteArray& json) { callbacks().associate(engineId, json.constData()); }

void answerAssociateHistory(int engineId, const QByteArray& json) { callbacks().history(engineId, json.constData()); }

}  // namespace fakeengine
