// Block streams and the chunk download against the loopback server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dash/helpers/block_stream.h"
#include "dash/mpd/elements.h"
#include "dash/mpd/segment.h"
#include "support/http_server.h"
#include "support/self_signed_cert.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dash::helpers::BlockStream;
using dash::helpers::DataBlock;
using dash::helpers::SyncedBlockStream;
using dash::network::ChunkDownloadState;
using testkit::FaultPlan;
using testkit::HttpServer;

// Checks the byte queues that carry downloaded data, then whole segment downloads that are built
// on a URL. The BlockStream tests run on one thread, while the SyncedBlockStream test starts
// readers that must block until data or the end of the stream arrives. The ChunkTest cases make a
// segment, start it with beginDownload and take its bytes with read, as a Listener records the
// state changes. Because those reports can arrive after the last byte was read, the tests wait for
// them before comparing. Expected bodies come from HttpServer::pattern, so a wrong offset shows as
// wrong bytes.
DataBlock* block(const std::string& bytes) {
  return dash::helpers::makeBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  static_cast<std::uint32_t>(bytes.size()));
}

std::string text(const std::uint8_t* data, int n) {
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

TEST(BlockStreamTest, ReadsAcrossBlocksAndKeepsTheRemainder) {
  BlockStream stream;
  stream.appendBlock(block("abcd"));
  stream.appendBlock(block("efghijkl"));
  std::uint8_t buffer[16];
  // Takes all 4 bytes of the first block and 6 of the second, which leaves "kl" as a shortened
  // block.
  ASSERT_EQ(stream.readBytes(buffer, 10), 10);
  EXPECT_EQ(text(buffer, 10), "abcdefghij");
  ASSERT_NE(stream.firstBlock(), nullptr);
  EXPECT_EQ(stream.firstBlock()->len, 2u) << "one block of the last two bytes";
  EXPECT_EQ(stream.byteCount(), 2u);

  stream.prependBlock(block("XY"));
  EXPECT_EQ(stream.byteAtPosition(1), 'Y');
  // The return type is a byte, so 255 for a position past the end looks the same as a stored 0xff;
  // byteCount tells them apart.
  EXPECT_EQ(stream.byteAtPosition(4), 255) << "past the end";
  // Copies from offset 1 up to the end, 3 of the 4 bytes held, and removes nothing: readAll below
  // still finds "XYkl".
  EXPECT_EQ(stream.copyOut(buffer, 16, 1), 3);
  EXPECT_EQ(text(buffer, 3), "Ykl");
  EXPECT_EQ(stream.copyOut(buffer, 16, 4), 0);
  // Unlike readBytes, which gives what there is, readBlock is all or nothing: asked for 5 of 4
  // bytes it returns null and leaves them in place.
  EXPECT_EQ(stream.readBlock(5), nullptr) << "fewer bytes than asked";
  // The caller owns the returned block and has to release it with freeBlock.
  std::unique_ptr<DataBlock, void (*)(DataBlock*)> all(stream.readAll(), dash::helpers::freeBlock);
  ASSERT_TRUE(all);
  EXPECT_EQ(text(all->data, static_cast<int>(all->len)), "XYkl");
  EXPECT_EQ(stream.byteCount(), 0u);
}

TEST(BlockStreamTest, SplitAndDiscard) {
  BlockStream stream;
  stream.appendBlock(block("abc"));
  stream.appendBlock(block("defg"));
  // More than the 7 bytes held gives null, whereas a split at 0 gives a stream that exists and is
  // empty.
  std::unique_ptr<BlockStream> none(stream.splitFront(8));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(stream.byteCount(), 7u) << "unchanged";
  std::unique_ptr<BlockStream> empty(stream.splitFront(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->byteCount(), 0u);
  // The cut falls inside the second block: "abc" and "de" move to the new stream and "fg" stays
  // behind.
  std::unique_ptr<BlockStream> front(stream.splitFront(5));
  ASSERT_TRUE(front);
  std::uint8_t buffer[8];
  ASSERT_EQ(front->readBytes(buffer, 8), 5);
  EXPECT_EQ(text(buffer, 5), "abcde");
  EXPECT_EQ(stream.byteCount(), 2u);
  stream.appendBlock(block("hij"));
  // The stream holds "fg" and "hij"; discarding 3 bytes crosses the block border and leaves "ij".
  stream.discardBytes(3);
  EXPECT_EQ(stream.byteAtPosition(0), 'i');
  stream.discardFrontBlock();
  EXPECT_EQ(stream.byteCount(), 0u);
  // On an empty stream both discards do nothing, even for more bytes than are held, and detaching
  // gives null.
  stream.discardFrontBlock();
  stream.discardBytes(10);
  EXPECT_EQ(stream.detachFrontBlock(), nullptr);
}

TEST(BlockStreamTest, SyncedReaderWaitsForDataOrTheEnd) {
  SyncedBlockStream stream;
  std::uint8_t buffer[32];
  // Asks for 32 bytes but is satisfied by the first 5: a blocked read waits for some data, not for
  // a full buffer.
  auto reader = std::async(std::launch::async, [&] { return stream.readBytes(buffer, 32); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "nothing to read yet";
  stream.appendBlock(block("hello"));
  ASSERT_EQ(reader.get(), 5);
  EXPECT_EQ(text(buffer, 5), "hello");

  stream.appendBlock(block("12345678"));
  auto peeker = std::async(std::launch::async, [&] { return stream.copyOut(buffer, 4, 10); });
  EXPECT_EQ(peeker.wait_for(50ms), std::future_status::timeout) << "8 bytes held, offset 10";
  // Position 8 needs 9 bytes, so the one-byte append below releases this reader, while the copy
  // from offset 10 stays blocked.
  auto byte = std::async(std::launch::async, [&] { return stream.byteAtPosition(8); });
  EXPECT_EQ(byte.wait_for(20ms), std::future_status::timeout);
  stream.appendBlock(block("9"));
  EXPECT_EQ(byte.get(), '9');
  // The end of the stream releases waiting readers but drops nothing: the 9 bytes can still be
  // read, and after them calls return at once with 0, null or 255.
  stream.setEndOfStream(true);
  EXPECT_EQ(peeker.get(), 0) << "the end came with 9 bytes";
  EXPECT_EQ(stream.readBytes(buffer, 32), 9);
  EXPECT_EQ(stream.readBytes(buffer, 32), 0);
  EXPECT_EQ(stream.readAll(), nullptr);
  EXPECT_EQ(stream.byteAtPosition(0), 255);
}

// Records the listener calls in order.
class Listener : public dash::network::IChunkDownloadListener {
 public:
  void onBytesReceived(std::uint64_t total) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastBytes = total;
  }
  void onStateChanged(ChunkDownloadState state) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
  }
  std::vector<ChunkDownloadState> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  std::uint64_t bytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return lastBytes;
  }
  // Guards both records, since the test reads them while a download may still be reporting.
  std::mutex mutex;
  std::uint64_t lastBytes = 0;
  std::vector<ChunkDownloadState> states;
};

class ChunkTest : public ::testing::Test {
 protected:
  // libcurl's global set-up runs once, before a test of this suite starts a download.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  std::unique_ptr<dash::mpd::ISegment> segment(const std::string& url,
                                               const std::string& range = "") {
    // The last argument is a type number that comes back from getType() of the recorded
    // transaction; the raw pointer belongs to the caller.
    return std::unique_ptr<dash::mpd::ISegment>(dash::mpd::makeSegment({}, url, range, 4));
  }

  static std::string readAll(dash::mpd::ISegment& chunk) {
    std::string out;
    std::uint8_t buffer[65536];
    for (;;) {
      // A count of 0 and a negative one both end the loop, so a download that fails before its
      // first byte reads as an empty string.
      const int n = chunk.read(buffer, sizeof(buffer));
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
  }

  // Each test gets its own server, and as a fixture member it outlives the segments that are
  // locals of the test.
  HttpServer server;
};

TEST_F(ChunkTest, DownloadsTheRangeAndRecordsTheTransaction) {
  server.serveGenerated("/piece", 100000);
  auto chunk = segment(server.url("/piece"), "1000-1999");
  Listener listener;
  chunk->addListener(&listener);
  ASSERT_TRUE(chunk->beginDownload());
  EXPECT_FALSE(chunk->beginDownload()) << "one download per chunk";
  // Both ends of the range count, so 1000-1999 is 1000 bytes starting at offset 1000 of the
  // pattern.
  EXPECT_EQ(readAll(*chunk), HttpServer::pattern(1000, 1000));
  ASSERT_TRUE(testkit::waitFor([&] { return listener.seen().size() == 2; }));
  EXPECT_EQ(listener.seen(), (std::vector<ChunkDownloadState>{dash::network::kRunning,
                                                               dash::network::kCompleted}));
  EXPECT_EQ(listener.bytes(), 1000u);
  EXPECT_EQ(server.requests().at(0).range, "bytes=1000-1999");
  ASSERT_EQ(chunk->getHttpTransactions().size(), 1u);
  const auto* t = chunk->getHttpTransactions()[0];
  EXPECT_EQ(t->getResponseCode(), 206);
  EXPECT_EQ(t->getType(), 4);
  EXPECT_EQ(t->getRange(), "1000-1999");
  EXPECT_EQ(t->getUrl(), server.url("/piece"));
  EXPECT_FALSE(t->getRequestTime().empty());
  EXPECT_FALSE(t->getResponseTime().empty());
  EXPECT_NE(t->getResponseHeaders().find("Content-Range"), std::string::npos);
  chunk->cancelDownload();  // completed: returns at once
}

TEST_F(ChunkTest, NotFoundCompletesWithoutBytes) {
  auto chunk = segment(server.url("/missing"));
  Listener listener;
  chunk->addListener(&listener);
  ASSERT_TRUE(chunk->beginDownload());
  std::uint8_t buffer[16];
  // The body of an error answer is not passed on; the download still ends as completed, and the
  // status is found in the transaction.
  EXPECT_EQ(chunk->read(buffer, sizeof(buffer)), 0);
  ASSERT_TRUE(testkit::waitFor([&] { return listener.seen().size() == 2; }));
  EXPECT_EQ(listener.seen().back(), dash::network::kCompleted);
  ASSERT_EQ(chunk->getHttpTransactions().size(), 1u);
  EXPECT_EQ(chunk->getHttpTransactions()[0]->getResponseCode(), 404);
}

TEST_F(ChunkTest, CancelEndsAStalledTransfer) {
  server.serveGenerated("/slow", 1000000);
  FaultPlan stall;
  // The server sends 1000 of the 1000000 bytes and then goes quiet, so the cancel has to end a
  // transfer in which nothing arrives.
  stall.stallAfter = 1000;
  server.setFaults("/slow", stall);
  auto chunk = segment(server.url("/slow"));
  Listener listener;
  chunk->addListener(&listener);
  chunk->cancelDownload();  // idle: returns at once
  ASSERT_TRUE(chunk->beginDownload());
  std::uint8_t buffer[4096];
  ASSERT_GT(chunk->read(buffer, sizeof(buffer)), 0);
  const auto before = std::chrono::steady_clock::now();
  chunk->cancelDownload();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Listeners hear of it outside the chunk's locks, right after.
  ASSERT_TRUE(testkit::waitFor([&] { return listener.seen().size() == 2; }));
  EXPECT_EQ(listener.seen(), (std::vector<ChunkDownloadState>{dash::network::kRunning,
                                                               dash::network::kCancelled}));
  // Locals are destroyed in reverse order, the listener before the chunk, so the chunk is made to
  // forget it first.
  chunk->removeListener(&listener);
}

TEST_F(ChunkTest, DestructorDuringADownloadWaitsForItsThread) {
  server.serveGenerated("/slow", 10000000);
  FaultPlan slow;
  // At this rate the 10000000 bytes take about 50 s, so a destructor that returns within 5 s must
  // have broken off the transfer.
  slow.bytesPerSecond = 200000;
  server.setFaults("/slow", slow);
  auto chunk = segment(server.url("/slow"));
  Listener listener;
  chunk->addListener(&listener);
  ASSERT_TRUE(chunk->beginDownload());
  // Running, with bytes in: the destructor meets a download in progress.
  ASSERT_TRUE(testkit::waitFor([&] {
    return listener.bytes() > 0 &&
           listener.seen() == std::vector<ChunkDownloadState>{dash::network::kRunning};
  }));
  std::uint8_t buffer[16];
  ASSERT_GT(chunk->peek(buffer, sizeof(buffer)), 0);
  const auto before = std::chrono::steady_clock::now();
  chunk.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Read without waiting: the cancelled report has to be delivered before the destructor returns.
  EXPECT_EQ(listener.seen().back(), dash::network::kCancelled);
}

// Serves chunks of a fixed text, then ends.
class Connection : public dash::network::IChunkConnection {
 public:
  int read(std::uint8_t* buffer, std::uint32_t size, dash::network::IChunk* chunk) override {
    EXPECT_EQ(size, 32768u);
    EXPECT_EQ(chunk->getPath(), "/c");
    // Calls 0, 1 and 2 deliver "part" and the fourth returns -1, which the chunk has to take as
    // the end.
    if (calls++ == 3) return -1;
    std::memcpy(buffer, "part", 4);
    return 4;
  }
  int calls = 0;
};

TEST_F(ChunkTest, ReadsFromAGivenConnection) {
  auto chunk = segment("http://127.0.0.1:1/c");
  Connection connection;
  ASSERT_TRUE(chunk->beginDownload(&connection));
  EXPECT_EQ(readAll(*chunk), "partpartpart");
  // The bytes came from the given connection, not from an HTTP request of the chunk's own, so no
  // transaction is recorded.
  EXPECT_TRUE(chunk->getHttpTransactions().empty());
}

TEST_F(ChunkTest, HttpsIsVerified) {
  const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
  const auto trusted = testkit::makeSelfSignedCert(exeDir / "tls");
  // The certificate is copied under a name with the process id and then renamed, so another test
  // process running from this folder never meets a half-written cacert.pem.
  const fs::path staged = exeDir / ("cacert.pem." + std::to_string(::getpid()));
  fs::copy_file(trusted.cert, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, exeDir / "cacert.pem");

  HttpServer tls(trusted);
  tls.serveGenerated("/s", 5000);
  auto good = segment(tls.url("/s"));
  ASSERT_TRUE(good->beginDownload());
  EXPECT_EQ(readAll(*good), HttpServer::pattern(0, 5000));
  ASSERT_FALSE(good->getHttpTransactions().empty());
  EXPECT_EQ(good->getHttpTransactions().back()->getResponseCode(), 200);

  testkit::TempDir other;
  // This certificate is made separately and is not in cacert.pem, so the handshake has to fail.
  HttpServer stranger(testkit::makeSelfSignedCert(other.path()));
  stranger.serveGenerated("/s", 5000);
  auto bad = segment(stranger.url("/s"));
  ASSERT_TRUE(bad->beginDownload());
  EXPECT_EQ(readAll(*bad), "");
  // Shows that no body was sent at all, not merely that the chunk threw away what it received.
  EXPECT_EQ(stranger.bodyBytesSent(), 0u);
}

}  // namespace
