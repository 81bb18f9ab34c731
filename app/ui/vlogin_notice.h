#pragma once
// Tells the rows and lists that wait for a site login that the login window
// was closed without a login, so they offer Retry instead of waiting forever.
#include <QObject>

class VLoginNotice : public QObject {
  Q_OBJECT

 public:
  static VLoginNotice* instance();

 signals:
  void sLoginAbandoned();

 private:
  VLoginNotice() = default;
};
