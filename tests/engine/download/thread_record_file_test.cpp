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

// Builds the in-memory form of a table entry. It leaves partOf and cut at their defaults, so a
// test that wants a piece sets partOf itself. sharesStop says that the range's last byte is also
// the first byte of the next segment, which changes what a finished segment claims on disk.
std::shared_ptr<ThreadDownloadRecord> record(const Rec& r, bool sharesStop) {
  auto rec = std::make_shared<ThreadDownloadRecord>();
  rec->idx.store(r.idx);
  rec->start.store(r.start);
  rec->stop.store(r.stop);
  rec->writed.store(r.writed);
  rec->sharesStop.store(sharesStop);
  return rec;
}

TEST(ThreadRecordFileTest, RecordsAndPiecesLandAtTheirPlace) {
  testkit::TempDir dir;
  const std::string target = dir.file("file.bin");
  ThreadRecordFile file(target);
  EXPECT_EQ(file.path(), target + ".new1");
  EXPECT_EQ(file.validatorPath(), target + ".new1.validator");
  ASSERT_TRUE(file.open());
  // The ranges are 0-500000, 500000-1000000 and 1000000-1499999: the first two end on the byte
  // where the next one starts, the last ends at the file's last byte.
  auto plan = planFor(1500000, 3);
  file.writeCount(3);
  // Written out of order: each at 4 + 32 * idx.
  plan[2].writed = 1000;
  // Record 2 lands at byte 4 + 32 * 2 = 68, before anything has been written for records 0 and 1.
  file.write(*record(plan[2], false));
  plan[0].writed = 77;
  // This segment shares its stop byte too, but it is unfinished, so its 77 goes to disk unchanged.
  file.write(*record(plan[0], true));
  // A finished segment claims its whole inclusive range, the shared byte
  // included.
  auto finished = record(plan[1], true);
  // In memory a finished sharing segment counts up to, but not including, the shared byte: 1000000
  // - 500000 = 500000. On disk it has to claim 500001, the figure that the expected table gets
  // below.
  finished->writed.store(plan[1].stop - plan[1].start);
  file.write(*finished);
  // Pieces after the segments, at the same rule; a piece claims what it
  // wrote, however far its range goes.
  auto piece = record({400, 900000, 999999, 5000}, false);
  // partOf has to be set before the write, since it marks the record as a piece of segment 1 and
  // not a segment. The range holds 100000 bytes and the claim stays at 5000.
  piece->partOf.store(1);
  file.write(*piece);
  // A finished piece: 1200000-1200099 holds 100 bytes and all 100 are claimed. It shares no stop
  // byte, so nothing is added to the claim.
  auto done = record({321, 1200000, 1200099, 100}, false);
  done->partOf.store(2);
  file.write(*done);
  // Keys past the slots a reader looks at are never written.
  auto far = record({320 + 4096, 1300000, 1499999, 10}, false);
  far->partOf.store(2);
  file.write(*far);
  auto expected = plan;
  expected[1].writed = plan[1].stop - plan[1].start + 1;
  const std::string segments = recordFileBytes(3, expected);
  EXPECT_EQ(testkit::readFile(target + ".new1"),
            withPieces(segments, {{321, {321, 1200000, 1200099, 100}},
                                  {400, {400, 900000, 999999, 5000}}}));
  // A cleared slot reads zeros; dropping the pieces leaves the segments.
  file.clearPiece(400);
  EXPECT_EQ(testkit::readFile(target + ".new1"),
            withPieces(segments, {{321, {321, 1200000, 1200099, 100}}, {400, {0, 0, 0, 0}}}));
  // The argument is the number of segments to keep: the file is cut back to the count and three
  // records, 4 + 32 * 3 = 100 bytes.
  file.dropPieces(3);
  file.close();
  EXPECT_EQ(testkit::readFile(target + ".new1"), segments);
}

// The pieces a resume keeps from a record file's piece area, and how it
// cuts their segments: anything doubtful is left out, so that its bytes are
// fetched again rather than trusted.
TEST(ThreadRecordFileTest, OnlyPiecesThatFitTheirSegmentAreKept) {
  constexpr int64_t kSize = 6000000;
  // 0-2000000 finished, 2000000-4000000 at 100000, 4000000-5999999 not
  // begun: the segments claim the data file's first 2100000 bytes.
  auto plan = planFor(kSize, 3);
  // The claim on disk includes the shared byte, so it is 2000001 for the range 0-2000000.
  plan[0].writed = plan[0].stop - plan[0].start + 1;
  plan[1].writed = 100000;
  const std::string segments = recordFileBytes(3, plan);
  // The fields of a loaded piece that the cases compare. The slot it came from is left out, as
  // pieces are expected in order of their start and not of their slot.
  struct Kept {
    int64_t start;
    int64_t stop;
    int64_t writed;
    int32_t partOf;
    bool operator==(const Kept& o) const {
      return start == o.start && stop == o.stop && writed == o.writed && partOf == o.partOf;
    }
  };
  struct Case {
    const char* name;
    std::vector<PieceSlot> slots;
    // Length of the data file as told to the loaders. A piece counts only if its start plus its
    // claim lies within it: 3000000 + 70000 needs 3070000 bytes, and 3069999 is one too few.
    int64_t dataSize;
    std::vector<Kept> kept;
    // The last byte a segment still fetches itself, or -1 when no piece was taken from it. A piece
    // starting at 3000000 cuts its segment at 2999999.
    std::vector<int64_t> cuts;  // per segment after loading
  };
  // Pieces are taken by start, and a later one shortens the one before it. With pieces at 3000000
  // and 3500000, the first then ends at 3499999 and may claim at most 500000 bytes. A claim of
  // 600000 would reach into the second piece, so the second is left out and the first keeps its
  // range up to 3999999. Segment 1 stops at 4000000, but that byte belongs to segment 2, so a
  // piece of segment 1 may reach 3999999 at most.
  const std::vector<Case> cases = {
      {"none", {}, kSize, {}, {-1, -1, -1}},
      {"one piece", {{320, {320, 3000000, 3999999, 70000}}}, kSize,
       {{3000000, 3999999, 70000, 1}}, {-1, 2999999, -1}},
      {"a piece of a piece, found in any slot order",
       {{330, {330, 3500000, 3999999, 1000}}, {320, {320, 3000000, 3999999, 500000}}}, kSize,
       {{3000000, 3499999, 500000, 1}, {3500000, 3999999, 1000, 1}}, {-1, 2999999, -1}},
      {"pieces of two segments",
       {{320, {320, 3000000, 3999999, 10}}, {321, {321, 5000000, 5999999, 1000000}}}, kSize,
       {{3000000, 3999999, 10, 1}, {5000000, 5999999, 1000000, 2}}, {-1, 2999999, 4999999}},
      {"an idx that is not its slot", {{321, {320, 3000000, 3999999, 70000}}}, kSize, {},
       {-1, -1, -1}},
      {"a cleared slot", {{320, {0, 0, 0, 0}}}, kSize, {}, {-1, -1, -1}},
      {"a claim that overlaps the piece before",
       {{320, {320, 3000000, 3999999, 600000}}, {321, {321, 3500000, 3999999, 1000}}}, kSize,
       {{3000000, 3999999, 600000, 1}}, {-1, 2999999, -1}},
      {"two pieces at one start",
       {{320, {320, 3000000, 3999999, 0}}, {321, {321, 3000000, 3999999, 1000}}}, kSize,
       {{3000000, 3999999, 0, 1}}, {-1, 2999999, -1}},
      {"a claim past the data file", {{320, {320, 3000000, 3999999, 70000}}}, 3069999, {},
       {-1, -1, -1}},
      {"a claim that just fits the data file", {{320, {320, 3000000, 3999999, 70000}}}, 3070000,
       {{3000000, 3999999, 70000, 1}}, {-1, 2999999, -1}},
      {"a piece in a finished segment", {{320, {320, 1000000, 1999999, 100}}}, kSize, {},
       {-1, -1, -1}},
      {"a piece inside its segment's own claim", {{320, {320, 2050000, 3999999, 10}}}, kSize, {},
       {-1, -1, -1}},
      {"a piece at a segment's start", {{320, {320, 4000000, 5999999, 10}}}, kSize, {},
       {-1, -1, -1}},
      {"a range past its segment's own end", {{320, {320, 3000000, 4000000, 10}}}, kSize, {},
       {-1, -1, -1}},
      {"a claim longer than its range", {{320, {320, 3000000, 3000099, 101}}}, kSize, {},
       {-1, -1, -1}},
      {"a negative claim", {{320, {320, 3000000, 3999999, -1}}}, kSize, {}, {-1, -1, -1}},
      {"past the file's end", {{320, {320, 7000000, 7999999, 1}}}, kSize, {}, {-1, -1, -1}},
      {"a slot past those a reader looks at", {{320 + 4096, {320 + 4096, 3000000, 3999999, 1}}},
       kSize, {}, {-1, -1, -1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string target = dir.file("p" + std::to_string(n++));
    // The bytes are laid down directly because write() places a record by its idx and could not
    // produce a slot whose idx disagrees with it.
    testkit::writeFile(target + ".new1", withPieces(segments, c.slots));
    ThreadRecordFile file(target);
    ASSERT_TRUE(file.open());
    std::vector<std::shared_ptr<ThreadDownloadRecord>> loaded;
    // The segments have to be loaded first: loadPieces checks each piece against their ranges and
    // claims, and sets cut on these same records. Doubtful pieces must not make the segment table
    // itself fail.
    ASSERT_TRUE(file.loadTrusted(kSize, 3, c.dataSize, loaded));
    std::vector<Kept> kept;
    for (const auto& p : file.loadPieces(kSize, c.dataSize, loaded)) {
      kept.push_back({p->start.load(), p->stop.load(), p->writed.load(), p->partOf.load()});
    }
    EXPECT_TRUE(kept == c.kept) << kept.size() << " kept";
    std::vector<int64_t> cuts;
    // Checked for refused pieces as well: a cut left behind without its piece would leave a range
    // that nobody fetches.
    for (const auto& r : loaded) cuts.push_back(r->cut.load());
    EXPECT_EQ(cuts, c.cuts);
  }
}

TEST(ThreadRecordFileTest, OnlyARecordFileThatFitsThePlanIsTrusted) {
  constexpr int64_t kSize = 1500000;
  const auto plan = planFor(kSize, 3);
  // Copies the plan with one claim per segment, so the list must have as many entries as the plan
  // has records.
  auto with = [&plan](std::vector<int64_t> writed) {
    auto recs = plan;
    for (size_t i = 0; i < recs.size(); ++i) recs[i].writed = writed[i];
    return recs;
  };
  // Segment 1 now starts at 500001 where the plan has 500000; one byte off is enough to refuse the
  // whole file.
  auto moved = plan;
  moved[1].start += 1;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t dataSize;
    bool trusted;
    // Empty when the file is refused: loadTrusted must then leave no records behind, not even
    // those that fitted.
    std::vector<int64_t> writed;  // as loaded
  };
  // Loading reverses what writing does to a finished sharing segment: 500001 on disk becomes
  // 500000 in memory, while the last segment's 500000 stays. A claim of 500002 is more than the
  // range holds. The data file must reach the furthest claim, here 1000000 + 300 = 1000300 bytes.
  // Cutting at 80 bytes ends inside record 2, which spans bytes 68 to 99.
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
    // Opening succeeds even for contents that do not fit; only loadTrusted judges them.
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
  // The record file is not opened in this test: the validator is a file of its own and works
  // without it.
  ThreadRecordFile file(dir.file("v.bin"));
  EXPECT_EQ(file.readValidator(), "");
  file.writeValidator("\"etag-1\"");
  EXPECT_EQ(file.readValidator(), "\"etag-1\"");
  file.writeValidator("W");
  EXPECT_EQ(file.readValidator(), "W") << "a shorter value replaces the longer one whole";
  // Written past writeValidator to plant a second line. The value is refused whole, not cut back
  // to its first line, so no extra header line can come out of it.
  testkit::writeFile(file.validatorPath(), "\"a\"\r\nX-Injected: 1");
  EXPECT_EQ(file.readValidator(), "");
  // An empty value removes the file, which then reads the same as one that was never written.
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
  // After a failed open nothing was created here, so neither the link nor the file it leads to may
  // be removed.
  linked.dropIfCreated();
  EXPECT_EQ(testkit::readFile(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(target + ".new1"));

  // An earlier download's record file stays; one made here goes.
  const std::string earlier = dir.file("earlier.bin");
  testkit::writeFile(earlier + ".new1", "old");
  ThreadRecordFile kept(earlier);
  ASSERT_TRUE(kept.open());
  // open() notes whether it made the file or found it, and dropIfCreated goes by that note. It
  // must therefore follow open() on the same object.
  kept.dropIfCreated();
  EXPECT_EQ(testkit::readFile(earlier + ".new1"), "old");
  ThreadRecordFile made(dir.file("new.bin"));
  ASSERT_TRUE(made.open());
  made.dropIfCreated();
  EXPECT_FALSE(fs::exists(dir.file("new.bin") + ".new1"));
}

}  // namespace

// Which table a start trusts: the records written as blocks came when they
// were written in this boot (or by a version that kept no other), only
// what a sync covered after a restart of the machine or a failed sync.
TEST(ThreadRecordFileTest, AfterARestartOfTheMachineOnlyTheSyncedClaimsAreTrusted) {
  constexpr int64_t kSize = 1500000;
  const auto plan = planFor(kSize, 3);
  // None writes neither a synced table nor a boot stamp. The other three write both; AnotherBoot
  // then has its stamped id changed, and SyncFailed withdraws the written claims.
  enum class Mark { None, ThisBoot, AnotherBoot, SyncFailed };
  struct Case {
    const char* name;
    Mark mark;
    ThreadRecordFile::Claims trusted;
    std::vector<int64_t> writed;  // as loaded
    int64_t piece;                // bytes of the piece loaded
  };
  const std::vector<Case> cases = {
      {"a file of an older version", Mark::None, ThreadRecordFile::Claims::Written,
       {400, 500, 600}, 700},
      {"written in this boot", Mark::ThisBoot, ThreadRecordFile::Claims::Written,
       {400, 500, 600}, 700},
      {"written in another boot", Mark::AnotherBoot, ThreadRecordFile::Claims::Synced,
       {100, 200, 300}, 50},
      {"a sync failed since", Mark::SyncFailed, ThreadRecordFile::Claims::Synced,
       {100, 200, 300}, 50},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string target = dir.file("t" + std::to_string(n++));
    {
      ThreadRecordFile file(target);
      ASSERT_TRUE(file.open());
      file.writeCount(3);
      std::vector<ThreadRecordFile::Slot> synced;
      const int64_t written[] = {400, 500, 600};
      const int64_t covered[] = {100, 200, 300};
      for (int i = 0; i < 3; ++i) {
        auto rec = record(plan[static_cast<size_t>(i)], i < 2);
        rec->writed.store(covered[i]);
        // The slot is taken while the record still holds the covered amount, and only then is the
        // count raised for the written table. In the other order both tables would agree and the
        // test could not tell which one was read.
        synced.push_back(ThreadRecordFile::slotOf(*rec));
        rec->writed.store(written[i]);
        file.write(*rec);
      }
      // A piece of the second segment, past what that segment claims.
      auto piece = record({320, 600000, plan[1].stop - 1, 50}, false);
      piece->partOf.store(1);
      synced.push_back(ThreadRecordFile::slotOf(*piece));
      piece->writed.store(700);
      file.write(*piece);
      if (c.mark != Mark::None) {
        file.writeSynced(3, synced);
        file.stampBoot();
      }
      // Comes after the stamp, so the boot id still matches and the failed sync alone has to turn
      // the choice to the synced table.
      if (c.mark == Mark::SyncFailed) file.distrustWritten();
      ASSERT_TRUE(file.close());
    }
    if (c.mark == Mark::AnotherBoot) {
      std::string bytes = testkit::readFile(target + ".new1");
      // The id is 36 characters of text, eight bytes into the boot stamp. The replacement has the
      // same length, so nothing after it moves.
      bytes.replace(ThreadRecordFile::kBootAt + 8, 36, "0b1d2c3e-4f50-4617-8829-3a4b5c6d7e8f");
      testkit::writeFile(target + ".new1", bytes);
    }
    ThreadRecordFile file(target);
    ASSERT_TRUE(file.open());
    EXPECT_EQ(file.trusted(), c.trusted);
    std::vector<std::shared_ptr<ThreadDownloadRecord>> loaded;
    // Both loaders get the same choice of table, so that segments and pieces are not mixed from
    // two different ones. The data size is the full size, which rules out a short data file as a
    // reason to refuse.
    ASSERT_TRUE(file.loadTrusted(kSize, 3, kSize, loaded, file.trusted()));
    std::vector<int64_t> writed;
    for (const auto& r : loaded) writed.push_back(r->writed.load());
    EXPECT_EQ(writed, c.writed);
    const auto pieces = file.loadPieces(kSize, kSize, loaded, file.trusted());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0]->writed.load(), c.piece);
    // The segments' records read as they always did, whatever follows.
    EXPECT_EQ(leAt(testkit::readFile(target + ".new1"), 0, 4), 3u);
  }
}
