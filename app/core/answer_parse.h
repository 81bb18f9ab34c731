#pragma once
// The JSON of a site scripts' answer, read for the page that waits for it.
// A small answer is read at once; a large one (up to the binding's bound of
// some MiB) on a worker of its own, so that the window never stalls on it.
// The result is handed back on the thread that owns this object.
#include <QJsonDocument>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>

class AnswerParse : public QObject {
  Q_OBJECT

 public:
  struct Parsed {
    QJsonDocument document;
    bool readable = false;  // false: the text was no JSON
  };
  using Done = std::function<void(const Parsed&)>;

  // Answers up to this many characters are read on the calling thread.
  static constexpr int kInlineChars = 256 * 1024;

  explicit AnswerParse(QObject* parent = nullptr);
  // Waits for a read under way; its result is dropped.
  ~AnswerParse() override;

  // `done` runs before this returns for a small text, else later, from
  // this object's event loop (never once this object is gone).
  void parse(const QString& text, Done done);
  static Parsed parseNow(const QString& text);

 private:
  QThreadPool worker_;
};
