#pragma once
// Removing the files the engine made in a folder, by name. Only plain
// files go: a folder or a link under one of those names is not something
// the engine made, and is left alone.
#include <functional>
#include <string>

namespace common {
namespace helper {

enum class FolderLink {
  Follow,  // a user's folder: a link to it is how they chose to reach it
  Refuse,  // the engine's own folder: a link there was planted
};

// Removes every plain file in `folder` whose name `isOurs` accepts.
void removePlainFilesIf(const std::string& folder, FolderLink link,
                        const std::function<bool(const std::string& name)>& isOurs);

// The same, asking `mayGo` about each such file as it is open (read-only,
// never through a link, never waiting on what is there) before it goes;
// it goes only while it is still the file at its name.
void removePlainFilesIf(const std::string& folder, FolderLink link,
                        const std::function<bool(const std::string& name)>& isOurs,
                        const std::function<bool(int fd)>& mayGo);

}  // namespace helper
}  // namespace common
