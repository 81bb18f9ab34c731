#pragma once
// What LeakSanitizer is told about its own runtime, for every test program.
// A thread that is still starting when the process exits holds the
// attributes the AddressSanitizer runtime read for it (glibc's
// pthread_getattr_np allocates them), which only that thread frees once
// its start is through: a leak of the runtime's, never of ours. Seen on a
// loaded machine with tests whose singletons start workers just before exit.
#define FETCHORA_LSAN_THREAD_START_SUPPRESSION "leak:__sanitizer::GetThreadStackTopAndBottom\n"
