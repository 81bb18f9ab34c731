// The script updater against a file:// folder and the loopback server
// (HTTP and HTTPS), its refusals, and the build's own update folder.
#include "scripts/youtube_dl_update_task.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "engine/scripts/script_env.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scripttest::makeZip;
using scripttest::ScriptEnv;
using scripttest::ZipEntry;
using testkit::CallbackKind;
using testkit::FaultPlan;
using testkit::HttpServer;

namespace {

std::string read(const std::string& path) { return testkit::readFile(path); }

// Strips the slash that scripts() ends in, so that rename is given the folder's own name; a lone
// "/" is left as it is.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An update source: the two archives and the version document naming them.
class UpdateSource {
 public:
  // The archives have to be on disk before entry() runs, since it hashes the files. Versions 5 and
  // 9 are both above the 1 that installOld() records, so an update over old scripts has two
  // packages to fetch.
  UpdateSource() {
    quorvex_ = (dir_.path() / "quorvex3.zip").string();
    ytdlp_ = (dir_.path() / "youtube-dl3.zip").string();
    scripttest::zipFolder(FETCHORA_SCRIPT_FIXTURE_DIR, quorvex_);
    makeZip(ytdlp_, {{"yt_dlp/__init__.py", "MARK = 'new'\n"},
                     {"yt_dlp/version.py", "__version__ = 'test'\n"}});
    document_["quorvex3"] = entry("quorvex3.zip", 5);
    document_["youtube-dl3"] = entry("youtube-dl3.zip", 9);
    writeDocument();
  }

  Json::Value entry(const std::string& name, int version) {
    Json::Value e;
    e["version"] = version;
    e["name"] = name;
    e["url"] = name;
    e["sha256"] = YoutubeDlUpdateTask::fileSha256((dir_.path() / name).string());
    return e;
  }
  void writeDocument() {
    testkit::writeFile(versionPath(), document_.toStyledString());
  }
  std::string fileBase() const { return "file://" + dir_.path().string() + "/"; }
  std::string versionPath() const { return (dir_.path() / "version.json").string(); }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
  // Serves every file of the source on the server under "/u/".
  void serveOn(HttpServer& server) const {
    // Contents are read now, so later changes to the source do not reach the server until this
    // runs again.
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      server.serve("/u/" + item.path().filename().string(), read(item.path().string()));
    }
  }

  // Open to the tests for editing; a change reaches the updater only after writeDocument().
  Json::Value document_;

 private:
  testkit::TempDir dir_;
  std::string quorvex_;
  std::string ytdlp_;
};

// Gives each test its own work folder and update source. The base address travels in an
// environment variable and the version records are reached through static calls, so both could
// outlive a test and are cleared around it.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override { YoutubeDlUpdateTask::resetVersionRecords(); }
  void TearDown() override { ::unsetenv("FETCHORA_UPDATE_BASE_URL"); }

  // The work folder (".kavel/") and its scripts folder.
  std::string work() const { return fs::path(scripts()).parent_path().parent_path().string() + "/"; }
  // Ends in a slash, which work() relies on: for "/t/w/s/" the first parent_path merely drops the
  // slash and the second one gives "/t/w".
  std::string scripts() const { return env_->scriptsPath(); }
  // Moves the test to a new work folder without scripts. Paths must be asked for again afterwards,
  // as work() and scripts() follow env_. The records are dropped too, since they describe the
  // folder left behind.
  void freshWork() {
    env_ = std::make_unique<ScriptEnv>("");
    YoutubeDlUpdateTask::resetVersionRecords();
  }

  void runUpdate(const std::string& base) {
    ::setenv("FETCHORA_UPDATE_BASE_URL", base.c_str(), 1);
    // Runs the update on the calling thread, so the disk can be checked as soon as this returns;
    // tests that go through checkUpdateYoutbueDl wait for a callback instead.
    YoutubeDlUpdateTask task(work());
    task.run();
  }

  // A finished update shows three things: files of both packages in place, version3.json equal
  // byte for byte to the source's document, and no working files or folders left over.
  void expectInstalled(const UpdateSource& source) {
    EXPECT_TRUE(fs::exists(scripts() + "jsonformat/__init__.py"));
    EXPECT_TRUE(fs::exists(scripts() + "quorvex.py"));
    EXPECT_EQ(read(scripts() + "yt_dlp/__init__.py"), "MARK = 'new'\n");
    EXPECT_EQ(read(work() + "version3.json"), read(source.versionPath()));
    EXPECT_FALSE(fs::exists(work() + "version_check3.json"));
    EXPECT_FALSE(fs::exists(work() + "tmp_youtubedl3"));
    EXPECT_FALSE(fs::exists(work() + "old_youtubedl3"));
  }

  // Old scripts of an earlier install, recorded as version 1 of both.
  void installOld() {
    testkit::writeFile(scripts() + "quorvex.py", "OLD = True\n");
    fs::create_directories(scripts() + "yt_dlp");
    testkit::writeFile(scripts() + "yt_dlp/__init__.py", "MARK = 'old'\n");
    // expectOldIntact() compares this text and not the parsed values, so the two literals have to
    // stay identical down to the spacing.
    testkit::writeFile(work() + "version3.json",
                       R"({"quorvex3":{"version":1},"youtube-dl3":{"version":1}})");
  }
  // Refusal is all or nothing: both packages must be the old ones, even when one of the new
  // archives was fine. installOld() makes no jsonformat, so finding it would betray a partial
  // swap.
  void expectOldIntact() {
    EXPECT_EQ(read(scripts() + "quorvex.py"), "OLD = True\n");
    EXPECT_EQ(read(scripts() + "yt_dlp/__init__.py"), "MARK = 'old'\n");
    EXPECT_FALSE(fs::exists(scripts() + "jsonformat")) << "nothing of the new version";
    EXPECT_EQ(read(work() + "version3.json"),
              R"({"quorvex3":{"version":1},"youtube-dl3":{"version":1}})");
    EXPECT_FALSE(fs::exists(work() + "tmp_youtubedl3"));
    EXPECT_FALSE(fs::exists(work() + "version_check3.json"));
  }

  // An empty argument starts without installed scripts; tests that need working ones from the
  // start replace it with the fixture folder.
  std::unique_ptr<ScriptEnv> env_ = std::make_unique<ScriptEnv>("");
  UpdateSource source_;
};

TEST_F(Updater, FreshInstallFromAFileFolderThenTheBridgeAnswersWithTheNewScripts) {
  testkit::CallbackRecorder::instance();
  ::setenv("FETCHORA_UPDATE_BASE_URL", source_.fileBase().c_str(), 1);
  // The parse is requested right after the update, with no wait between. As the work folder had no
  // scripts, an answer shows that the parse was held until the new ones were in place.
  checkUpdateYoutbueDl(env_->spec().c_str());
  const int id = parseUtubedlUrl("ok fresh", "");
  const auto answer = scripttest::waitAnswer(CallbackKind::ParseUtubedlUrl, id);
  ASSERT_TRUE(answer) << testkit::CallbackRecorder::instance().dump();
  EXPECT_EQ(scripttest::parseJson(answer->text)["data"]["input"].asString(), "ok fresh");
  expectInstalled(source_);
  // Which package brought what is recorded inside the swapped folder.
  const Json::Value owners = scripttest::parseJson(read(scripts() + ".packages3.json"));
  // Owners are recorded by top-level name: the archive holds two files, both under yt_dlp, which
  // gives one entry.
  EXPECT_EQ(owners["youtube-dl3"], scripttest::parseJson(R"(["yt_dlp"])"));
  terminationAll();
}

TEST_F(Updater, FreshInstallOverHttpAndVerifiedHttps) {
  const auto trusted = testkit::trustedBesideProgram();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Without a new folder the second pass would find versions 5 and 9 already installed and fetch
    // no archives.
    freshWork();
    auto server = tls ? std::make_unique<HttpServer>(trusted) : std::make_unique<HttpServer>();
    source_.serveOn(*server);
    runUpdate(server->url("/u/"));
    expectInstalled(source_);
    std::vector<std::string> paths;
    for (const auto& r : server->requests()) paths.push_back(r.path);
    // Comparing the whole list fixes order and count: the document first, then each archive once,
    // with no repeats.
    EXPECT_EQ(paths, (std::vector<std::string>{"/u/version.json", "/u/quorvex3.zip",
                                               "/u/youtube-dl3.zip"}));
  }
}

TEST_F(Updater, NothingToUpdateFetchesOnlyTheVersionDocument) {
  HttpServer server;
  source_.serveOn(server);
  runUpdate(server.url("/u/"));
  expectInstalled(source_);
  const auto before = server.requests().size();
  const std::string installed = read(scripts() + "quorvex.py");
  // Makes the second run judge by version3.json on disk rather than by what the first run
  // remembered.
  YoutubeDlUpdateTask::resetVersionRecords();
  runUpdate(server.url("/u/"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/u/version.json");
  EXPECT_FALSE(fs::exists(work() + "version_check3.json"));
  EXPECT_EQ(read(scripts() + "quorvex.py"), installed);
}

TEST_F(Updater, RefusedPackagesLeaveTheOldScriptsWhole) {
  struct Case {
    const char* name;
    // Damages the source before the run. A case that rebuilds an archive refreshes its entry as
    // well, so the checksum matches and the refusal has to come from unpacking.
    std::function<void(UpdateSource&)> spoil;
  };
  const std::vector<Case> cases = {
      {"one package missing",
       [](UpdateSource& s) { fs::remove(s.file("youtube-dl3.zip")); }},
      {"wrong sha256",
       [](UpdateSource& s) {
         // 64 characters is the length of a SHA-256 in hex, so the length is right and the
         // mismatch itself must be noticed.
         s.document_["youtube-dl3"]["sha256"] = std::string(64, '0');
         s.writeDocument();
       }},
      {"no sha256",
       [](UpdateSource& s) {
         s.document_["quorvex3"].removeMember("sha256");
         s.writeDocument();
       }},
      {"archive name with a folder",
       [](UpdateSource& s) {
         s.document_["quorvex3"]["name"] = "../quorvex3.zip";
         s.writeDocument();
       }},
      // Unpacked at <work>/tmp_youtubedl3/package/youtube-dl3/: three and
      // four steps up land in the work folder and its parent, which the
      // run leaves in place.
      {"zip-slip archive",
       [](UpdateSource& s) {
         makeZip(s.file("youtube-dl3.zip"), {{"yt_dlp/__init__.py", "x"},
                                             {"../../../escaped.py", "evil"},
                                             {"../../../../escaped.py", "evil"}});
         s.document_["youtube-dl3"] = s.entry("youtube-dl3.zip", 9);
         s.writeDocument();
       }},
      {"control character in an entry name",
       [](UpdateSource& s) {
         makeZip(s.file("youtube-dl3.zip"),
                 {{"yt_dlp/__init__.py", "x"}, {"yt_dlp/new\nline.py", "x"}});
         s.document_["youtube-dl3"] = s.entry("youtube-dl3.zip", 9);
         s.writeDocument();
       }},
      // Deeper than the JSON reader goes: it throws, the update is skipped.
      {"deeply nested version document",
       [](UpdateSource& s) {
         testkit::writeFile(s.versionPath(), std::string(5000, '[') + std::string(5000, ']'));
       }},
      {"package link outside the source folder",
       [](UpdateSource& s) {
         s.document_["quorvex3"]["url"] = "file:///etc/hostname";
         s.writeDocument();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's source_, so damage from one case is not carried into the next.
    UpdateSource source;
    c.spoil(source);
    freshWork();
    installOld();
    runUpdate(source.fileBase());
    expectOldIntact();
    EXPECT_FALSE(fs::exists(work() + "escaped.py"));
    // For a work folder "/t/w/" the first parent_path gives "/t/w" and the second "/t", so this
    // looks for "/t/escaped.py", where the entry with four steps up would land.
    EXPECT_FALSE(fs::exists(fs::path(work()).parent_path().parent_path() / "escaped.py"));
  }
}

// A new package whose scripts fail at import never replaces working ones:
// the installed scripts answer, "version3.json" still names them (so the
// next start tries again), and the failure is logged.
TEST_F(Updater, APackageThatFailsAtImportLeavesTheWorkingScriptsInPlace) {
  testkit::CallbackRecorder::instance();
  env_ = std::make_unique<ScriptEnv>(FETCHORA_SCRIPT_FIXTURE_DIR);
  fs::create_directories(scripts() + "yt_dlp");
  testkit::writeFile(scripts() + "yt_dlp/__init__.py", "MARK = 'old'\n");
  // youtube-dl3 is already at the source's version 9 while quorvex3 is behind at 1, so one package
  // is new and the old yt_dlp must survive the failed swap.
  const std::string installed = R"({"quorvex3":{"version":1},"youtube-dl3":{"version":9}})";
  testkit::writeFile(work() + "version3.json", installed);
  const std::string working = read(scripts() + "quorvex.py");
  // A well-formed archive with a matching hash: it gets through download and unpacking, and fails
  // when Python runs the module.
  makeZip(source_.file("quorvex3.zip"), {{"quorvex.py", "raise RuntimeError('broken at import')\n"},
                                         {"jsonformat/__init__.py", ""}});
  source_.document_["quorvex3"] = source_.entry("quorvex3.zip", 5);
  source_.writeDocument();
  // Has to exist before the update starts, or the messages looked for at the end could be missed.
  scripttest::LogCapture log;
  ::setenv("FETCHORA_UPDATE_BASE_URL", source_.fileBase().c_str(), 1);
  checkUpdateYoutbueDl(env_->spec().c_str());
  // Two parses in a row show that the engine goes on working with the old scripts after the first
  // answer.
  for (const char* input : {"ok first", "ok second"}) {
    const auto answer =
        scripttest::waitAnswer(CallbackKind::ParseUtubedlUrl, parseUtubedlUrl(input, ""));
    ASSERT_TRUE(answer) << testkit::CallbackRecorder::instance().dump();
    EXPECT_EQ(answer->arg(0), 200) << answer->text;
    EXPECT_EQ(scripttest::parseJson(answer->text)["data"]["input"].asString(), input);
  }
  EXPECT_EQ(read(scripts() + "quorvex.py"), working);
  EXPECT_EQ(read(scripts() + "yt_dlp/__init__.py"), "MARK = 'old'\n");
  EXPECT_EQ(read(work() + "version3.json"), installed);
  EXPECT_FALSE(fs::exists(work() + "version_check3.json"));
  EXPECT_FALSE(fs::exists(work() + "old_youtubedl3"));
  EXPECT_FALSE(fs::exists(work() + "tmp_youtubedl3"));
  const std::string text = log.text();
  EXPECT_NE(text.find("broken at import"), std::string::npos) << text;
  EXPECT_NE(text.find("the new scripts do not start"), std::string::npos) << text;
  terminationAll();
}

// New scripts whose first start never ended (the process quit while their
// import was stuck) were never kept: the next start puts the scripts set
// aside before them back first, so a failing update returns to those.
TEST_F(Updater, ScriptsSetAsideByAnUnfinishedStartGoBack) {
  installOld();
  // Builds by hand what a broken-off start leaves: the good scripts in old_youtubedl3, the
  // unproven ones in the scripts folder, and version3.json still naming version 1.
  fs::rename(withoutTrailingSlash(scripts()), work() + "old_youtubedl3");
  fs::create_directories(scripts());
  testkit::writeFile(scripts() + "quorvex.py", "import time\ntime.sleep(3600)\n");
  makeZip(source_.file("quorvex3.zip"), {{"quorvex.py", "raise RuntimeError('broken at import')\n"},
                                         {"jsonformat/__init__.py", ""}});
  source_.document_["quorvex3"] = source_.entry("quorvex3.zip", 5);
  source_.writeDocument();
  // One run covers two steps: the folder set aside goes back, then the new package fails at import
  // and the scripts return to that folder's content, not to the stuck ones.
  runUpdate(source_.fileBase());
  expectOldIntact();
  EXPECT_FALSE(fs::exists(work() + "old_youtubedl3"));
}

TEST_F(Updater, SwapReplacesAPackageWholeAndKeepsTheOther) {
  // Version 5 of the site scripts brings a module that version 6 drops.
  makeZip(source_.file("quorvex3.zip"), {{"quorvex.py", "V = 5\n"},
                                         {"jsonformat/__init__.py", ""},
                                         {"gone_in_new.py", "stale\n"}});
  source_.document_["quorvex3"] = source_.entry("quorvex3.zip", 5);
  source_.writeDocument();
  runUpdate(source_.fileBase());
  ASSERT_TRUE(fs::exists(scripts() + "gone_in_new.py"));
  // This file is in no archive, so it survives only if yt_dlp is carried over from the installed
  // folder; unpacking the package again would lose it.
  testkit::writeFile(scripts() + "yt_dlp/kept.py", "kept\n");

  makeZip(source_.file("quorvex3.zip"),
          {{"quorvex.py", "V = 6\n"}, {"jsonformat/__init__.py", ""}});
  // Only quorvex3 moves, from 5 to 6; youtube-dl3 stays at 9 and counts as current.
  source_.document_["quorvex3"] = source_.entry("quorvex3.zip", 6);
  source_.writeDocument();
  YoutubeDlUpdateTask::resetVersionRecords();
  runUpdate(source_.fileBase());
  EXPECT_EQ(read(scripts() + "quorvex.py"), "V = 6\n");
  EXPECT_FALSE(fs::exists(scripts() + "gone_in_new.py")) << "files the new version dropped";
  EXPECT_EQ(read(scripts() + "yt_dlp/kept.py"), "kept\n") << "the current package is kept";
  EXPECT_EQ(read(work() + "version3.json"), read(source_.versionPath()));
}

TEST_F(Updater, SymbolicLinkEntriesAreSkipped) {
  makeZip(source_.file("youtube-dl3.zip"), {{"yt_dlp/__init__.py", "MARK = 'new'\n"},
                                            {"yt_dlp/passwd", "/etc/passwd", ZipEntry::Link}});
  source_.document_["youtube-dl3"] = source_.entry("youtube-dl3.zip", 9);
  source_.writeDocument();
  runUpdate(source_.fileBase());
  expectInstalled(source_);
  // symlink_status does not follow the link, so even a link to a missing file would be found here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scripts() + "yt_dlp/passwd")));
}

TEST_F(Updater, AHungSourceIsGivenUpAfterOneStall) {
  HttpServer server;
  FaultPlan hang;
  hang.stallBeforeHead = true;
  // Twice the 60 s waited below, so an update that ends in time was ended by its own limit and not
  // by the server.
  hang.stallFor = 120000ms;
  server.setFaults("/u/version.json", hang);
  source_.serveOn(server);
  installOld();
  // Runs on another thread so that the wait can be bounded. The future from std::async blocks in
  // its destructor, so even after a failed assertion the run ends before server, declared earlier,
  // is destroyed.
  auto done = std::async(std::launch::async, [&] { runUpdate(server.url("/u/")); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the stall limit ends the fetch";
  EXPECT_EQ(server.requests().size(), 1u) << "a stalled source is not asked again";
  expectOldIntact();
}

// A source that trickles (above the stall check) or never ends is given up
// at the fetch's deadline or size cap; the installed scripts stay whole and
// nothing large reaches the disk.
TEST_F(Updater, TricklingAndEndlessSourcesAreGivenUp) {
  // The first pair is for the version document, the second for packages: 2 s and 65,536 bytes, 3 s
  // and 1,048,576 bytes. The setting is static and would hold for later tests, so it is undone
  // after the loop.
  YoutubeDlUpdateTask::setFetchLimits({2s, 64 << 10}, {3s, 1 << 20});
  struct Case {
    const char* name;
    const char* path;
    bool trickle;
  };
  const std::vector<Case> cases = {
      {"version document trickles", "/u/version.json", true},
      {"version document never ends", "/u/version.json", false},
      {"package trickles", "/u/youtube-dl3.zip", true},
      {"package never ends", "/u/youtube-dl3.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshWork();
    installOld();
    HttpServer server;
    source_.serveOn(server);
    // Far more than any cap, sent without a length.
    server.serveGenerated(c.path, 1ull << 30);
    FaultPlan plan;
    plan.noContentLength = true;
    // At 3 bytes a second some 6 to 9 bytes arrive before the deadline of 2 s or 3 s, far from the
    // size caps, so time has to end those cases. With 0 the body is not slowed, and the size cap
    // is the limit being tested.
    plan.bytesPerSecond = c.trickle ? 3 : 0;
    server.setFaults(c.path, plan);
    auto done = std::async(std::launch::async, [&] { runUpdate(server.url("/u/")); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the update was given up";
    expectOldIntact();
    // Counts what the server sent, which can exceed what the updater read because of socket
    // buffers; 16 MiB leaves room for that and is still a small part of the 1 GiB on offer.
    EXPECT_LT(server.bodyBytesSent(), 16u << 20);
    // exists guards file_size, which throws on a missing file.
    EXPECT_FALSE(fs::exists(work() + "version_check3.json") &&
                 fs::file_size(work() + "version_check3.json") > (64u << 10));
  }
  // Zeros bring back the built-in limits rather than meaning no time and no bytes, as the next two
  // checks show: 65,536 bytes for the document and at least 64 MiB for a package.
  YoutubeDlUpdateTask::setFetchLimits({0ms, 0}, {0ms, 0});
  EXPECT_EQ(YoutubeDlUpdateTask::versionLimits().maxBytes, 64u << 10);
  EXPECT_GE(YoutubeDlUpdateTask::packageLimits().maxBytes, 64u << 20);
}

// While the version document trickles, the installed scripts answer once
// its deadline passed.
TEST_F(Updater, ATricklingVersionDocumentDoesNotHoldTheScripts) {
  testkit::CallbackRecorder::instance();
  YoutubeDlUpdateTask::setFetchLimits({2s, 64 << 10}, {});
  env_ = std::make_unique<ScriptEnv>(FETCHORA_SCRIPT_FIXTURE_DIR);
  HttpServer server;
  // 1 GiB at 3 bytes a second would take over eleven years, so an answer within the 60 s below
  // cannot have waited for the whole document; it comes from the fixture scripts already
  // installed.
  server.serveGenerated("/u/version.json", 1ull << 30);
  FaultPlan plan;
  plan.bytesPerSecond = 3;
  server.setFaults("/u/version.json", plan);
  ::setenv("FETCHORA_UPDATE_BASE_URL", server.url("/u/").c_str(), 1);
  checkUpdateYoutbueDl(env_->spec().c_str());
  const int id = parseUtubedlUrl("ok while trickling", "");
  const auto answer = scripttest::waitAnswer(CallbackKind::ParseUtubedlUrl, id, 60s);
  ASSERT_TRUE(answer) << testkit::CallbackRecorder::instance().dump();
  EXPECT_EQ(scripttest::parseJson(answer->text)["data"]["input"].asString(), "ok while trickling");
  terminationAll();
}

TEST_F(Updater, AnUntrustedServerFailsWithoutFallback) {
  testkit::TempDir other;
  // The certificate is made on the spot and is not the one the HTTPS test trusts, so the handshake
  // must fail and the updater must not try again without verification.
  HttpServer stranger(testkit::makeSelfSignedCert(other.path()));
  source_.serveOn(stranger);
  installOld();
  runUpdate(stranger.url("/u/"));
  EXPECT_TRUE(stranger.requests().empty()) << "no request after a failed handshake";
  EXPECT_EQ(stranger.bodyBytesSent(), 0u);
  expectOldIntact();
}

// Takes a link through its two steps: resolveUrl makes it absolute, then allowedSchemes, given
// that result, names the scheme the fetch may use.
TEST(UpdateLinks, SchemeTable) {
  const std::string fileBase = "file:///srv/update/";
  const std::string webBase = "https://mirror.example/u/";
  struct Case {
    std::string base;
    std::string link;
    // Empty when the link cannot be resolved under the base.
    std::string resolved;
    // Empty when the address must not be fetched.
    std::string schemes;
  };
  const std::vector<Case> cases = {
      {webBase, "q.zip", webBase + "q.zip", "https"},
      {webBase, "HTTPS://other.example/q.zip", "HTTPS://other.example/q.zip", "https"},
      {webBase, "http://127.0.0.1:8080/q.zip", "http://127.0.0.1:8080/q.zip", "http"},
      {webBase, "http://localhost/q.zip", "http://localhost/q.zip", "http"},
      {webBase, "http://mirror.example/q.zip", "http://mirror.example/q.zip", ""},
      {webBase, "http://127.0.0.1@evil.example/q.zip", "http://127.0.0.1@evil.example/q.zip", ""},
      {webBase, "file:///srv/update/q.zip", "file:///srv/update/q.zip", ""},
      {fileBase, "q.zip", fileBase + "q.zip", "file"},
      {fileBase, "file:///etc/shadow", "file:///etc/shadow", ""},
      {fileBase, "sub/../../etc/shadow", "", ""},
      {fileBase, "/etc/shadow", "", ""},
      {webBase, "ftp://mirror.example/q.zip", "ftp://mirror.example/q.zip", ""},
      {webBase, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.link);
    const std::string resolved = YoutubeDlUpdateTask::resolveUrl(c.base, c.link);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(YoutubeDlUpdateTask::allowedSchemes(c.base, resolved), c.schemes);
  }
  EXPECT_TRUE(YoutubeDlUpdateTask::isBareName("youtube-dl3.zip"));
  for (const char* bad : {"", ".", "..", "a/b.zip", "a\\b.zip", "a b.zip", "x\n"}) {
    EXPECT_FALSE(YoutubeDlUpdateTask::isBareName(bad)) << bad;
  }
}

TEST(UpdateCaFile, OnlyAReadableCertificateTakesThePlace) {
  testkit::TempDir dir;
  const auto cert = testkit::makeSelfSignedCert(dir.path() / "tls");
  HttpServer server;
  const std::string target = (dir.path() / "cacert.pem").string();
  struct Case {
    const char* name;
    std::string body;  // empty: not served (404)
    bool installed;
  };
  // The order matters: the server and the target are shared by the cases. The missing file has to
  // come before anything is served, and the accepted one last, since nothing removes the target
  // and a refused case expects it absent.
  const std::vector<Case> cases = {
      {"not there", "", false},
      {"no certificate", "<html>error page</html>", false},
      {"a certificate", read(cert.cert), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.body.empty()) server.serve("/u/cacert.pem", c.body);
    EXPECT_EQ(YoutubeDlUpdateTask::installCaFile(server.url("/u/"), target), c.installed);
    EXPECT_EQ(fs::exists(target), c.installed);
    // The side file must be gone after success and refusal alike.
    EXPECT_FALSE(fs::exists(target + ".part"));
  }
  EXPECT_EQ(read(target), read(cert.cert));
}

// The folder the build fills is a working update source: a fresh data
// folder gets our site scripts from it and parses a loopback page.
TEST(BuildUpdateFolder, FreshDataFolderInstallsOurScriptsAndParses) {
  testkit::CallbackRecorder::instance();
  ScriptEnv env("");
  const std::string base = std::string("file://") + FETCHORA_BUILD_UPDATE_DIR + "/";
  ::setenv("FETCHORA_UPDATE_BASE_URL", base.c_str(), 1);
  HttpServer server;
  // The title expected below, clip, is this file name without its extension.
  server.serveGenerated("/clip.mp4", 4096, "video/mp4");
  checkUpdateYoutbueDl(env.spec().c_str());
  const int id = parseUtubedlUrl(server.url("/clip.mp4").c_str(), "");
  const auto answer = scripttest::waitAnswer(CallbackKind::ParseUtubedlUrl, id);
  ASSERT_TRUE(answer) << testkit::CallbackRecorder::instance().dump();
  const Json::Value doc = scripttest::parseJson(answer->text);
  EXPECT_EQ(doc["code"]["error"].asString(), "0000") << answer->text;
  EXPECT_EQ(doc["data"]["info"]["title"].asString(), "clip");
  EXPECT_TRUE(fs::exists(env.scriptsPath() + "jsonformat/__init__.py"));
  EXPECT_TRUE(fs::exists(env.scriptsPath() + "yt_dlp/__init__.py"));
  // Python writes this folder when it compiles an imported package, so it shows that the installed
  // yt_dlp was really imported and not just unpacked.
  EXPECT_TRUE(fs::exists(env.scriptsPath() + "yt_dlp/__pycache__"));
  ::unsetenv("FETCHORA_UPDATE_BASE_URL");
  terminationAll();
}

}  // namespace
