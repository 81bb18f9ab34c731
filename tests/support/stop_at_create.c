/* Preloaded into a test driver, stops it for good right after its first
 * call that makes a file in a chosen folder, so that a test can kill it
 * exactly there (between making a file and writing it, say):
 *   LD_PRELOAD=<this library>
 *   FETCHORA_STOP_FOLDER=<folder>   the folder, as the driver names it
 *   FETCHORA_STOP_MARK=<file>       made once the driver has stopped there
 * "Makes a file": open or openat with O_CREAT, or with O_TMPFILE naming the
 * folder itself, or mkostemp. The driver is stopped with SIGSTOP, which only SIGKILL or
 * SIGCONT ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*mkostemp_fn)(char*, int);

static atomic_int stopped;

static int makes_file(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* The length of path without the '/'s that end it. */
static size_t trimmed_length(const char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') --n;
  return n;
}

static int same_folder(const char* a, size_t a_length, const char* b) {
  return a_length == trimmed_length(b) && strncmp(a, b, a_length) == 0;
}

/* Whether the file path (relative to dirfd) that the call made lies in the
 * chosen folder, or is that folder (O_TMPFILE). */
static int in_stop_folder(int dirfd, const char* path, int flags) {
  const char* folder = getenv("FETCHORA_STOP_FOLDER");
  if (folder == NULL || path == NULL) return 0;
  char full[PATH_MAX];
  if (path[0] != '/' && dirfd != AT_FDCWD) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, full, sizeof full - 1);
    if (n <= 0) return 0;
    full[n] = '\0';
    if (snprintf(full + n, sizeof full - (size_t)n, "/%s", path) >= (int)(sizeof full - (size_t)n)) {
      return 0;
    }
    path = full;
  }
  if ((flags & O_TMPFILE) == O_TMPFILE) return same_folder(path, trimmed_length(path), folder);
  const char* slash = strrchr(path, '/');
  return slash != NULL && same_folder(path, slash == path ? 1 : (size_t)(slash - path), folder);
}

static void stop_here(void) {
  if (atomic_exchange(&stopped, 1)) return;
  const char* mark = getenv("FETCHORA_STOP_MARK");
  if (mark != NULL) {
    openat_fn real = (openat_fn)dlsym(RTLD_NEXT, "openat");
    const int fd = real(AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  for (;;) raise(SIGSTOP);
}

static int after(int fd, int dirfd, const char* path, int flags) {
  if (fd >= 0 && makes_file(flags) && in_stop_folder(dirfd, path, flags)) stop_here();
  return fd;
}

/* open and open64 are openat and openat64 from the current folder. */
static int open_at(const char* real_name, int dirfd, const char* path, int flags, va_list args) {
  const mode_t mode = makes_file(flags) ? (mode_t)va_arg(args, int) : 0;
  openat_fn real = (openat_fn)dlsym(RTLD_NEXT, real_name);
  return after(real(dirfd, path, flags, mode), dirfd, path, flags);
}

#define OPENS_AT(real_name, dirfd)                                    \
  va_list args;                                                       \
  va_start(args, flags);                                              \
  const int fd = open_at(real_name, dirfd, path, flags, args);        \
  va_end(args);                                                       \
  return fd

int open(const char* path, int flags, ...) { OPENS_AT("openat", AT_FDCWD); }
int open64(const char* path, int flags, ...) { OPENS_AT("openat64", AT_FDCWD); }
int openat(int dirfd, const char* path, int flags, ...) { OPENS_AT("openat", dirfd); }
int openat64(int dirfd, const char* path, int flags, ...) { OPENS_AT("openat64", dirfd); }

int mkostemp(char* name, int flags) {
  mkostemp_fn real = (mkostemp_fn)dlsym(RTLD_NEXT, "mkostemp");
  return after(real(name, flags), AT_FDCWD, name, O_CREAT);
}
