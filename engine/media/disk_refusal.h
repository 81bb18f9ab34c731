#pragma once
// Whether a failed write means the disk refused it: no space left, a quota
// reached, a read-only or failing disk. Such a failure says nothing about
// what was being written; the same work may succeed once the disk takes
// writes again, so what it was made from is worth keeping.
namespace media {

// `error` is an errno value or an FFmpeg code (a negative errno).
bool isDiskRefusal(int error);

}  // namespace media
