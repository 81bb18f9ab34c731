#pragma once
// Opening the files a download writes (the target and the files kept beside
// it) without ever writing through a symbolic link: a link planted at one of
// these names could otherwise make the engine truncate or fill any file the
// user can write.
#include <string>

namespace download {

// Opens path for reading and writing, creating it when it is not there, and
// never follows a symbolic link at it. Nothing that is there is changed: the
// caller decides when to empty it. Returns the descriptor, or -1 when the
// name is a link, not a plain file, or cannot be opened or created. created
// tells whether this call made the file (only then may a failure delete it).
int openTargetFile(const std::string& path, bool& created);

// Opens path with flags (O_CREAT among them, or not) without following a
// link and without blocking on what is there, and keeps it only when it is
// a plain file: a FIFO at the name would otherwise hold the open, or every
// read, until something else writes into it. -1 with errno ENOENT when
// nothing is there, with another errno when something else is (EINVAL for
// an entry that is no plain file) or it cannot be opened. The descriptor
// is returned blocking.
int openPlainFile(const std::string& path, int flags);

// Opens an existing plain file for reading without following a link; -1
// when there is none.
int openTargetFileForReading(const std::string& path);

// Opens an existing plain file for reading and writing without following a
// link and without ever creating one; -1 when there is none.
int openExistingTargetFile(const std::string& path);

// The name of a working file kept beside path while it downloads (its
// record file, say): path with suffix appended, or, when that would pass
// the 255 bytes a file name may have, the hash of the file name with the
// suffix, in the same folder. Names that fit keep the plain form, which
// earlier downloads left behind.
std::string besideTarget(const std::string& path, const std::string& suffix);

// The open file fd is still the one that path names: a file whose folder
// was removed or that was replaced while it was written is not.
bool isAtPath(int fd, const std::string& path);

}  // namespace download
