#pragma once
#include <string>

// True when `path` names an existing entry that is not a folder. Paths are
// UTF-8 on this platform, the same text FFmpeg opens. Never throws.
bool isFileExist(const std::string& path);
