// The merge job's read-ahead workers on their own: pieces come out in the
// order they went in, a skipped piece is dropped, and a stop refuses new
// pieces until the workers are reopened.
#include "media/piece_read_ahead.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/media/media_tools_support.h"
#include "support/temp_dir.h"

using mediatools::PieceSet;

namespace {

TEST(PieceReadAhead, HandsOutOpenedPiecesInOrderAndDropsTheSkipped) {
  const auto pieces = mediatools::pieces(PieceSet::AudioVideo);
  ASSERT_GE(pieces.size(), 3u);
  PieceReadAhead readAhead;
  for (const auto& piece : pieces) readAhead.add(piece);

  media::OpenedPiece first;
  ASSERT_TRUE(readAhead.take(pieces[0], first));
  EXPECT_EQ(first.path, pieces[0]);
  EXPECT_EQ(first.failure, 0);
  ASSERT_TRUE(first.input);
  EXPECT_FALSE(first.packets.empty());

  // The join went on with the third piece: the second is not kept for it.
  media::OpenedPiece third;
  ASSERT_TRUE(readAhead.take(pieces[2], third));
  EXPECT_EQ(third.path, pieces[2]);
  ASSERT_TRUE(third.input);
  media::OpenedPiece second;
  EXPECT_FALSE(readAhead.take(pieces[1], second));
  EXPECT_FALSE(second.input);
}

TEST(PieceReadAhead, SaysHowFarAPieceThatCannotBeOpenedGot) {
  testkit::TempDir dir;
  const std::string notMedia = dir.file("text.ts");
  testkit::writeFile(notMedia, std::string(4096, 'x'));
  const std::string missing = dir.file("missing.ts");
  PieceReadAhead readAhead;
  readAhead.add(missing);
  readAhead.add(notMedia);
  media::OpenedPiece gone;
  ASSERT_TRUE(readAhead.take(missing, gone));
  EXPECT_EQ(gone.failure, 1);
  EXPECT_FALSE(gone.input);
  media::OpenedPiece garbage;
  ASSERT_TRUE(readAhead.take(notMedia, garbage));
  EXPECT_NE(garbage.failure, 0);
  EXPECT_FALSE(garbage.input);
}

TEST(PieceReadAhead, AStopRefusesPiecesUntilReopened) {
  const std::string piece = mediatools::pieces(PieceSet::AudioVideo)[0];
  PieceReadAhead readAhead;
  readAhead.add(piece);
  readAhead.stop();
  media::OpenedPiece out;
  EXPECT_FALSE(readAhead.take(piece, out));
  readAhead.add(piece);
  EXPECT_FALSE(readAhead.take(piece, out));
  readAhead.reopen();
  readAhead.add(piece);
  ASSERT_TRUE(readAhead.take(piece, out));
  EXPECT_TRUE(out.input);
}

}  // namespace
