// The library as the application sees it: loaded with dlopen, every export
// resolved by name from one table and called through the resolved pointers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fetchengine.h"
#include "engine/core/engine_threads.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

extern char** environ;

namespace {

// Every export of the library, once.
// clang-format off
#define FETCHENGINE_EXPORTS(X) \
  X(setDownloadingCallback) \
  X(setDownloadBeginCallback) \
  X(setDownloadDoneCallback) \
  X(setDownloadOperateStateCallback) \
  X(setConvertProgressCallback) \
  X(setQueryDownloadedInfoCallback) \
  X(setRequestFromRemoteWwebServerCallback) \
  X(setMp3ConvertProgressCallback) \
  X(setParseUtubedlUrlCallback) \
  X(setPerformRemoteUrlCallback) \
  X(setSearchResultCallback) \
  X(setAssociateCallback) \
  X(setAssociateHistoryCallback) \
  X(setConvertSubtitleToLyricsCallback) \
  X(setConvertVideoToMp3Callback) \
  X(setSitesLoginUrlInfoCallback) \
  X(setTestNetWorkValidCallback) \
  X(downloadFile) \
  X(pauseDownload) \
  X(goonDownload) \
  X(cancelDownoad) \
  X(stopDownload) \
  X(setHightSpeedDownload) \
  X(setDownloadTask) \
  X(setProxyServer) \
  X(terminationAll) \
  X(queryFileDownloadedInformation) \
  X(renamefile) \
  X(deletefile) \
  X(movefile) \
  X(movedir) \
  X(getfilesize) \
  X(unzipfile) \
  X(checkUpdateYoutbueDl) \
  X(parseUtubedlUrl) \
  X(search) \
  X(parseUrl) \
  X(requestFromRemoteWwebServer) \
  X(performRemoteUrl) \
  X(testNetworkValid) \
  X(isSearchlistUrl) \
  X(isSearchMixedUlr) \
  X(isUrlInSupportedSites) \
  X(isLoginCookiesTagMatched) \
  X(associate) \
  X(associateHistory) \
  X(saveAssociateHistory) \
  X(eraseAssociateHistory) \
  X(convertSubtitleToLyrics) \
  X(convertVideoToMp3) \
  X(combineVideo) \
  X(getMediaDuration) \
  X(setMediaMetadatas) \
  X(testVideoMerges) \
  X(beginLameMp3Coder) \
  X(encodeMp3FromPcmdata) \
  X(closeLameMp3Coder) \
  X(rsaEncrypt) \
  X(rsaDecrypt)
// clang-format on

struct Api {
#define FETCH_FIELD(name) decltype(&::name) name = nullptr;
  FETCHENGINE_EXPORTS(FETCH_FIELD)
#undef FETCH_FIELD
};

struct Library {
  void* handle = nullptr;
  std::string error;
  std::vector<std::string> names;
  std::vector<std::string> missing;
  Api api;
};

// Loaded once per process and never closed, as the application does.
const Library& library() {
  static const Library* loaded = [] {
    auto* lib = new Library;
    lib->handle = dlopen(FETCHENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr) {
      lib->error = dlerror();
      return lib;
    }
#define FETCH_RESOLVE(name)                                                             \
  lib->names.push_back(#name);                                                          \
  lib->api.name = reinterpret_cast<decltype(lib->api.name)>(dlsym(lib->handle, #name)); \
  if (lib->api.name == nullptr) lib->missing.push_back(#name);
    FETCHENGINE_EXPORTS(FETCH_RESOLVE)
#undef FETCH_RESOLVE
    return lib;
  }();
  return *loaded;
}

const Api& api() {
  const Library& lib = library();
  EXPECT_NE(lib.handle, nullptr) << lib.error;
  EXPECT_TRUE(lib.missing.empty());
  return lib.api;
}

// Query answers, recorded from the query worker.
std::mutex answersMutex;
std::vector<int> answers;
std::vector<int> answerWords;
std::thread::id answerThread;

void recordQuery(int id, int a, int b, int c, int d) {
  std::lock_guard<std::mutex> lock(answersMutex);
  answers.push_back(id);
  answerWords.insert(answerWords.end(), {a, b, c, d});
  answerThread = std::this_thread::get_id();
}

bool answered(int id) {
  std::lock_guard<std::mutex> lock(answersMutex);
  return std::find(answers.begin(), answers.end(), id) != answers.end();
}

// Runs a program with an argument vector (no shell); its exit status.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The application ends every session with terminationAll; so does each test
// that started the engine, so that no request is still running while the
// process exits.
class LibraryBoundary : public testing::Test {
 protected:
  void TearDown() override {
    if (coretest::queryWorkers() > 0) api().terminationAll();
  }
};

// A host in C loads the engine with RTLD_LOCAL: the interpreter still
// imports the extraction library (whose modules need libpython's symbols)
// and our site scripts parse a loopback page.
TEST(LocalHost, ParsesALoopbackPageWhenLoadedWithRtldLocal) {
  struct Case {
    const char* name;
    const char* loads;
  };
  // Loaded a second time after terminationAll and dlclose in one process,
  // the engine takes over the interpreter of the first load.
  const Case cases[] = {{"one load", "1"}, {"loaded again", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    // Our site scripts installed in a work folder, as the updater leaves them.
    std::filesystem::create_directories(dir.path() / "work/.kavel/youtubedl3");
    std::filesystem::copy(FETCHORA_SITESCRIPTS_DIR, dir.path() / "work/.kavel/youtubedl3",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dir.path() / "app");
    const std::string spec = dir.file("work") + "\"" + dir.file("app") + "/";
    testkit::HttpServer server;
    server.serveGenerated("/clip.mp4", 4096, "video/mp4");
    // No update source: the installed scripts answer.
    ::setenv("FETCHORA_UPDATE_BASE_URL", ("file://" + dir.file("none") + "/").c_str(), 1);
    // What an unloaded engine allocated is held through its own globals,
    // which dlclose unmaps: the leak checker cannot tell that from a leak,
    // so a driver that unloads the engine runs without it (the single load,
    // never unloaded, keeps it).
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string savedOptions = sanitizerOptions ? sanitizerOptions : "";
    if (std::string(c.loads) != "1") {
      ::setenv("ASAN_OPTIONS", (savedOptions + ":detect_leaks=0").c_str(), 1);
    }
    const int status = runProgram({FETCHORA_LOCAL_HOST_DRIVER, FETCHENGINE_LIBRARY, spec,
                                   server.url("/clip.mp4"), c.loads});
    if (sanitizerOptions) {
      ::setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    ::unsetenv("FETCHORA_UPDATE_BASE_URL");
    EXPECT_EQ(status, 0) << "see the driver's answers above";
  }
}

TEST_F(LibraryBoundary, ResolvesEveryExportByName) {
  const Library& lib = library();
  ASSERT_NE(lib.handle, nullptr) << lib.error;
  EXPECT_EQ(lib.names.size(), 59u);
  EXPECT_EQ(std::set<std::string>(lib.names.begin(), lib.names.end()).size(), 59u);
  EXPECT_TRUE(lib.missing.empty()) << "missing: " << lib.missing.front();
}

TEST_F(LibraryBoundary, RegistryAndUrlQueriesDoNotStartTheEngine) {
  const Api& e = api();
  e.setQueryDownloadedInfoCallback(recordQuery);
  e.setQueryDownloadedInfoCallback(nullptr);
  e.setSitesLoginUrlInfoCallback(nullptr);
  // Before the scripts' site lists are loaded every URL query is false.
  EXPECT_FALSE(e.isSearchlistUrl("https://example.invalid/list"));
  EXPECT_FALSE(e.isSearchMixedUlr("https://example.invalid/mixed"));
  EXPECT_FALSE(e.isUrlInSupportedSites("https://example.invalid/watch"));
  EXPECT_FALSE(e.isLoginCookiesTagMatched("example.invalid", "SID"));
  EXPECT_FALSE(e.setMediaMetadatas("/nonexistent/file.mp4", ""));
  EXPECT_EQ(coretest::queryWorkers(), 0);
}

TEST_F(LibraryBoundary, RequestIdsStartAtOneAndShareOneCounter) {
  const Api& e = api();
  testkit::TempDir dir;
  const std::string missing = dir.file("missing.vtt");
  EXPECT_EQ(e.queryFileDownloadedInformation(missing.c_str()), 1);
  EXPECT_EQ(e.downloadFile("http://127.0.0.1:9/none", dir.file("a.bin").c_str(), 0, 0, 0, ""), 2);
  EXPECT_EQ(e.convertSubtitleToLyrics(missing.c_str()), 3);
  EXPECT_EQ(e.performRemoteUrl("http://127.0.0.1:9/", "", 0), 4);
  EXPECT_EQ(e.convertVideoToMp3(0, missing.c_str(), 128), 5);
  EXPECT_EQ(e.queryFileDownloadedInformation(missing.c_str()), 6);
}

TEST_F(LibraryBoundary, IdsAreUniqueAcrossEightThreads) {
  const Api& e = api();
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::vector<std::vector<int>> ids(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) ids[t].push_back(e.queryFileDownloadedInformation(""));
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(LibraryBoundary, ConvertVideoToMp3KeepsAPositiveIdAndCombineVideoIsAlways10000) {
  const Api& e = api();
  EXPECT_EQ(e.convertVideoToMp3(7, "/nonexistent/a.m4a", 128), 7);
  EXPECT_EQ(e.convertVideoToMp3(0, "/nonexistent/a.m4a", 128), 1);  // 7 took no id
  EXPECT_EQ(e.convertVideoToMp3(-3, "/nonexistent/a.m4a", 128), 2);

  std::vector<int> results(2);
  std::thread other(
      [&] { results[1] = e.combineVideo("/nonexistent/v.mp4", "/nonexistent/a.m4a"); });
  results[0] = e.combineVideo("/nonexistent/v.mp4", "/nonexistent/a.m4a");
  other.join();
  EXPECT_EQ(results, (std::vector<int>{10000, 10000}));
  EXPECT_EQ(e.queryFileDownloadedInformation(""), 3);  // joins take no id either
}

TEST_F(LibraryBoundary, QueryIsAnsweredOnTheQueryWorker) {
  const Api& e = api();
  e.setQueryDownloadedInfoCallback(recordQuery);
  const int id = e.queryFileDownloadedInformation("/nonexistent/file.mp4");
  ASSERT_TRUE(testkit::waitFor([&] { return answered(id); }));
  std::lock_guard<std::mutex> lock(answersMutex);
  EXPECT_EQ(answerWords, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_NE(answerThread, std::this_thread::get_id());
}

TEST_F(LibraryBoundary, FileSizeIsZeroWhenUnreadableAndSaturatesAtIntMax) {
  const Api& e = api();
  testkit::TempDir dir;
  testkit::writeFile(dir.file("five"), "12345");
  const std::string big = dir.file("big");
  testkit::writeFile(big, "");
  std::filesystem::resize_file(big, 3LL << 30);  // sparse: costs no space

  EXPECT_EQ(e.getfilesize(dir.file("missing").c_str()), 0);
  EXPECT_EQ(e.getfilesize(dir.file("five").c_str()), 5);
  EXPECT_EQ(e.getfilesize(big.c_str()), INT_MAX);
}

TEST_F(LibraryBoundary, MediaDurationInWholeSecondsOrZero) {
  const Api& e = api();
  testkit::TempDir dir;
  const std::string wav = dir.file("tone.wav");
  ASSERT_EQ(runProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "anullsrc=r=8000:cl=mono", "-t", "59.9", "-y", wav}),
            0);
  testkit::writeFile(dir.file("text.wav"), "not a media file at all");

  EXPECT_EQ(e.getMediaDuration(wav.c_str()), 59);  // 59.9 s, truncated
  EXPECT_EQ(e.getMediaDuration(dir.file("missing.wav").c_str()), 0);
  EXPECT_EQ(e.getMediaDuration(dir.file("text.wav").c_str()), 0);
}

TEST_F(LibraryBoundary, RsaExportsUseTheBuildsKeyPair) {
  const Api& e = api();
  char cipher[512];
  char plain[512];
  std::memset(cipher, 0x5a, sizeof cipher);
  std::memset(plain, 0x5a, sizeof plain);
  e.rsaEncrypt("secret", cipher);
  e.rsaDecrypt(cipher, plain);
#if FETCHORA_RSA_KEYS_CONFIGURED
  EXPECT_STREQ(plain, "secret");
#else
  // No key pair in this build: both results are empty, one byte written.
  EXPECT_EQ(cipher[0], '\0');
  EXPECT_EQ(cipher[1], 0x5a);
  EXPECT_EQ(plain[0], '\0');
  EXPECT_EQ(plain[1], 0x5a);
#endif
}

TEST_F(LibraryBoundary, TerminationAllJoinsTheWorkersAndMayBeCalledTwice) {
  // A sanitizer runtime starts a helper thread with the first thread of the
  // process: let that happen before counting.
  std::thread([] {}).join();
  const int before = coretest::threadCount();
  const Api& e = api();
  e.setQueryDownloadedInfoCallback(recordQuery);
  const int first = e.queryFileDownloadedInformation("");
  ASSERT_TRUE(testkit::waitFor([&] { return answered(first); }));
  EXPECT_EQ(coretest::queryWorkers(), 1);

  e.terminationAll();
  EXPECT_TRUE(testkit::waitFor([&] { return coretest::threadCount() == before; }))
      << coretest::threadCount() << " threads, " << before
      << " before the engine started: " << coretest::threadNames();
  EXPECT_EQ(coretest::queryWorkers(), 0);
  e.terminationAll();

  // The engine stays stopped: ids are still handed out, nothing answers.
  EXPECT_EQ(e.queryFileDownloadedInformation(""), first + 1);
  EXPECT_EQ(coretest::queryWorkers(), 0);
  // The process now ends through the normal exit path; CTest sees its status.
}

}  // namespace
