#pragma once
// Whether a failed write means the disk refused it: no space left, a quota
// reached, a read-only or failing disk, a file grown past what it takes. Such a failure says nothing about
// what was being written; the same work may succeed once the disk takes
// writes again, so what it was made from is worth keeping.
namespace media {

// `error` is an errno value or an FFmpeg code (a negative errno).
bool isDiskRefusal(int error);

// The code a download fails with when a file it makes refused `error`: a
// write failure when the disk refused it; anything else (a link, a FIFO, a
// folder at the name, a name too long) is a target it cannot open.
int outputRefusalCode(int error);

}  // namespace media
