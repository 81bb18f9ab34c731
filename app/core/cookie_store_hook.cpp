// The one piece of the core that needs QtWebEngine (the fetchora_webcookies
// target): the live browser profile's cookie store.
#include <QWebEngineCookieStore>

#include "core/cookies_manage.h"

void CookiesManage::hookCookieStore(QWebEngineCookieStore* store) {
  if (!store) return;
  connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookiesManage::onCookieAdded);
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookiesManage::onCookieRemoved);
  // From now on the browser holds its cookie file; the store is the truth.
  attachBrowserStore([store] { store->deleteAllCookies(); });
  // Every cookie the profile already holds is reported through cookieAdded.
  store->loadAllCookies();
}
