#pragma once
// Whether a piece of a stream with an initialisation section is media that
// the stream's output can take by appending its bytes. Such a piece cannot
// be opened on its own (its fragments need the section's tracks), so it is
// told by its shape: ISO BMFF boxes (the section's ftyp and moov, a
// fragment's styp, moof and mdat) that fill the file exactly, or MPEG-TS
// packets. An error page sent as the piece, or a body cut off inside a box,
// has neither shape; appended, it would break the output for good.
#include <string>

namespace media {

// False also when the file cannot be read, or is no plain file.
bool hasAppendableShape(const std::string& path);

}  // namespace media
