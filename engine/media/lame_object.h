#pragma once
// One LAME encoder instance: PCM blocks queued by the caller are encoded on
// a pool thread into a hidden file beside the target ("." + the target's
// name), which takes the target's place when the instance is closed.
// Progress goes out as Mp3ConvertProgressCallback(handle, percent) and the
// end as (handle, -1).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "helper/blocking_queue.h"
#include "helper/xthread.h"

struct lame_global_struct;

class LameObject {
 public:
  struct PcmBuffer {
    bool endMark = false;
    std::shared_ptr<uint8_t[]> data;
    int length = 0;
    // The caller's progress value, in the unit of the target's size.
    int position = 0;
  };

  // targetSize: size of the file at the target path when the instance
  // began; 100 percent of the progress (0: no progress is reported).
  LameObject(int handle, const std::string& targetPath, int sampleRate, int channels,
             int reserved, int64_t targetSize);
  virtual ~LameObject();
  LameObject(const LameObject&) = delete;
  LameObject& operator=(const LameObject&) = delete;

  // The encoder loop; returns when the instance has ended.
  void encodeRun();

  // Queues a copy of a block of interleaved 16-bit PCM.
  void pushPcm(const void* pcm, int length, int position);
  // Queues the end mark: the instance ends after the blocks before it.
  void pushEnd();
  // Shut-down: the loop stops at once, the hidden file is removed, the
  // target stays as it is and nothing more is reported.
  void abort();
  // The loop first waits until this instance has ended (an instance that
  // had the same handle before, whose files are the same).
  void setPredecessor(std::shared_ptr<LameObject> predecessor);

  int handle() const { return handle_; }
  int64_t getCreateTime() const { return createTime_; }
  const std::string& targetPath() const { return targetPath_; }
  // Empty until the loop has started.
  std::string outputPath() const;

  // Where the encoder writes for a given target: the same folder, the
  // target's name with a leading '.'.
  static std::string hiddenPathFor(const std::string& targetPath);

 private:
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  struct EncoderCloser {
    void operator()(lame_global_struct* gf) const;
  };

  bool open();
  void encode(const PcmBuffer& block);
  void finish();
  void discard();
  void markEnded();
  void waitEnded();
  void report(int percent) const;

  int lastPercent_ = -1;
  const int handle_;
  const std::string targetPath_;
  std::string outputPath_;
  const int reserved_;
  const int sampleRate_;
  const int channels_;
  const int64_t targetSize_;
  std::unique_ptr<lame_global_struct, EncoderCloser> encoder_;
  std::unique_ptr<FILE, FileCloser> output_;
  std::vector<unsigned char> mp3Buffer_;
  common::BlockingQueue<std::shared_ptr<PcmBuffer>> blocks_;
  const int64_t createTime_;

  bool writeFailed_ = false;
  std::shared_ptr<LameObject> predecessor_;
  mutable common::helper::xrecursive_mutex stateLock_;
  common::helper::condition_variable_recursive_mutex stateChanged_;
  bool ended_ = false;
  bool aborted_ = false;
};
