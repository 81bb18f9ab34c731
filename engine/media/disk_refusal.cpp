#include "media/disk_refusal.h"

#include <cerrno>

namespace media {

bool isDiskRefusal(int error) {
  const int e = error < 0 ? -error : error;
  return e == ENOSPC || e == EIO || e == EDQUOT || e == EROFS;
}

}  // namespace media
