#include "media/merge_videos.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "helper/engine_log.h"
#include "media/file_ops.h"
#include "media/path_parts.h"

namespace {

constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// Packets read ahead of a piece's first write, so that the first stamp of
// each of its streams is known before any of them is shifted. Bounds the
// memory a piece with a declared but silent stream can take.
constexpr size_t kReadAhead = 2048;

// Bytes of packets a piece's opener reads in advance of its join, so that
// the join mostly writes; what lies beyond is read by the join itself.
constexpr int64_t kPreReadBytes = 4 << 20;

bool isMergedType(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO ||
         type == AVMEDIA_TYPE_SUBTITLE;
}

int& outputStreamFor(MergeInfo& record, AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) return record.videoOutputStream;
  if (type == AVMEDIA_TYPE_AUDIO) return record.audioOutputStream;
  return record.subtitleOutputStream;
}

// The first stream of each merged kind feeds that kind's output stream;
// further streams of a kind are left out, so no output stream ever mixes
// the packets of two inputs.
std::vector<int> mapStreams(MergeInfo& record, const AVFormatContext* piece) {
  std::vector<int> map(piece->nb_streams, -1);
  bool taken[AVMEDIA_TYPE_NB] = {};
  const int outputs = record.output ? static_cast<int>(record.output->nb_streams) : 0;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    const AVMediaType type = piece->streams[i]->codecpar->codec_type;
    if (!isMergedType(type) || taken[type]) continue;
    taken[type] = true;
    const int m = outputStreamFor(record, type);
    if (m >= 0 && m < outputs) map[i] = m;
  }
  return map;
}

// An extradata in the length-prefixed form of MP4 (avcC, hvcC): the
// parameter sets live only there, not in the packets.
bool holdsOnlyOutOfBand(const AVCodecParameters* par) {
  return (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) &&
         par->extradata_size > 0 && par->extradata[0] == 1;
}

// Whether packets of `in` decode with the decoder that the output stream
// `out` declares. Only what surely breaks decoding counts: another codec,
// sound at another rate or channel count, or parameter sets that differ
// where the packets do not carry their own. A picture size that changes
// with parameter sets in the packets still decodes.
bool decodesAs(const AVCodecParameters* out, const AVCodecParameters* in) {
  if (in->codec_id != out->codec_id) return false;
  if (in->codec_type == AVMEDIA_TYPE_AUDIO) {
    auto differs = [](int a, int b) { return a > 0 && b > 0 && a != b; };
    if (differs(in->sample_rate, out->sample_rate) ||
        differs(in->ch_layout.nb_channels, out->ch_layout.nb_channels)) {
      return false;
    }
  }
  if (holdsOnlyOutOfBand(in) && holdsOnlyOutOfBand(out)) {
    return in->extradata_size == out->extradata_size &&
           std::equal(in->extradata, in->extradata + in->extradata_size, out->extradata);
  }
  return true;
}

// A piece whose streams would feed output streams of another codec cannot
// be joined: its packets would make those tracks undecodable.
bool fitsOutput(MergeInfo& record, const AVFormatContext* piece) {
  const std::vector<int> map = mapStreams(record, piece);
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    if (map[i] < 0) continue;
    if (!decodesAs(record.output->streams[map[i]]->codecpar, piece->streams[i]->codecpar)) {
      return false;
    }
  }
  return true;
}

// What one piece knows about one of its streams.
struct PieceStream {
  int64_t firstDts = AV_NOPTS_VALUE;
  int64_t lastDts = AV_NOPTS_VALUE;
  int64_t offset = AV_NOPTS_VALUE;  // presentation minus decoding stamp
  int64_t lastDuration = 0;
};

// Completes a packet's missing stamp from the other one and from the
// stream's earlier packets. False when the packet has no usable stamp.
bool fillStamps(AVPacket* pkt, PieceStream& s) {
  int64_t p = pkt->pts;
  int64_t d = pkt->dts;
  if (p != AV_NOPTS_VALUE && d != AV_NOPTS_VALUE) s.offset = p - d;
  if (d == AV_NOPTS_VALUE && s.lastDts != AV_NOPTS_VALUE) {
    if (s.lastDuration > 0) {
      d = s.lastDts + s.lastDuration;
    } else if (pkt->duration > 0) {
      d = s.lastDts + pkt->duration;
    } else {
      d = s.lastDts + 1;
    }
  }
  if (p == AV_NOPTS_VALUE) {
    if (d == AV_NOPTS_VALUE) return false;
    p = s.offset == AV_NOPTS_VALUE ? d : d + s.offset;
  }
  if (d == AV_NOPTS_VALUE) {
    d = s.offset == AV_NOPTS_VALUE ? p : p - s.offset;
    if (d == AV_NOPTS_VALUE) return false;
  }
  s.lastDts = d;
  if (pkt->duration > 0) s.lastDuration = pkt->duration;
  pkt->pts = p;
  pkt->dts = d;
  return true;
}

// Where the end of what output stream m holds lies, in microseconds; unset
// when nothing was written to it.
int64_t writtenEnd(const MergeInfo& record, unsigned m) {
  if (record.lastDts[m] == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const int64_t step = record.lastDuration[m] > 0 ? record.lastDuration[m] : 1;
  return av_rescale_q(record.lastDts[m] + step, record.output->streams[m]->time_base,
                      kMicroseconds);
}

// Reads the packets of one piece that go to the output, stamps completed,
// and remembers each stream's first decoding stamp.
struct PieceReader {
  PieceReader(AVFormatContext* input, std::deque<media::PacketPtr>& readAlready, bool ended,
              std::vector<int> streamMap)
      : piece(input),
        read(readAlready),
        readEnded(ended),
        map(std::move(streamMap)),
        streams(input->nb_streams) {}

  // The next packet of the piece, the ones read in advance first.
  bool nextRaw(media::PacketPtr& pkt) {
    if (!read.empty()) {
      pkt = std::move(read.front());
      read.pop_front();
      return true;
    }
    if (readEnded) return false;
    if (!pkt) pkt.reset(av_packet_alloc());
    if (!pkt) return false;
    av_packet_unref(pkt.get());
    if (av_read_frame(piece, pkt.get()) >= 0) return true;
    readEnded = true;
    return false;
  }

  // The next packet for the output, read into `pkt` (allocated on first use,
  // then reused); false at the end of the piece.
  bool next(media::PacketPtr& pkt) {
    for (;;) {
      if (!nextRaw(pkt)) return false;
      const int i = pkt->stream_index;
      if (i < 0 || i >= static_cast<int>(map.size()) || map[i] < 0) continue;
      if (!fillStamps(pkt.get(), streams[i])) continue;
      if (streams[i].firstDts == AV_NOPTS_VALUE) {
        streams[i].firstDts = pkt->dts;
        --unseen;
      }
      return true;
    }
  }

  // Reads until every mapped stream has shown its first packet (or the
  // bound is reached). False when the piece ended meanwhile.
  bool readAhead(std::deque<media::PacketPtr>& ahead) {
    unseen = static_cast<int>(std::count_if(map.begin(), map.end(), [](int m) { return m >= 0; }));
    while (unseen > 0 && ahead.size() < kReadAhead) {
      media::PacketPtr pkt;
      if (!next(pkt)) return false;
      ahead.push_back(std::move(pkt));
    }
    return true;
  }

  AVFormatContext* const piece;
  std::deque<media::PacketPtr>& read;
  bool readEnded;
  const std::vector<int> map;  // input stream -> output stream, -1: left out
  std::vector<PieceStream> streams;
  int unseen = 0;
};

// How one piece moves: every stream of it by the same amount, so that its
// streams keep their places against each other. `base` (per input stream,
// in its time base) is the piece's earliest decoding stamp, which becomes
// zero; `start` (per output stream, in its time base) is where that zero
// lands in the output.
struct PieceShift {
  std::vector<int64_t> base;
  std::vector<int64_t> start;
};

PieceShift pieceShift(const MergeInfo& record, const PieceReader& reader) {
  const AVFormatContext* piece = reader.piece;
  const AVFormatContext* out = record.output.get();
  const auto& streams = reader.streams;

  int earliest = -1;
  for (unsigned i = 0; i < streams.size(); ++i) {
    if (streams[i].firstDts == AV_NOPTS_VALUE) continue;
    if (earliest < 0 ||
        av_compare_ts(streams[i].firstDts, piece->streams[i]->time_base,
                      streams[earliest].firstDts, piece->streams[earliest]->time_base) < 0) {
      earliest = static_cast<int>(i);
    }
  }
  const int64_t first = earliest >= 0 ? streams[earliest].firstDts : 0;
  const AVRational firstBase = earliest >= 0 ? piece->streams[earliest]->time_base : kMicroseconds;
  const int64_t firstUs = av_rescale_q(first, firstBase, kMicroseconds);

  // The piece starts where each of its streams that already has packets in
  // the output can continue without overlap (for pieces cut from one
  // stream, that is where all of them continue exactly).
  int64_t startUs = AV_NOPTS_VALUE;
  for (unsigned i = 0; i < streams.size(); ++i) {
    if (reader.map[i] < 0 || streams[i].firstDts == AV_NOPTS_VALUE) continue;
    const int64_t end = writtenEnd(record, static_cast<unsigned>(reader.map[i]));
    if (end == AV_NOPTS_VALUE) continue;
    const int64_t lead =
        av_rescale_q(streams[i].firstDts, piece->streams[i]->time_base, kMicroseconds) - firstUs;
    if (startUs == AV_NOPTS_VALUE || end - lead > startUs) startUs = end - lead;
  }
  if (startUs == AV_NOPTS_VALUE) {
    // None of the piece's streams has been written to yet: follow everything.
    for (unsigned m = 0; m < out->nb_streams; ++m) {
      const int64_t end = writtenEnd(record, m);
      if (end != AV_NOPTS_VALUE && (startUs == AV_NOPTS_VALUE || end > startUs)) startUs = end;
    }
  }
  if (startUs == AV_NOPTS_VALUE) startUs = 0;

  PieceShift shift;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    shift.base.push_back(
        av_rescale_q_rnd(first, firstBase, piece->streams[i]->time_base, AV_ROUND_DOWN));
  }
  for (unsigned m = 0; m < out->nb_streams; ++m) {
    shift.start.push_back(av_rescale_q(startUs, kMicroseconds, out->streams[m]->time_base));
  }
  return shift;
}

void printOut(const char* text) { std::fputs(text, stdout); }
void printErr(const char* text) { std::fputs(text, stderr); }

}  // namespace

MergeVideos::MergeVideos(int id, const std::string& outputPath, int type, int /*reserved*/)
    : BaseMedia(id), type_(type), outputPath_(outputPath) {}

MergeVideos::~MergeVideos() { stopAhead(); }

void MergeVideos::stopAhead() {
  {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    aheadStop_ = true;
    ahead_.clear();
  }
  aheadChanged_.notify_all();
  for (auto& worker : aheadWorkers_) worker.join();
  aheadWorkers_.clear();
}

void MergeVideos::openAndProbe(OpenedPiece& piece) {
  int result = 0;
  piece.input = media::openInputFile(piece.path, result);
  if (!piece.input) {
    piece.failure = 1;
    return;
  }
  if (avformat_find_stream_info(piece.input.get(), nullptr) < 0) {
    piece.input.reset();
    piece.failure = 2;
    return;
  }
  // Reading is most of a join's work and needs nothing of the output.
  int64_t bytes = 0;
  while (bytes < kPreReadBytes) {
    media::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    if (av_read_frame(piece.input.get(), pkt.get()) < 0) {
      piece.readEnded = true;
      return;
    }
    bytes += pkt->size;
    piece.packets.push_back(std::move(pkt));
  }
}

void MergeVideos::prepareAhead(const std::string& piecePath) {
  auto piece = std::make_shared<OpenedPiece>();
  piece->path = piecePath;
  {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    if (aheadStop_) return;
    ahead_.push_back(std::move(piece));
    // One more worker per piece handed in, up to the bound: a job of one
    // piece keeps one thread.
    if (aheadWorkers_.size() < kAheadWorkers) aheadWorkers_.emplace_back([this] { aheadLoop(); });
  }
  aheadChanged_.notify_all();
}

void MergeVideos::aheadLoop() {
  std::unique_lock<std::mutex> lock(aheadMutex_);
  for (;;) {
    if (aheadStop_) return;
    // The oldest piece no worker has taken up, among the first in line.
    std::shared_ptr<OpenedPiece> next;
    const size_t window = std::min(ahead_.size(), kAheadLimit);
    for (size_t i = 0; i < window && !next; ++i) {
      if (!ahead_[i]->claimed) next = ahead_[i];
    }
    if (!next) {
      aheadChanged_.wait(lock);
      continue;
    }
    next->claimed = true;
    lock.unlock();
    openAndProbe(*next);
    lock.lock();
    next->ready = true;
    aheadChanged_.notify_all();
  }
}

bool MergeVideos::takePrepared(const std::string& path, OpenedPiece& out) {
  std::unique_lock<std::mutex> lock(aheadMutex_);
  const auto at = std::find_if(ahead_.begin(), ahead_.end(),
                               [&](const auto& piece) { return piece->path == path; });
  if (at == ahead_.end()) return false;
  // Joins go in order: pieces handed in before this one were left out.
  ahead_.erase(ahead_.begin(), at);
  const auto piece = ahead_.front();
  aheadChanged_.wait(lock, [&] { return piece->ready || aheadStop_; });
  if (!piece->ready) return false;
  ahead_.pop_front();
  out = std::move(*piece);
  lock.unlock();
  // Room for the worker to open another one.
  aheadChanged_.notify_all();
  return true;
}

std::shared_ptr<MergeInfo> MergeVideos::newRecord() const {
  auto record = std::make_shared<MergeInfo>();
  record->name = workFolder_ + "info.rec";
  return record;
}

void MergeVideos::pushPiece(const std::string& path) {
  common::helper::xscoped_lock lock(queueLock_);
  pieces_.push_back(path);
  queueChanged_.notify_one();
}

bool MergeVideos::takePiece(std::string& path) {
  common::helper::xscoped_lock lock(queueLock_);
  while (pieces_.empty() && !queueClosed_) queueChanged_.wait(queueLock_);
  if (pieces_.empty()) return false;
  path = std::move(pieces_.front());
  pieces_.pop_front();
  return true;
}

void MergeVideos::cancel() {
  common::helper::xscoped_lock lock(queueLock_);
  queueClosed_ = true;
  queueChanged_.notify_all();
}

void MergeVideos::setPause(bool paused) {
  BaseMedia::setPause(paused);
  if (paused) return;
  common::helper::xscoped_lock lock(queueLock_);
  queueClosed_ = false;
}

bool MergeVideos::openPiece(const std::string& path, OpenedPiece& opened) {
  if (!takePrepared(path, opened)) {
    opened.path = path;
    openAndProbe(opened);
  }
  return acceptPiece(opened);
}

bool MergeVideos::acceptPiece(OpenedPiece& opened) {
  if (opened.failure != 0) {
    printOut(opened.failure == 1 ? "can not open the first input context!\n"
                                 : "can not find the first input stream info!\n");
    openFailures_.fetch_add(1);
    return false;
  }
  const int64_t bitRate = opened.input->bit_rate;
  if (equalBitRateCount_ < 5 && bitRate != referenceBitRate_) {
    equalBitRateCount_ = 0;
    if (bitRate > referenceBitRate_) referenceBitRate_ = bitRate;
  }
  if (bitRate == referenceBitRate_) ++equalBitRateCount_;
  openFailures_.store(0);
  return true;
}

bool MergeVideos::openOutput(MergeInfo& record, AVFormatContext* piece) {
  if (referenceBitRate_ < 0) referenceBitRate_ = piece->bit_rate;

  int firstAudio = -1;
  bool hasVideo = false;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    const AVMediaType type = piece->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO) hasVideo = true;
    if (type == AVMEDIA_TYPE_AUDIO && firstAudio < 0) firstAudio = static_cast<int>(i);
  }
  if (!hasVideo && firstAudio < 0) {
    printErr("Failed allocating output stream\n");
    return false;
  }

  currentOutput_ = outputPath_;
  if (hasVideo) {
    if (!(type_ & kMergeKeepVideoPath)) {
      const auto dot = media::extensionDot(currentOutput_);
      if (dot != std::string::npos) currentOutput_ = currentOutput_.substr(0, dot) + ".mp4";
    }
  } else if (piece->streams[firstAudio]->codecpar->codec_id == AV_CODEC_ID_AAC) {
    currentOutput_ += ".aac";
  }

  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, nullptr, currentOutput_.c_str()) < 0 ||
      raw == nullptr) {
    printOut("can not alloc context for output!\n");
    return false;
  }
  record.output.reset(raw);

  auto addStream = [&](unsigned i) {
    const AVStream* in = piece->streams[i];
    AVStream* out = avformat_new_stream(raw, nullptr);
    if (out == nullptr) {
      printErr("Failed allocating output stream\n");
      return false;
    }
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      printErr("Failed to copy codec parameters\n");
      return false;
    }
    // The piece's tag may belong to another container; the muxer picks its own.
    out->codecpar->codec_tag = 0;
    out->start_time = in->start_time;
    out->time_base = in->time_base;
    outputStreamFor(record, in->codecpar->codec_type) = out->index;
    return true;
  };
  if (hasVideo) {
    bool taken[AVMEDIA_TYPE_NB] = {};
    for (unsigned i = 0; i < piece->nb_streams; ++i) {
      const AVMediaType type = piece->streams[i]->codecpar->codec_type;
      if (!isMergedType(type) || taken[type]) continue;
      taken[type] = true;
      if (!addStream(i)) return false;
    }
  } else if (!addStream(static_cast<unsigned>(firstAudio))) {
    return false;
  }

  av_dump_format(raw, 0, currentOutput_.c_str(), 1);
  if (!(raw->oformat->flags & AVFMT_NOFILE) &&
      avio_open(&raw->pb, currentOutput_.c_str(), AVIO_FLAG_WRITE) < 0) {
    std::fprintf(stderr, "Could not open output file '%s'", currentOutput_.c_str());
    return false;
  }
  if (avformat_write_header(raw, nullptr) < 0) {
    printErr("Error occurred when opening output file\n");
    return false;
  }
  record.sizeStreams(raw->nb_streams);
  return true;
}

// An output that could not be set up: its file (when one was made) is
// removed, and the next piece starts afresh.
void MergeVideos::abandonOutput(MergeInfo& record) {
  const bool madeFile = record.output && record.output->pb != nullptr;
  record.output.reset();
  if (madeFile) media::removeFile(currentOutput_);
  currentOutput_.clear();
}

void MergeVideos::copyPiece(MergeInfo& record, OpenedPiece& opened) {
  AVFormatContext* out = record.output.get();
  AVFormatContext* piece = opened.input.get();
  PieceReader reader(piece, opened.packets, opened.readEnded, mapStreams(record, piece));
  std::deque<media::PacketPtr> ahead;
  const bool more = reader.readAhead(ahead);
  const PieceShift shift = pieceShift(record, reader);

  auto write = [&](AVPacket* pkt) {
    const int i = pkt->stream_index;
    const int m = reader.map[i];
    pkt->dts -= shift.base[i];
    pkt->pts -= shift.base[i];
    av_packet_rescale_ts(pkt, piece->streams[i]->time_base, out->streams[m]->time_base);
    int64_t d = pkt->dts + shift.start[m];
    int64_t p = pkt->pts + shift.start[m];
    const int64_t last = record.lastDts[m];
    if (last != AV_NOPTS_VALUE && d <= last) {
      p += last - d + 1;
      d = last + 1;
    }
    pkt->dts = d;
    pkt->pts = p;
    pkt->stream_index = m;
    pkt->pos = -1;
    const int64_t duration = pkt->duration;
    if (av_interleaved_write_frame(out, pkt) < 0) return;
    record.lastDts[m] = d;
    record.lastPts[m] = p;
    if (duration > 0) record.lastDuration[m] = duration;
  };

  for (auto& pkt : ahead) write(pkt.get());
  ahead.clear();
  media::PacketPtr pkt;
  while (more && reader.next(pkt)) write(pkt.get());
}

bool MergeVideos::appendFile(const std::string& piecePath) {
  if (!record_) record_ = newRecord();
  OpenedPiece piece;
  if (!openPiece(piecePath, piece)) return false;
  if (record_->piecesMerged == 0 && !record_->output) {
    if (!openOutput(*record_, piece.input.get())) {
      abandonOutput(*record_);
      record_.reset();
      referenceBitRate_ = -1;
      return false;
    }
  } else if (!joinable(*record_, piece)) {
    return false;
  }
  copyPiece(*record_, piece);
  ++record_->piecesMerged;
  return true;
}

bool MergeVideos::joinable(MergeInfo& record, const OpenedPiece& piece) const {
  if (fitsOutput(record, piece.input.get())) return true;
  common::helper::engineLog("MergeVideos: ", piece.path,
                            " is left out: its codecs differ from the output's");
  return false;
}

bool MergeVideos::hasMergedData() const { return record_ && record_->piecesMerged > 0; }

bool MergeVideos::closeOutput(MergeInfo& record) {
  const int trailer = av_write_trailer(record.output.get());
  const int closed = media::closeOutput(record.output);
  if (trailer < 0 || closed < 0) {
    std::fprintf(stderr, "Could not finish output file '%s'\n", currentOutput_.c_str());
    return false;
  }
  return true;
}

bool MergeVideos::finish(bool withoutTrailer) {
  // Pieces opened ahead for this output are not joined any more, and the
  // workers end with them: a paused job holds no threads, and a later run
  // starts its own.
  stopAhead();
  {
    std::lock_guard<std::mutex> lock(aheadMutex_);
    aheadStop_ = false;
  }
  bool ok = true;
  if (record_) {
    // Without the trailer the muxer is released as it is, with the record.
    if (!withoutTrailer && record_->output) ok = closeOutput(*record_);
    record_.reset();
  }
  if (ok && (type_ & kMergeRenameOnFinish) && !currentOutput_.empty()) {
    std::error_code ec;
    if (currentOutput_ != outputPath_) std::filesystem::rename(currentOutput_, outputPath_, ec);
    if (ec) {
      std::fprintf(stderr, "Could not rename '%s' to '%s'\n", currentOutput_.c_str(),
                   outputPath_.c_str());
      ok = false;
    } else {
      currentOutput_.clear();
    }
  }
  setResult(ok ? MediaResult::Succeeded : MediaResult::Failed);
  if (ok) finished_.store(true);
  return ok;
}

void MergeVideos::run() {
  if (running_.exchange(true)) return;
  setResult(MediaResult::NotRun);
  auto record = newRecord();
  bool ok = true;
  std::string path;
  while (takePiece(path)) {
    if (paused_.load() || stopped_.load()) {
      // The piece stays first in line for the run after a resume.
      common::helper::xscoped_lock lock(queueLock_);
      pieces_.push_front(std::move(path));
      break;
    }
    OpenedPiece piece;
    if (!openPiece(path, piece)) continue;
    if (!record->output) {
      if (!openOutput(*record, piece.input.get())) {
        abandonOutput(*record);
        ok = false;
        break;
      }
    } else if (!joinable(*record, piece)) {
      continue;
    }
    copyPiece(*record, piece);
    ++record->piecesMerged;
  }
  if (record->output && !closeOutput(*record)) ok = false;
  const bool interrupted = paused_.load() || stopped_.load();
  setResult(interrupted ? MediaResult::Paused
                        : (ok && record->piecesMerged > 0 ? MediaResult::Succeeded
                                                          : MediaResult::Failed));
  running_.store(false);
  if (!interrupted) callFinishedHandler();
}

void MergeVideos::testMerge() {
  struct Opened {
    std::string path;
    media::InputContextPtr input;
  };
  auto openNext = [&](Opened& opened) {
    std::string path;
    while (!paused_.load() && !stopped_.load() && takePiece(path)) {
      int result = 0;
      media::InputContextPtr input = media::openInputFile(path, result);
      if (!input) {
        std::printf("Could not open input file.%s", path.c_str());
        continue;
      }
      if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        printOut("Failed to retrieve input stream information");
        continue;
      }
      opened.path = path;
      opened.input = std::move(input);
      return true;
    }
    return false;
  };

  Opened current;
  if (!openNext(current)) return;

  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, nullptr, outputPath_.c_str()) < 0 ||
      raw == nullptr) {
    printErr("Could not create output context\n");
    return;
  }
  media::OutputContextPtr output(raw);
  int outputOf[AVMEDIA_TYPE_NB];
  for (int& o : outputOf) o = -1;
  for (unsigned i = 0; i < current.input->nb_streams; ++i) {
    const AVStream* in = current.input->streams[i];
    const AVMediaType type = in->codecpar->codec_type;
    if (!isMergedType(type)) continue;
    AVStream* out = avformat_new_stream(raw, nullptr);
    if (out == nullptr) {
      printErr("Failed allocating output stream\n");
      return;
    }
    if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
      printErr("Failed to copy codec parameters\n");
      return;
    }
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    outputOf[type] = out->index;
  }
  av_dump_format(raw, 0, outputPath_.c_str(), 1);
  if (!(raw->oformat->flags & AVFMT_NOFILE) &&
      avio_open(&raw->pb, outputPath_.c_str(), AVIO_FLAG_WRITE) < 0) {
    std::fprintf(stderr, "Could not open output file '%s'", outputPath_.c_str());
    return;
  }
  if (avformat_write_header(raw, nullptr) < 0) {
    printErr("Error occurred when opening output file\n");
    return;
  }

  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  media::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return;
  int64_t offsetUs = 0;  // durations of the pieces before this one
  int pieceNumber = 0;
  do {
    AVFormatContext* in = current.input.get();
    while (av_read_frame(in, pkt.get()) >= 0) {
      const AVStream* inStream = in->streams[pkt->stream_index];
      const AVMediaType type = inStream->codecpar->codec_type;
      const int m = isMergedType(type) ? outputOf[type] : -1;
      if (m < 0) {
        av_packet_unref(pkt.get());
        continue;
      }
      const AVStream* outStream = raw->streams[m];
      const int64_t startTime = inStream->start_time != AV_NOPTS_VALUE ? inStream->start_time : 0;
      const int64_t offset = av_rescale_q(offsetUs, kMicroseconds, inStream->time_base);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = pkt->pts - startTime + offset;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = pkt->dts - startTime + offset;
      pkt->pts = av_rescale_q_rnd(pkt->pts, inStream->time_base, outStream->time_base, rounding);
      pkt->dts = av_rescale_q_rnd(pkt->dts, inStream->time_base, outStream->time_base, rounding);
      pkt->duration = av_rescale_q(pkt->duration, inStream->time_base, outStream->time_base);
      pkt->pos = -1;
      pkt->stream_index = m;
      std::printf("dts: %" PRId64 ", pts: %" PRId64 ", duration: %" PRId64
                  "\xef\xbc\x8c lastDuration\xef\xbc\x9a %" PRId64 ", stream_index:%d \n",
                  pkt->dts, pkt->pts, pkt->duration, offset, m);
      if (av_interleaved_write_frame(raw, pkt.get()) < 0) printOut("Error muxing packet\n");
      av_packet_unref(pkt.get());
    }
    int64_t longest = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      const AVStream* s = in->streams[i];
      if (!isMergedType(s->codecpar->codec_type) || s->duration == AV_NOPTS_VALUE) continue;
      const int64_t us = av_rescale_q(s->duration, s->time_base, kMicroseconds);
      if (us > longest) longest = us;
    }
    offsetUs += longest;
    std::printf("ifmt: %d\n", ++pieceNumber);
    current.input.reset();
  } while (openNext(current));

  av_write_trailer(raw);
}
