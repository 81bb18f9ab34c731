/*
 * Encodes queued 16-bit PCM to MP3 with LAME, writing to a hidden file that is renamed over the
 * target at the end. Callers' threads only queue blocks and end marks or set the abort flag; the
 * thread in encodeRun alone uses the encoder, the output file and the MP3 buffer, so these have no
 * lock. stateLock_ guards the output path and the aborted and ended flags. The loop goes from open
 * through encode to finish or discard, and marks the end on each way out so that a waiting
 * successor can start.
 */
#include "media/lame_object.h"

#include <lame/lame.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "helper/engine_log.h"
#include "media/file_ops.h"
#include "report/fun_callback.h"

namespace {

using common::helper::xscoped_lock;

// What LAME asks of the output buffer for a flush.
constexpr size_t kFlushBytes = 7200;

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A line longer than 1023 characters is cut, since snprintf stops at the buffer's size.
template <class... Args>
void logf(const char* format, Args... args) {
  char line[1024];
  std::snprintf(line, sizeof(line), format, args...);
  common::helper::engineLog(std::string(line));
}

}  // namespace

// Defined here because the header only forward-declares LAME's struct.
void LameObject::EncoderCloser::operator()(lame_global_struct* gf) const { lame_close(gf); }

LameObject::LameObject(int handle, const std::string& targetPath, int sampleRate, int channels,
                       int reserved, int64_t targetSize)
    : handle_(handle),
      targetPath_(targetPath),
      reserved_(reserved),
      sampleRate_(sampleRate),
      channels_(channels),
      targetSize_(targetSize),
      createTime_(nowMillis()) {}

LameObject::~LameObject() = default;

std::string LameObject::hiddenPathFor(const std::string& targetPath) {
  // "music/song.mp3" gives "music/.song.mp3", and a bare "song.mp3" gives ".song.mp3". Staying in
  // the target's folder lets the final rename work within one file system.
  const auto slash = targetPath.rfind('/');
  if (slash == std::string::npos) return "." + targetPath;
  return targetPath.substr(0, slash + 1) + "." + targetPath.substr(slash + 1);
}

std::string LameObject::outputPath() const {
  xscoped_lock lock(stateLock_);
  return outputPath_;
}

void LameObject::pushPcm(const void* pcm, int length, int position) {
  auto block = std::make_shared<PcmBuffer>();
  block->length = length;
  block->position = position;
  // A length of 0 or less queues a block without data; its position still counts for the progress.
  if (length > 0) {
    block->data.reset(new uint8_t[static_cast<size_t>(length)]);
    std::memcpy(block->data.get(), pcm, static_cast<size_t>(length));
  }
  blocks_.push(std::move(block));
}

void LameObject::pushEnd() {
  auto block = std::make_shared<PcmBuffer>();
  block->endMark = true;
  blocks_.push(std::move(block));
}

void LameObject::abort() {
  {
    // The flag is set before the queue closes, so a loop that the close lets out of pop reads it
    // as true and discards the file instead of finishing it.
    xscoped_lock lock(stateLock_);
    aborted_ = true;
    stateChanged_.notify_all();
  }
  blocks_.close();
}

void LameObject::setPredecessor(std::shared_ptr<LameObject> predecessor) {
  predecessor_ = std::move(predecessor);
}

void LameObject::markEnded() {
  xscoped_lock lock(stateLock_);
  ended_ = true;
  stateChanged_.notify_all();
}

void LameObject::waitEnded() {
  // Called by the successor on its predecessor. An abort also lets the waiter go, because an
  // aborted instance that never got a thread would not mark its end.
  xscoped_lock lock(stateLock_);
  while (!ended_ && !aborted_) stateChanged_.wait(stateLock_);
}

void LameObject::report(int percent) const {
  FunCallback::instance()->mp3ConvertProgress(handle_, percent);
}

bool LameObject::open() {
  const std::string path = hiddenPathFor(targetPath_);
  {
    xscoped_lock lock(stateLock_);
    outputPath_ = path;
  }
  output_.reset(std::fopen(path.c_str(), "wb"));
  if (!output_) {
    logf("LameObject::encodeRun cannot open %s", path.c_str());
    return false;
  }
  encoder_.reset(lame_init());
  bool ready = encoder_ != nullptr;
  if (ready) {
    // A refused setting would leave LAME's default in place and the PCM
    // would be read with the wrong layout.
    ready = lame_set_in_samplerate(encoder_.get(), sampleRate_) >= 0 &&
            lame_set_num_channels(encoder_.get(), channels_) >= 0 &&
            lame_set_quality(encoder_.get(), 2) >= 0 && lame_init_params(encoder_.get()) >= 0;
  }
  logf("initLame, samplerate: %d,  channels: %d", sampleRate_, channels_);
  if (!ready) {
    logf("LameObject::encodeRun encoder refused samplerate %d, channels %d", sampleRate_,
         channels_);
    discard();
    return false;
  }
  logf("encodeRun, source: %s,  timestamp: %s", targetPath_.c_str(), path.c_str());
  return true;
}

void LameObject::encodeRun() {
  if (predecessor_) {
    // It writes the same hidden file and replaces the same target.
    predecessor_->waitEnded();
    // Drops the old instance now, so that a handle begun many times does not keep a chain of them
    // in memory.
    predecessor_.reset();
  }
  bool aborted = false;
  {
    xscoped_lock lock(stateLock_);
    aborted = aborted_;
  }
  // An abort that came while the job was queued or waiting ends it before a file is touched or
  // anything is reported.
  if (aborted) return markEnded();
  if (!open()) {
    // The target is left as it is; the caller learns that the instance ended.
    report(-1);
    return markEnded();
  }
  std::shared_ptr<PcmBuffer> block;
  // Leaves at the end mark, or when pop returns false on a closed queue; the second reading of
  // aborted_ below tells which way to end.
  while (blocks_.pop(block)) {
    if (block->endMark) break;
    encode(*block);
  }
  common::helper::engineLog("LameObject::encodeRun close");
  {
    xscoped_lock lock(stateLock_);
    aborted = aborted_;
  }
  if (aborted) {
    discard();
  } else {
    finish();
  }
  markEnded();
}

void LameObject::encode(const PcmBuffer& block) {
  // One sample takes 2 bytes per channel. A stereo block of 4610 bytes gives 4610 / 4 = 1152
  // samples, and the 2 bytes left over are dropped.
  const int frameBytes = 2 * channels_;
  const int samples = frameBytes > 0 ? block.length / frameBytes : 0;
  // LAME's worst case is 1.25 times the samples plus 7200 bytes: 1152 samples need 1440 + 7200 =
  // 8640. The buffer only grows, so later blocks of that size allocate nothing.
  const size_t needed = std::max<size_t>(static_cast<size_t>(std::max(block.length, 0)),
                                         static_cast<size_t>(samples) * 5 / 4 + kFlushBytes);
  if (mp3Buffer_.size() < needed) mp3Buffer_.resize(needed);

  int written = 0;
  if (samples > 0) {
    const auto* pcm = reinterpret_cast<const short*>(block.data.get());
    const int size = static_cast<int>(mp3Buffer_.size());
    // Mono passes the same samples as left and right, because the interleaved call expects two
    // channels. The result can be 0 while LAME holds samples back for a later frame.
    const int produced =
        channels_ == 1
            ? lame_encode_buffer(encoder_.get(), pcm, pcm, samples, mp3Buffer_.data(), size)
            : lame_encode_buffer_interleaved(encoder_.get(), const_cast<short*>(pcm), samples,
                                             mp3Buffer_.data(), size);
    if (produced > 0) {
      written = static_cast<int>(
          std::fwrite(mp3Buffer_.data(), 1, static_cast<size_t>(produced), output_.get()));
      // A short write does not stop the loop; finish sees the flag and removes the file.
      if (written != produced) writeFailed_ = true;
    }
  }

  const double progress =
      targetSize_ > 0 ? static_cast<double>(block.position) / static_cast<double>(targetSize_) * 100.0
                      : 0.0;
  logf("LameObject::encode, length: %d, timestamp: %d, write:%d, progess: %lf", block.length,
       block.position, written, progress);
  if (targetSize_ <= 0) return;
  const int percent = static_cast<int>(progress);
  // Only a higher whole percent is reported. With a target size of 1000000, position 259000 gives
  // 25.9 and reports 25, and position 259900 reports nothing more. The start value of -1 lets 0
  // percent through once.
  if (percent > lastPercent_) {
    lastPercent_ = percent;
    logf("LameObject::encode progess: %d", percent);
    report(percent);
  }
}

void LameObject::finish() {
  // The flush needs its full room even when no block came and the buffer is still empty.
  if (mp3Buffer_.size() < kFlushBytes) mp3Buffer_.resize(kFlushBytes);
  const int flushed = lame_encode_flush(encoder_.get(), mp3Buffer_.data(),
                                        static_cast<int>(mp3Buffer_.size()));
  if (flushed > 0 &&
      std::fwrite(mp3Buffer_.data(), 1, static_cast<size_t>(flushed), output_.get()) !=
          static_cast<size_t>(flushed)) {
    writeFailed_ = true;
  }
  // The holder gives up the file so that fclose's result can be read: buffered bytes may reach the
  // disk only here, and the holder's own closer would drop the error.
  if (std::fclose(output_.release()) != 0) writeFailed_ = true;
  encoder_.reset();

  const std::string path = outputPath();
  if (writeFailed_) {
    // An incomplete MP3 never takes the target's place.
    logf("LameObject::finish could not write %s", path.c_str());
    media::removeFile(path);
  } else {
    std::error_code ec;
    std::filesystem::rename(path, targetPath_, ec);
  }
  report(-1);
}

void LameObject::discard() {
  // The file is closed before it is removed, since some platforms refuse to delete an open file.
  output_.reset();
  encoder_.reset();
  const std::string path = outputPath();
  if (!path.empty()) media::removeFile(path);
}
