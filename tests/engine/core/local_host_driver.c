/* A host program in C that loads the engine as most hosts do, with
 * RTLD_LOCAL, and parses one link with the site scripts; with a count of
 * loads, it unloads the engine after each parse (terminationAll, dlclose)
 * and loads it again.
 * Usage: local_host_driver <engine library> <WorkPathSpec> <link> [loads]
 * Exit status 0 when every answer is a success document, 1 for another
 * answer (printed), 2 to 4 when the engine could not be used or gave no
 * answer within 90 s. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void (*ParseCallback)(int, int, const char*);

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
static int answerId = 0;
static char answer[1 << 16];

static void onParse(int id, int code, const char* text) {
  pthread_mutex_lock(&mutex);
  answerId = id;
  snprintf(answer, sizeof answer, "%d %s", code, text != NULL ? text : "");
  pthread_cond_broadcast(&answered);
  pthread_mutex_unlock(&mutex);
}

static void* symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == NULL) fprintf(stderr, "missing export %s\n", name);
  return found;
}

/* One load of the engine: parses the link once, ends the engine and, when
 * another load follows, unloads it. The last load stays mapped, as a host
 * that exits leaves it. The exit status of the driver for this load. */
static int parseOnce(const char* library, const char* spec, const char* link, int unload) {
  void* engine = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (engine == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  void (*setParseCallback)(ParseCallback);
  void (*checkUpdate)(const char*);
  int (*parse)(const char*, const char*);
  void (*terminate)(void);
  *(void**)&setParseCallback = symbol(engine, "setParseUtubedlUrlCallback");
  *(void**)&checkUpdate = symbol(engine, "checkUpdateYoutbueDl");
  *(void**)&parse = symbol(engine, "parseUtubedlUrl");
  *(void**)&terminate = symbol(engine, "terminationAll");
  if (!setParseCallback || !checkUpdate || !parse || !terminate) return 3;

  pthread_mutex_lock(&mutex);
  answerId = 0;
  pthread_mutex_unlock(&mutex);
  setParseCallback(onParse);
  checkUpdate(spec);
  const int id = parse(link, "");
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 90;
  pthread_mutex_lock(&mutex);
  int waited = 0;
  while (answerId != id && waited != ETIMEDOUT) {
    waited = pthread_cond_timedwait(&answered, &mutex, &until);
  }
  const int got = answerId == id;
  pthread_mutex_unlock(&mutex);
  terminate();
  if (unload) dlclose(engine);
  if (!got) return 4;
  printf("%s\n", answer);
  return strstr(answer, "\"0000\"") != NULL ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const int loads = argc == 5 ? atoi(argv[4]) : 1;
  if (loads < 1) return 2;
  for (int load = 0; load < loads; ++load) {
    const int status = parseOnce(argv[1], argv[2], argv[3], load + 1 < loads);
    if (status != 0) {
      fprintf(stderr, "load %d of the engine: status %d\n", load + 1, status);
      return status;
    }
  }
  return 0;
}
