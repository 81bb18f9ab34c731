#pragma once
// A work folder with a script package installed, as the updater leaves it,
// and waits for the script callbacks.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/debug_output.h"
#include "support/callback_recorder.h"
#include "support/temp_dir.h"

namespace scripttest {

class ScriptEnv {
 public:
  // root: the work root's name inside a fresh temporary folder.
  explicit ScriptEnv(const std::string& package, const std::string& root = "work") {
    rootPath_ = (dir_.path() / root).string() + "/";
    scriptsPath_ = rootPath_ + ".kavel/youtubedl3/";
    std::filesystem::create_directories(scriptsPath_);
    if (!package.empty()) {
      std::filesystem::copy(package, scriptsPath_, std::filesystem::copy_options::recursive);
    }
    appPath_ = (dir_.path() / "app").string() + "/";
    std::filesystem::create_directories(appPath_);
  }

  // The WorkPathSpec the application passes.
  std::string spec() const { return rootPath_ + "\"" + appPath_; }
  const std::string& scriptsPath() const { return scriptsPath_; }
  const std::string& appPath() const { return appPath_; }
  std::string resultsPath() const { return rootPath_ + ".kavel/results/"; }

 private:
  testkit::TempDir dir_;
  std::string rootPath_;
  std::string scriptsPath_;
  std::string appPath_;
};

// Captures the engine's log lines.
class LogCapture {
 public:
  LogCapture() {
    previous_ = platform::setDebugSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += line;
    });
  }
  ~LogCapture() { platform::setDebugSink(previous_); }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  platform::DebugSink previous_;
};

inline std::optional<testkit::CallbackEvent> waitAnswer(
    testkit::CallbackKind kind, int id,
    std::chrono::milliseconds deadline = std::chrono::seconds(90)) {
  return testkit::CallbackRecorder::instance().waitForEvent(testkit::isEvent(kind, id), deadline);
}

inline Json::Value parseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) << text;
  return root;
}

}  // namespace scripttest
