/* Leak checking in processes that run the embedded interpreter, our test
 * programs and the C host alike. The engine never finalises CPython (a
 * script worker may still be inside it at exit), so what CPython holds at
 * exit, and what the libraries it loads (OpenSSL for its ssl module)
 * allocated on its behalf, is still allocated. Only allocations with
 * libpython on their stack are ignored; full malloc stacks are needed to
 * see it through libraries built without frame pointers. Plain C, so that
 * the C host links it too. Without a sanitizer these hooks are never
 * called. */

#include "support/sanitizer_thread_start.h"

__attribute__((used)) const char* __lsan_default_suppressions(void) {
  return "leak:libpython3.11.so\n" FETCHORA_LSAN_THREAD_START_SUPPRESSION;
}

__attribute__((used)) const char* __asan_default_options(void) {
  return "fast_unwind_on_malloc=0";
}
