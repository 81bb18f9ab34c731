#pragma once
// The stall check of the pieces of HLS and DASH downloads: small files whose
// server may accept and never answer, or trickle. An attempt that receives
// fewer than kPieceStallBytes within the stall limit ends (libcurl result
// 28) and counts as one of the piece's usual attempts.
namespace download {

// The most pieces one playlist or manifest may list for a download. A day
// of 1 s pieces is 86,400; this leaves room for more than two such days (or
// nine of the usual 4 s pieces) while a playlist's bookkeeping stays near
// 60 MB. A list past it fails with kTooManyPieces before any piece is fetched.
constexpr int kMaxPieces = 200000;

constexpr long kPieceStallBytes = 1024;
constexpr int kDefaultPieceStallSeconds = 30;

int pieceStallSeconds();
// Tests shorten it; 0 or less restores the default.
void setPieceStallSeconds(int seconds);

}  // namespace download
