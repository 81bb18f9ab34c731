/*
 * Creates the shared notice object on first use and keeps it until exit.
 */
#include "ui/vlogin_notice.h"

VLoginNotice* VLoginNotice::instance() {
  static VLoginNotice notice;
  return &notice;
}
