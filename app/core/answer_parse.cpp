#include "core/answer_parse.h"

#include <QJsonParseError>

AnswerParse::AnswerParse(QObject* parent) : QObject(parent) { worker_.setMaxThreadCount(1); }

AnswerParse::~AnswerParse() { worker_.waitForDone(); }

AnswerParse::Parsed AnswerParse::parseNow(const QString& text) {
  QJsonParseError error{};
  Parsed parsed;
  parsed.document = QJsonDocument::fromJson(text.toUtf8(), &error);
  parsed.readable = error.error == QJsonParseError::NoError;
  return parsed;
}

void AnswerParse::parse(const QString& text, Done done) {
  if (text.size() <= kInlineChars) {
    done(parseNow(text));
    return;
  }
  worker_.start([this, text, done = std::move(done)] {
    const Parsed parsed = parseNow(text);
    // The destructor waits for this job, so the object is alive here; a
    // result posted just before it goes is dropped with its events.
    QMetaObject::invokeMethod(this, [done, parsed] { done(parsed); }, Qt::QueuedConnection);
  });
}
