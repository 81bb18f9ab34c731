#include "hls/output_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include "download/disk_flusher.h"
#include "download/target_file.h"

OutputFlusher::OutputFlusher() = default;

OutputFlusher::~OutputFlusher() { stop(); }

void OutputFlusher::follow(const std::string& path) {
  if (path.empty() || path == followed) return;
  stop();
  // A sync needs no write access; the joining side keeps its own
  // descriptor.
  const int opened = download::openPlainFile(path, O_RDONLY);
  if (opened < 0) return;
  fd = opened;
  followed = path;
  flusher = std::make_unique<download::DiskFlusher>(kUnit);
  flusher->follow(fd);
}

void OutputFlusher::written(int64_t bytes) {
  if (flusher) flusher->written(bytes);
}

bool OutputFlusher::stop() {
  bool synced = true;
  if (flusher) {
    // Waits for a sync under way, which then tells how it went.
    flusher->follow(-1);
    synced = !flusher->failed();
    flusher.reset();
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
  followed.clear();
  return synced;
}
