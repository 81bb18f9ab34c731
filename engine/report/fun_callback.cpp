#include "report/fun_callback.h"

std::shared_ptr<FunCallback> FunCallback::instance() {
  // Created once on first use and never destroyed: engine threads may still
  // report while the process runs its static destructors. The holder stays
  // reachable from this static pointer, so leak checkers do not flag it.
  static auto* const holder = new std::shared_ptr<FunCallback>(new FunCallback);
  return *holder;
}
