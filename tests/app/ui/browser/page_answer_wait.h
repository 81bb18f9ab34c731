#pragma once
// How long a browser page takes to answer a script while it is kept busy:
// asks it for the value of an expression twice a second, one question at a
// time, and keeps the longest wait. An answer may come after this is gone:
// it holds only shared state.
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEnginePage>
#include <memory>

namespace apptest {

class PageAnswerWait {
 public:
  PageAnswerWait(QWebEnginePage* page, const QString& expression) {
    ask_.setInterval(500);
    QObject::connect(&ask_, &QTimer::timeout, [page, expression, state = state_] {
      if (state->waiting) return;
      state->waiting = true;
      state->asked.start();
      page->runJavaScript(expression, [state](const QVariant&) {
        state->longestMs = qMax(state->longestMs, state->asked.elapsed());
        state->waiting = false;
        ++state->answers;
      });
    });
  }
  void start() { ask_.start(); }
  void stop() { ask_.stop(); }
  // The longest wait so far, a question still unanswered included.
  qint64 longestMs() const {
    return state_->waiting ? qMax(state_->longestMs, state_->asked.elapsed()) : state_->longestMs;
  }
  int answers() const { return state_->answers; }

 private:
  struct State {
    QElapsedTimer asked;
    bool waiting = false;
    qint64 longestMs = 0;
    int answers = 0;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  QTimer ask_;
};

}  // namespace apptest
