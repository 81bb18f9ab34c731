#include <gtest/gtest.h>

#include <clocale>

#include "support/sanitizer_thread_start.h"

#if defined(__SANITIZE_ADDRESS__)
// Weak: a test program with suppressions of its own (the script tests')
// gives its list instead, which carries this one too.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return FETCHORA_LSAN_THREAD_START_SUPPRESSION;
}
#endif

int main(int argc, char** argv) {
  // Tests run in the C locale, as CI does: nothing may depend on the
  // environment's locale.
  std::setlocale(LC_ALL, "C");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
