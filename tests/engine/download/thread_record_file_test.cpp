// The record file and validator of a segmented download on their own, on
// real files: the bytes written, which record files a resume trusts, and
// the validator beside them.
#include "download/thread_record_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/segment_plan.h"
#include "record_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<ThreadDownloadRecord> record(const Rec& r, bool sharesStop) {
  auto rec = std::make_shared<ThreadDownloadRecord>();
  rec->idx.store(r.idx);
  rec->start.store(r.start);
  rec->stop.store(r.stop);
  rec->writed.store(r.writed);
  rec->sharesStop.store(sharesStop);
  return rec;
}

TEST(ThreadRecordFileTest, RecordsLandAtTheirPlaceAndPiecesNowhere) {
  testkit::TempDir dir;
  const std::string target = dir.file("file.bin");
  ThreadRecordFile file(target);
  EXPECT_EQ(file.path(), target + ".new1");
  EXPECT_EQ(file.validatorPath(), target + ".new1.validator");
  ASSERT_TRUE(file.open());
  auto plan = planFor(1500000, 3);
  file.writeCount(3);
  // Written out of order: each at 4 + 32 * idx.
  plan[2].writed = 1000;
  file.write(*record(plan[2], false));
  plan[0].writed = 77;
  file.write(*record(plan[0], true));
  // A finished segment claims its whole inclusive range, the shared byte
  // included.
  auto finished = record(plan[1], true);
  finished->writed.store(plan[1].stop - plan[1].start);
  file.write(*finished);
  auto piece = record({400, 900000, 999999, 5000}, false);
  piece->partOf.store(1);
  file.write(*piece);
  file.close();
  auto expected = plan;
  expected[1].writed = plan[1].stop - plan[1].start + 1;
  EXPECT_EQ(testkit::readFile(target + ".new1"), recordFileBytes(3, expected));
}

TEST(ThreadRecordFileTest, OnlyARecordFileThatFitsThePlanIsTrusted) {
  constexpr int64_t kSize = 1500000;
  const auto plan = planFor(kSize, 3);
  auto with = [&plan](std::vector<int64_t> writed) {
    auto recs = plan;
    for (size_t i = 0; i < recs.size(); ++i) recs[i].writed = writed[i];
    return recs;
  };
  auto moved = plan;
  moved[1].start += 1;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t dataSize;
    bool trusted;
    std::vector<int64_t> writed;  // as loaded
  };
  const std::vector<Case> cases = {
      {"as planned", recordFileBytes(3, with({100, 200, 300})), kSize, true, {100, 200, 300}},
      // The shared stop byte is the next segment's own.
      {"finished segments", recordFileBytes(3, with({500001, 500001, 500000})), kSize, true,
       {500000, 500000, 500000}},
      {"another count", recordFileBytes(4, with({1, 1, 1})), kSize, false, {}},
      {"a start the plan does not make", recordFileBytes(3, moved), kSize, false, {}},
      {"more written than the segment holds", recordFileBytes(3, with({0, 500002, 0})), kSize,
       false, {}},
      {"cut short", recordFileBytes(3, with({1, 2, 3})).substr(0, 80), kSize, false, {}},
      {"a data file shorter than the records claim", recordFileBytes(3, with({0, 0, 300})),
       1000299, false, {}},
      {"a data file just long enough", recordFileBytes(3, with({0, 0, 300})), 1000300, true,
       {0, 0, 300}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string target = dir.file("t" + std::to_string(n++));
    testkit::writeFile(target + ".new1", c.bytes);
    ThreadRecordFile file(target);
    ASSERT_TRUE(file.open());
    std::vector<std::shared_ptr<ThreadDownloadRecord>> loaded;
    EXPECT_EQ(file.loadTrusted(kSize, 3, c.dataSize, loaded), c.trusted);
    std::vector<int64_t> writed;
    for (const auto& r : loaded) writed.push_back(r->writed.load());
    EXPECT_EQ(writed, c.writed);
    // Opening never changes what is there: reading is for the caller.
    file.close();
    EXPECT_EQ(testkit::readFile(target + ".new1"), c.bytes);
  }
}

TEST(ThreadRecordFileTest, TheValidatorIsOneHeaderLineOrNothing) {
  testkit::TempDir dir;
  ThreadRecordFile file(dir.file("v.bin"));
  EXPECT_EQ(file.readValidator(), "");
  file.writeValidator("\"etag-1\"");
  EXPECT_EQ(file.readValidator(), "\"etag-1\"");
  file.writeValidator("W");
  EXPECT_EQ(file.readValidator(), "W") << "a shorter value replaces the longer one whole";
  testkit::writeFile(file.validatorPath(), "\"a\"\r\nX-Injected: 1");
  EXPECT_EQ(file.readValidator(), "");
  file.writeValidator("");
  EXPECT_FALSE(fs::exists(file.validatorPath()));
}

TEST(ThreadRecordFileTest, ALinkAtTheNameIsNeverOpenedAndOnlyOwnFilesAreDropped) {
  testkit::TempDir dir;
  const std::string victim = dir.file("victim");
  testkit::writeFile(victim, "keep");
  const std::string target = dir.file("linked.bin");
  fs::create_symlink(victim, target + ".new1");
  ThreadRecordFile linked(target);
  EXPECT_FALSE(linked.open());
  linked.dropIfCreated();
  EXPECT_EQ(testkit::readFile(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(target + ".new1"));

  // An earlier download's record file stays; one made here goes.
  const std::string earlier = dir.file("earlier.bin");
  testkit::writeFile(earlier + ".new1", "old");
  ThreadRecordFile kept(earlier);
  ASSERT_TRUE(kept.open());
  kept.dropIfCreated();
  EXPECT_EQ(testkit::readFile(earlier + ".new1"), "old");
  ThreadRecordFile made(dir.file("new.bin"));
  ASSERT_TRUE(made.open());
  made.dropIfCreated();
  EXPECT_FALSE(fs::exists(dir.file("new.bin") + ".new1"));
}

}  // namespace
