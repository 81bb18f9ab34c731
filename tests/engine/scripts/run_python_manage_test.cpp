// The script manager's own rules: the work path text, the default
// parameters and the URL-list tests.
#include "scripts/run_python_manage.h"

#include <gtest/gtest.h>

#include <string>

#include "support/callback_recorder.h"
#include "support/temp_dir.h"

namespace {

using testkit::CallbackKind;
using testkit::CallbackRecorder;

TEST(RunPythonManage, WorkPathSpecSplit) {
  testkit::TempDir dir;
  const std::string root = dir.path().string();
  const struct {
    std::string spec;
    std::string work;  // expected work folder
    std::string ca;    // expected CA file path before checkCacert
  } rows[] = {
      // One part: the CA file path keeps its value (none yet).
      {root + "/data/scripts", root + "/data/scripts/.kavel/", ""},
      {root + "/data/scripts/", root + "/data/scripts/.kavel/", ""},
      {root + "/data\"" + root + "/app/", root + "/data/.kavel/", root + "/app/cacert.pem"},
      {root + "/data\"\"" + root + "/other/", root + "/data/.kavel/", root + "/other/cacert.pem"},
      // Three parts: the whole text is the root, quotes and all; the CA
      // file path stays the one of the row before.
      {root + "/a\"b\"c", root + "/a\"b\"c/.kavel/", root + "/other/cacert.pem"},
      // A trailing quote leaves an empty application folder.
      {root + "/data\"", root + "/data/.kavel/", "cacert.pem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spec);
    auto manager = RunPythonManage::instance();
    manager->setWorkPath(row.spec);
    EXPECT_EQ(manager->workPath(), row.work);
    EXPECT_EQ(manager->caFilePath(), row.ca);
  }
}

TEST(RunPythonManage, EmptyWorkRootIsRefusedAndCacertFallsBack) {
  testkit::TempDir dir;
  auto manager = RunPythonManage::instance();
  EXPECT_EQ(manager->caFilePath(), "");
  manager->setWorkPath(dir.path().string());
  const std::string work = manager->workPath();
  manager->setWorkPath("");
  manager->setWorkPath("\"" + dir.path().string() + "/app/");
  EXPECT_EQ(manager->workPath(), work);
  // No CA file at the application folder: the work folder's is used.
  EXPECT_FALSE(manager->checkCacert());
  EXPECT_EQ(manager->caFilePath(), work + "cacert.pem");
  testkit::writeFile(work + "cacert.pem", "x");
  EXPECT_TRUE(manager->checkCacert());
  EXPECT_EQ(manager->scriptsPath(), work + "youtubedl3/");
  EXPECT_TRUE(std::filesystem::is_directory(work + "youtubedl3/"));
  EXPECT_EQ(manager->resultsPath(), work + "results/");
}

TEST(RunPythonManage, DefaultParamsAppendListsAndReplaceTagsAndSites) {
  CallbackRecorder::instance();
  auto manager = RunPythonManage::instance();
  EXPECT_FALSE(manager->isSearchlistUrl("list=1&watch"));
  EXPECT_FALSE(manager->isUrlInSupportedSites("anything"));

  manager->loadDefaultParams(R"({
    "PlaylistUrls": [["list=", "watch"], [""], [], "text", [1, "only"]],
    "MixedUrls": [["mix"]],
    "CookiesTags": [["site.a", "SID"], ["x", "y", "z"], ["", "ALL"]],
    "SupportSites": ["site.a", "", 5],
    "SitesLoginUrl": [["site.a", "http://login.a/"]]
  })");
  const struct {
    std::string link;
    bool playlist, mixed, supported;
  } rows[] = {
      {"http://site.a/watch?list=1", true, false, true},
      {"http://site.a/watch", false, false, true},
      {"http://site.b/only", true, false, false},  // the number reads as an empty text
      {"http://site.b/mix", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(manager->isSearchlistUrl(row.link), row.playlist);
    EXPECT_EQ(manager->isSearchMixedUlr(row.link), row.mixed);
    EXPECT_EQ(manager->isUrlInSupportedSites(row.link), row.supported);
  }
  EXPECT_TRUE(manager->isLoginCookiesTagMatched("http://site.a/", "SID"));
  EXPECT_FALSE(manager->isLoginCookiesTagMatched("http://site.a/", "SI"));
  EXPECT_FALSE(manager->isLoginCookiesTagMatched("http://x/", "y"));  // three texts: skipped
  EXPECT_TRUE(manager->isLoginCookiesTagMatched("http://any/", "ALL"));  // empty site text
  const auto sites = CallbackRecorder::instance().events(CallbackKind::SitesLoginUrlInfo);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].text, "[\n   [ \"site.a\", \"http://login.a/\" ]\n]\n");

  // A second document appends to the link lists, replaces tags and sites;
  // a missing SitesLoginUrl sends nothing.
  manager->loadDefaultParams(R"({"PlaylistUrls": [["/playlist"]], "CookiesTags": [["site.c", "T"]],
                                 "SupportSites": ["site.c"], "SitesLoginUrl": []})");
  EXPECT_TRUE(manager->isSearchlistUrl("http://site.a/watch?list=1"));
  EXPECT_TRUE(manager->isSearchlistUrl("http://site.c/playlist"));
  EXPECT_FALSE(manager->isLoginCookiesTagMatched("http://site.a/", "SID"));
  EXPECT_TRUE(manager->isLoginCookiesTagMatched("http://site.c/", "T"));
  EXPECT_FALSE(manager->isUrlInSupportedSites("http://site.a/"));
  EXPECT_TRUE(manager->isUrlInSupportedSites("http://site.c/"));

  // Not JSON, or not an object: nothing changes.
  for (const char* bad : {"{not json", "[[\"x\"]]", ""}) manager->loadDefaultParams(bad);
  EXPECT_TRUE(manager->isUrlInSupportedSites("http://site.c/"));
  EXPECT_EQ(CallbackRecorder::instance().events(CallbackKind::SitesLoginUrlInfo).size(), 1u);
}

}  // namespace
