#pragma once
// The engine's own codes in the code argument of DownloadBeginCallback.
// Besides these the argument carries the HTTP status that started a
// transfer (200, 206) or ended it, or a libcurl result code.
enum EngineCode {
  kTargetFileNotOpened = 98,    // a download cannot open (or create) its target file or
                                // the record file beside it; a link there is refused. So
                                // also for a file it makes in its working folder whose
                                // name holds what is not the engine's (a link, a FIFO, a
                                // folder), and for a save path that holds a folder when
                                // the result is put there
  kNoSavePath = 99,             // a link without a save path (empty, or fewer paths than links)
  kNoPieceMerged = 3006,        // HLS: nothing could be fetched or merged (also the
                                // probe's code until a probe has answered)
  kPiecesNotMerged = 3009,      // HLS: a piece that came empty, or could not be joined,
                                // at every try
  kDashNoLink = 3011,           // DASH task (3011 and 3012)
  kDashFailed = 3012,
  kWriteRefused = 23,           // libcurl's write failure: the disk refused a write, a sync
                                // or a rename of what a download or its last stage made
  kPostProcessingFailed = 3013, // "post-processing failed": a conversion or join did not
                                // produce its file; the download is not done
  kHlsUnsupported = 3014,       // HLS: encrypted pieces (EXT-X-KEY) or byte ranges
                                // (EXT-X-BYTERANGE), refused before any piece is fetched
  kEngineFault = 3015,          // an unexpected error inside the engine ended the download
  kTooManyPieces = 3016,        // HLS and DASH: the playlist or manifest lists more pieces
                                // than a download takes (download::kMaxPieces)
  kTargetInUse = 3017,          // another run (in this process or another) is downloading to
                                // the same save path and holds its working files
  kLiveStreamOffset = 10000,    // added to the code while a stream is live (10200)
};

// The request id every combineVideo export runs under.
constexpr int kCombineVideoId = 10000;
