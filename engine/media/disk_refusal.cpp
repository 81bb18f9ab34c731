/*
 * Sorts write errors into disk refusals and the rest, taking errno values and FFmpeg's negated
 * ones alike.
 */
#include "media/disk_refusal.h"

#include <cerrno>

#include "media/engine_codes.h"

namespace media {

bool isDiskRefusal(int error) {
  const int e = error < 0 ? -error : error;
  return e == ENOSPC || e == EIO || e == EDQUOT || e == EROFS || e == EFBIG;
}

int outputRefusalCode(int error) {
  return isDiskRefusal(error) ? kWriteRefused : kTargetFileNotOpened;
}

}  // namespace media
