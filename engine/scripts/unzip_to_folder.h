#pragma once
#include <string>

// Unpacks a zip archive into target (which ends with "/"). Entries that
// would leave the target (absolute, drive-letter or ".." names, also when
// written with "\") fail the whole extraction; symbolic-link entries are
// skipped. Missing parent folders are made. True when every entry is out.
bool unzipToFolder(const std::string& archivePath, const std::string& target);

// The entry name as it will be written below the target, "\" read as "/";
// empty when the name must be refused.
std::string safeEntryName(const std::string& name);
