#pragma once
#include <string>

// Whole seconds (truncated) of the media file at path, read from its stream
// information; 0 when it cannot be opened or read, or has no known duration.
int readMediaDurationSeconds(const std::string& path);
