#pragma once
// A page that writes its address and title in a loop (history.pushState and
// document.title, `perTurn` of each per timer turn) once its script calls
// flood(), until stop(); stop() writes a last address and title and answers
// the page's own [location.href, document.title] after them. It starts with
// the title "ready".
#include <string>

namespace testkit {

inline std::string floodingPage(int perTurn) {
  return "<html><head><title>ready</title></head><body><script>"
         "let i = 0, timer = 0;"
         "function flood() {"
         "  timer = setInterval(function () {"
         "    for (let k = 0; k < " + std::to_string(perTurn) + "; ++k) {"
         "      ++i;"
         "      history.pushState(null, '', '/watch?v=' + i);"
         "      document.title = 'title ' + i;"
         "    }"
         "  }, 0);"
         "}"
         "function stop() {"
         "  clearInterval(timer);"
         "  history.replaceState(null, '', '/watch?v=last');"
         "  document.title = '  flood \\n over ';"
         "  return [location.href, document.title];"
         "}"
         "</script></body></html>";
}

}  // namespace testkit
