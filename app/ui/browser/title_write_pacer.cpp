#include "ui/browser/title_write_pacer.h"

namespace {

// The getter gives back what was written, with white space stripped and
// collapsed as the browser's own getter does for an HTML document; other
// documents and frames keep the browser's own title property. Every outside
// function is taken before the page's scripts run, so a page that replaces
// them does not change the pacing.
const char kScript[] = R"js((function () {
  'use strict';
  const own = Object.getOwnPropertyDescriptor(Document.prototype, 'title');
  const top = document;
  if (!own || !own.get || !own.set || !(top instanceof HTMLDocument)) return;
  const now = performance.now.bind(performance);
  const later = setTimeout.bind(window);
  const replace = Function.prototype.call.bind(String.prototype.replace);
  const interval = %1;
  let pending = null;
  let last = -Infinity;
  let waiting = false;
  const write = function (text) {
    last = now();
    own.set.call(top, text);
  };
  const flush = function () {
    waiting = false;
    const text = pending;
    pending = null;
    write(text);
  };
  Object.defineProperty(Document.prototype, 'title', {
    configurable: own.configurable,
    enumerable: own.enumerable,
    get: function () {
      if (this !== top || pending === null) return own.get.call(this);
      return replace(replace(pending, /[\t\n\f\r ]+/g, ' '), /^ | $/g, '');
    },
    set: function (value) {
      if (this !== top) return own.set.call(this, value);
      const text = '' + value;
      if (!waiting && now() - last >= interval) {
        write(text);
        return;
      }
      pending = text;
      if (waiting) return;
      waiting = true;
      later(flush, Math.max(0, interval - (now() - last)));
    }
  });
})();)js";

}  // namespace

QWebEngineScript TitleWritePacer::script() {
  QWebEngineScript script;
  script.setName(QStringLiteral("fetchora-title-pacer"));
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QString::fromLatin1(kScript).arg(kIntervalMs));
  return script;
}
