#pragma once
// Getting finished bytes onto the disk and knowing whether they got there.
// A done report may follow only a sync that succeeded: a write-back error
// (a full or failing disk) shows up here and nowhere else.
#include <cstddef>
#include <string>

namespace common {
namespace helper {

// Flushes fd's data to the disk; false when the disk refused (EIO, ENOSPC).
bool syncData(int fd);

// Writes all size bytes at fd's position; false when a write failed.
bool writeAll(int fd, const char* data, std::size_t size);

// Closes fd and says whether the close succeeded; a close can be where a
// deferred write error is reported.
bool closeChecked(int fd);

// Opens the plain file at path (never through a link), flushes its data and
// closes it; false when any of these fails.
bool syncFileAt(const std::string& path);

// Flushes the folder that holds path, so that a file created or renamed
// there keeps its name after a crash of the machine.
bool syncFolderOf(const std::string& path);

}  // namespace helper
}  // namespace common
