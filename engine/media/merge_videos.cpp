/*
 * Joins media pieces into one output by copying their packets and shifting the stamps, without
 * encoding anything again. There are two main ways in: appendFile keeps its record between calls
 * until finish closes it, while run takes paths from the queue and works on a record of its own.
 * Both open a piece, let the first one decide the output's name and streams, check later ones
 * against it and copy the packets. An output error stays in outputError_ and stops the copying
 * until another output is opened. testMerge shares the queue but has its own simpler stream map
 * and offset.
 */
#include "media/merge_videos.h"

#include <cerrno>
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
#include "media/merge_stream_map.h"
#include "media/path_parts.h"
#include "media/piece_timeline.h"

namespace {

void printOut(const char* text) { std::fputs(text, stdout); }
void printErr(const char* text) { std::fputs(text, stderr); }

}  // namespace

MergeVideos::MergeVideos(int id, const std::string& outputPath, int type, int /*reserved*/)
    : BaseMedia(id), type_(type), outputPath_(outputPath) {}

MergeVideos::~MergeVideos() = default;

void MergeVideos::prepareAhead(const std::string& piecePath) { readAhead_.add(piecePath); }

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
  // A closed queue still hands out the pieces it holds; false means that it is both closed and
  // empty.
  common::helper::xscoped_lock lock(queueLock_);
  while (pieces_.empty() && !queueClosed_) queueChanged_.wait(queueLock_);
  if (pieces_.empty()) return false;
  path = std::move(pieces_.front());
  pieces_.pop_front();
  return true;
}

void MergeVideos::cancel() {
  // Wakes a takePiece that waits on an empty queue, so that the loop of a run can end. The pieces
  // already queued stay there.
  common::helper::xscoped_lock lock(queueLock_);
  queueClosed_ = true;
  queueChanged_.notify_all();
}

void MergeVideos::setPause(bool paused) {
  BaseMedia::setPause(paused);
  // Only a resume goes on: it reopens a queue that cancel closed, or the next run would end as
  // soon as the queue was empty instead of waiting for pieces.
  if (paused) return;
  common::helper::xscoped_lock lock(queueLock_);
  queueClosed_ = false;
}

bool MergeVideos::openPiece(const std::string& path, media::OpenedPiece& opened) {
  // A piece not taken from the read-ahead is opened here on the calling thread. Either way a
  // failure arrives in opened.failure, which acceptPiece judges.
  if (!readAhead_.take(path, opened)) {
    opened.path = path;
    media::openAndProbe(opened);
  }
  return acceptPiece(opened);
}

bool MergeVideos::acceptPiece(media::OpenedPiece& opened) {
  if (opened.failure != 0) {
    printOut(opened.failure == 1 ? "can not open the first input context!\n"
                                 : "can not find the first input stream info!\n");
    // Counts failures in a row, since each piece that opens sets the count back to 0.
    openFailures_.fetch_add(1);
    return false;
  }
  // The reference follows the highest bit rate until five matches have been counted. With a
  // reference of 800, a piece of 1000 clears the count, becomes the reference and counts as match
  // 1; a piece of 900 then clears the count again but leaves 1000 in place. From five matches on,
  // another rate changes nothing.
  const int64_t bitRate = opened.input->bit_rate;
  if (equalBitRateCount_ < 5 && bitRate != referenceBitRate_) {
    equalBitRateCount_ = 0;
    if (bitRate > referenceBitRate_) referenceBitRate_ = bitRate;
  }
  if (bitRate == referenceBitRate_) ++equalBitRateCount_;
  openFailures_.store(0);
  return true;
}

void MergeVideos::noteOutputFailure(int error) {
  // The first error is kept, as later ones may only follow from it; copyPiece and appendFile stop
  // on any value but 0.
  if (outputError_ == 0) outputError_ = error;
  noteWriteFailure(error);
}

void MergeVideos::noteOutputNameFailure(int error) {
  if (outputError_ == 0) outputError_ = error;
  noteOutputNotMade(error);
}

// On false the record may hold a half-built output and its file may exist, so the callers hand the
// record to abandonOutput before they go on.
bool MergeVideos::openOutput(MergeInfo& record, AVFormatContext* piece) {
  outputMade_ = false;
  outputError_ = 0;
  // What was refused to an earlier output says nothing of this one.
  setResult(MediaResult::NotRun);
  // Can still be negative here when acceptPiece no longer moves the reference after five matches;
  // this piece's rate is then taken.
  if (referenceBitRate_ < 0) referenceBitRate_ = piece->bit_rate;

  int firstAudio = -1;
  bool hasVideo = false;
  for (unsigned i = 0; i < piece->nb_streams; ++i) {
    const AVMediaType type = piece->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO) hasVideo = true;
    if (type == AVMEDIA_TYPE_AUDIO && firstAudio < 0) firstAudio = static_cast<int>(i);
  }
  // A piece with neither picture nor sound, such as subtitles alone, cannot start an output.
  if (!hasVideo && firstAudio < 0) {
    printErr("Failed allocating output stream\n");
    return false;
  }

  currentOutput_ = outputPath_;
  if (hasVideo) {
    // Without the flag, "out/film.ts" becomes "out/film.mp4"; a name without an extension stays as
    // it is. For sound alone, AAC gets its ending appended, "out/film.ts.aac", and other codecs
    // keep the name.
    if (!(type_ & kMergeKeepVideoPath)) {
      const auto dot = media::extensionDot(currentOutput_);
      if (dot != std::string::npos) currentOutput_ = currentOutput_.substr(0, dot) + ".mp4";
    }
  } else if (piece->streams[firstAudio]->codecpar->codec_id == AV_CODEC_ID_AAC) {
    currentOutput_ += ".aac";
  }

  AVFormatContext* raw = nullptr;
  // No format is passed, so FFmpeg picks the muxer from the file name; the name must be final
  // before this call.
  if (avformat_alloc_output_context2(&raw, nullptr, nullptr, currentOutput_.c_str()) < 0 ||
      raw == nullptr) {
    printOut("can not alloc context for output!\n");
    return false;
  }
  // From here the record owns the context, so the early returns below need not free it.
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
    // Only a hint: the muxer may set another time base when the header is written, so copyPiece
    // reads the output stream's value afterwards.
    out->time_base = in->time_base;
    media::outputStreamFor(record, in->codecpar->codec_type) = out->index;
    return true;
  };
  if (hasVideo) {
    // The same rule as in mapStreams, the first stream of each kind. If the two differed, packets
    // would feed a stream declared from another one's parameters.
    bool taken[AVMEDIA_TYPE_NB] = {};
    for (unsigned i = 0; i < piece->nb_streams; ++i) {
      const AVMediaType type = piece->streams[i]->codecpar->codec_type;
      if (!media::isMergedType(type) || taken[type]) continue;
      taken[type] = true;
      if (!addStream(i)) return false;
    }
  } else if (!addStream(static_cast<unsigned>(firstAudio))) {
    return false;
  }

  av_dump_format(raw, 0, currentOutput_.c_str(), 1);
  // Muxers with this flag do their own input and output and must not be given a pb.
  if (!(raw->oformat->flags & AVFMT_NOFILE)) {
    // When a maker is set, it has to create the file before avio_open may open it. If it fails,
    // errno becomes the FFmpeg error, with EIO standing in for an errno of 0. outputMade_
    // remembers the file even when avio_open then fails, so that abandonOutput can remove it.
    outputMade_ = outputMaker_ && outputMaker_(currentOutput_);
    const int opened = outputMaker_ && !outputMade_
                           ? AVERROR(errno != 0 ? errno : EIO)
                           : avio_open(&raw->pb, currentOutput_.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) {
      noteOutputNameFailure(opened);
      std::fprintf(stderr, "Could not open output file '%s'", currentOutput_.c_str());
      return false;
    }
  }
  if (avformat_write_header(raw, nullptr) < 0) {
    // A header the muxer refused says something of the piece; one the disk
    // refused says nothing of it.
    if (raw->pb != nullptr && raw->pb->error < 0) noteOutputFailure(raw->pb->error);
    printErr("Error occurred when opening output file\n");
    return false;
  }
  record.sizeStreams(raw->nb_streams);
  return true;
}

// An output that could not be set up: its file (when one was made) is
// removed, and the next piece starts afresh.
void MergeVideos::abandonOutput(MergeInfo& record) {
  // Read before the reset, which frees the pb that it looks at. A file that this attempt neither
  // made nor opened is left alone, as it may be an older one of the same name.
  const bool madeFile = (record.output && record.output->pb != nullptr) || outputMade_;
  outputMade_ = false;
  record.output.reset();
  if (madeFile) media::removeFile(currentOutput_);
  currentOutput_.clear();
}

void MergeVideos::copyPiece(MergeInfo& record, media::OpenedPiece& opened) {
  AVFormatContext* out = record.output.get();
  AVFormatContext* piece = opened.input.get();
  media::PieceReader reader(piece, opened.packets, opened.readEnded,
                            media::mapStreams(record, piece));
  std::deque<media::PacketPtr> ahead;
  // The first packets are held back because the shift is worked out from the reader before
  // anything is written. They are then written ahead of the rest, which keeps the piece's order.
  const bool more = reader.readAhead(ahead);
  const media::PieceShift shift = media::pieceShift(record, reader);

  auto write = [&](AVPacket* pkt) {
    const int i = pkt->stream_index;
    const int m = reader.map[i];
    // The base is in the piece's time base, the start in the output's. With a base of 90000, a dts
    // of 93600 at 1/90000 becomes 3600, which is 40 at 1/1000; a start of 5000 makes it 5040.
    pkt->dts -= shift.base[i];
    pkt->pts -= shift.base[i];
    av_packet_rescale_ts(pkt, piece->streams[i]->time_base, out->streams[m]->time_base);
    int64_t d = pkt->dts + shift.start[m];
    int64_t p = pkt->pts + shift.start[m];
    const int64_t last = record.lastDts[m];
    // Muxers want the dts of a stream to rise. With a last dts of 5050, a packet at dts 5040 and
    // pts 5080 moves by 11 to 5051 and 5091, so the distance between its two stamps stays 40.
    if (last != AV_NOPTS_VALUE && d <= last) {
      p += last - d + 1;
      d = last + 1;
    }
    pkt->dts = d;
    pkt->pts = p;
    pkt->stream_index = m;
    pkt->pos = -1;
    // Read before the write, because av_interleaved_write_frame takes the packet over and leaves
    // it blank; d and p are kept for the same reason.
    const int64_t duration = pkt->duration;
    if (av_interleaved_write_frame(out, pkt) < 0) {
      // The disk refused the output: nothing more goes into it.
      if (out->pb != nullptr && out->pb->error < 0) noteOutputFailure(out->pb->error);
      // A refused packet does not move the last stamps. If the output itself reported no error,
      // only this packet is lost and the copying goes on.
      return;
    }
    record.lastDts[m] = d;
    record.lastPts[m] = p;
    if (duration > 0) record.lastDuration[m] = duration;
  };

  for (auto& pkt : ahead) {
    if (outputError_ == 0) write(pkt.get());
  }
  ahead.clear();
  media::PacketPtr pkt;
  while (more && outputError_ == 0 && reader.next(pkt)) write(pkt.get());
}

bool MergeVideos::appendFile(const std::string& piecePath) {
  if (!record_) record_ = newRecord();
  media::OpenedPiece piece;
  if (!openPiece(piecePath, piece)) return false;
  // The first piece that opens makes the output; the pieces after it must fit the streams it
  // declared.
  if (record_->piecesMerged == 0 && !record_->output) {
    if (!openOutput(*record_, piece.input.get())) {
      abandonOutput(*record_);
      record_.reset();
      // Forgets the failed piece's rate, so the next piece sets the reference anew.
      referenceBitRate_ = -1;
      return false;
    }
  } else if (!joinable(*record_, piece)) {
    return false;
  }
  copyPiece(*record_, piece);
  // An output the disk refused holds a part of the piece at most.
  if (outputError_ != 0) return false;
  ++record_->piecesMerged;
  return true;
}

bool MergeVideos::joinable(MergeInfo& record, const media::OpenedPiece& piece) const {
  if (media::fitsOutput(record, piece.input.get())) return true;
  common::helper::engineLog("MergeVideos: ", piece.path,
                            " is left out: its codecs differ from the output's");
  return false;
}

bool MergeVideos::hasMergedData() const { return record_ && record_->piecesMerged > 0; }

bool MergeVideos::closeOutput(MergeInfo& record) {
  // The trailer goes out while the file is still open, and the close follows even if the trailer
  // failed. The close is checked too, as buffered data may be written only then; the trailer's
  // error wins when both fail.
  const int trailer = av_write_trailer(record.output.get());
  const int closed = media::closeOutput(record.output);
  if (trailer < 0 || closed < 0) {
    noteOutputFailure(trailer < 0 ? trailer : closed);
    std::fprintf(stderr, "Could not finish output file '%s'\n", currentOutput_.c_str());
    return false;
  }
  return true;
}

bool MergeVideos::finish(bool withoutTrailer) {
  // Pieces opened ahead for this output are not joined any more, and the
  // workers end with them: a paused job holds no threads, and a later run
  // starts its own.
  readAhead_.stop();
  readAhead_.reopen();
  bool ok = true;
  if (record_) {
    // Without the trailer the muxer is released as it is, with the record.
    if (!withoutTrailer && record_->output) ok = closeOutput(*record_);
    record_.reset();
  }
  // Renames only once the output is closed. An output written as "out/film.mp4" for a requested
  // "out/film.ts" gets the requested name back. After a failed rename currentOutput_ is kept, so
  // another finish tries it again.
  if (ok && (type_ & kMergeRenameOnFinish) && !currentOutput_.empty()) {
    std::error_code ec;
    if (currentOutput_ != outputPath_) std::filesystem::rename(currentOutput_, outputPath_, ec);
    if (ec) {
      noteOutputNameFailure(AVERROR(ec.value()));
      std::fprintf(stderr, "Could not rename '%s' to '%s'\n", currentOutput_.c_str(),
                   outputPath_.c_str());
      ok = false;
    } else {
      currentOutput_.clear();
    }
  }
  // With no record there is nothing to close, and that counts as success unless a rename still
  // pending fails.
  setResult(ok ? MediaResult::Succeeded : MediaResult::Failed);
  if (ok) finished_.store(true);
  return ok;
}

void MergeVideos::run() {
  // The exchange sets the flag and reads its old value in one step, so of two calls at once only
  // one enters the loop.
  if (running_.exchange(true)) return;
  setResult(MediaResult::NotRun);
  auto record = newRecord();
  bool ok = true;
  std::string path;
  while (takePiece(path)) {
    // Checked between pieces only: a piece whose copying has begun is not cut short by a pause.
    if (paused_.load() || stopped_.load()) {
      // The piece stays first in line for the run after a resume.
      common::helper::xscoped_lock lock(queueLock_);
      pieces_.push_front(std::move(path));
      break;
    }
    media::OpenedPiece piece;
    // A piece that does not open is skipped and does not by itself fail the merge; an output that
    // cannot be set up ends the loop.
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
  // An interrupted run still closes its output but ends as Paused, whatever was merged, and the
  // finished handler is not called.
  setResult(interrupted ? MediaResult::Paused
                        : (ok && record->piecesMerged > 0 ? MediaResult::Succeeded
                                                          : MediaResult::Failed));
  // Cleared before the handler is called, so a handler that calls run again is not turned away.
  running_.store(false);
  if (!interrupted) callFinishedHandler();
}

// A plain join that prints each packet's stamps. It maps streams by kind onto those of the first
// piece, does not check later pieces against them, and sets no result and calls no handler.
void MergeVideos::testMerge() {
  struct Opened {
    std::string path;
    media::InputContextPtr input;
  };
  // Passes over pieces that cannot be opened or probed; false means paused, stopped, or a queue
  // that is closed and empty.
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
  // Owns the context from here on, so the returns below free it.
  media::OutputContextPtr output(raw);
  int outputOf[AVMEDIA_TYPE_NB];
  for (int& o : outputOf) o = -1;
  for (unsigned i = 0; i < current.input->nb_streams; ++i) {
    const AVStream* in = current.input->streams[i];
    const AVMediaType type = in->codecpar->codec_type;
    if (!media::isMergedType(type)) continue;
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

  // PASS_MINMAX leaves AV_NOPTS_VALUE as it is; without it, a missing stamp would be scaled into a
  // meaningless number.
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
      const int m = media::isMergedType(type) ? outputOf[type] : -1;
      if (m < 0) {
        av_packet_unref(pkt.get());
        continue;
      }
      const AVStream* outStream = raw->streams[m];
      // Each stream is counted from its own start and then moved behind the earlier pieces. At
      // 1/90000, a start of 90000 and an offset of 2 seconds, which is 180000, turn a pts of 93600
      // into 183600.
      const int64_t startTime = inStream->start_time != AV_NOPTS_VALUE ? inStream->start_time : 0;
      const int64_t offset = av_rescale_q(offsetUs, media::kMicroseconds, inStream->time_base);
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
    // The longest stream sets where the next piece begins, so that none overlaps. With 10000000
    // microseconds of video and 10020000 of sound, the offset grows by 10020000. Streams without a
    // known duration do not count, and if none has one the offset stays.
    int64_t longest = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      const AVStream* s = in->streams[i];
      if (!media::isMergedType(s->codecpar->codec_type) || s->duration == AV_NOPTS_VALUE) continue;
      const int64_t us = av_rescale_q(s->duration, s->time_base, media::kMicroseconds);
      if (us > longest) longest = us;
    }
    offsetUs += longest;
    std::printf("ifmt: %d\n", ++pieceNumber);
    current.input.reset();
  } while (openNext(current));

  // Reached only after a header was written, which the trailer call requires; the holder then
  // releases the output.
  av_write_trailer(raw);
}
