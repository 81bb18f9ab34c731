#pragma once
// The frame of the tests that start downloads through the engine's exports:
// a loopback server, a scratch folder and the process's callback recorder,
// with every task ended after each test so that none outlives its server.
// The test kit's names these tests use throughout come with it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fetchengine.h"
#include "support/callback_recorder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CallbackEvent;
using testkit::CallbackKind;
using testkit::CallbackRecorder;
using testkit::FaultPlan;
using testkit::HttpServer;

namespace testkit {

class EngineDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder = &CallbackRecorder::instance(); }
  void TearDown() override { terminationAll(); }

  // Done reports for the whole task (thread group -1).
  size_t doneCount(int id) const {
    size_t n = 0;
    for (const auto& e : recorder->events(CallbackKind::DownloadDone, id)) n += e.arg(0) == -1;
    return n;
  }

  // The code of every begin report, in order.
  std::vector<int64_t> beginCodes(int id) const {
    std::vector<int64_t> codes;
    for (const auto& e : recorder->events(CallbackKind::DownloadBegin, id)) codes.push_back(e.arg(0));
    return codes;
  }

  // Requests the server took whose path starts with prefix.
  size_t requestsUnder(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }

  // Every answer the server started has ended.
  bool allAnswersEnded() const {
    for (const auto& r : server.requests()) {
      if (r.finished == std::chrono::steady_clock::time_point{}) return false;
    }
    return true;
  }

  HttpServer server;
  TempDir dir;
  CallbackRecorder* recorder = nullptr;
};

}  // namespace testkit
