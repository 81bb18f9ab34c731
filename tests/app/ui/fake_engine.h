#pragma once
// An in-process stand-in for the engine's exports, for the offscreen UI
// tests: it records the requests the pages make and lets a test answer them
// through the very callbacks the engine binding registered.
#include <QByteArray>
#include <QList>
#include <QString>

struct FakeCall {
  QString name;
  int id = 0;
  QString text;   // link, keyword or save path
  QString extra;  // cookies, or the download's links
  int flags = 0;
  int quality = 0;
};

namespace fakeengine {

// Hands the table to the engine binding; call before VrelayUtil::instance().
void install();
QList<FakeCall>& calls();
// The calls of one kind ("search", "parseUtubedlUrl", "associate", ...).
QList<FakeCall> callsOf(const QString& name);
FakeCall lastOf(const QString& name);
void clearCalls();

void answerSearch(int engineId, int code, const QByteArray& text);
// The next search is answered from another thread while the search call has
// not yet returned, as a fast engine answers a caller that lost its CPU.
void answerNextSearchDuringTheCall(const QByteArray& text);
void answerParse(int engineId, int code, const QByteArray& text);
void answerAssociate(int engineId, const QByteArray& json);
void answerAssociateHistory(int engineId, const QByteArray& json);

}  // namespace fakeengine
