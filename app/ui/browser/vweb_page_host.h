#pragma once
// What a browser page asks of the object that keeps the pages (the
// WebBridge): a new page for a window or tab a site opens, and letting a
// popup's page go when its window closes. The page knows only this, not the
// keeper.
class VWebEnginePage;

class VWebPageHost {
 public:
  // A page for a window or tab a site opens; null when no more may open.
  virtual VWebEnginePage* createPopupPage() = 0;
  virtual void removePage(int pageId) = 0;

 protected:
  ~VWebPageHost() = default;
};
