#pragma once
// The stall check of the pieces of HLS and DASH downloads: small files whose
// server may accept and never answer, or trickle. An attempt that receives
// fewer than kPieceStallBytes within the stall limit ends (libcurl result
// 28) and counts as one of the piece's usual attempts.
namespace download {

constexpr long kPieceStallBytes = 1024;
constexpr int kDefaultPieceStallSeconds = 30;

int pieceStallSeconds();
// Tests shorten it; 0 or less restores the default.
void setPieceStallSeconds(int seconds);

}  // namespace download
