#pragma once
// Reading a ScriptVersionDocument: one object member per package ("quorvex3",
// "youtube-dl3") with "version", "name", "url" and "sha256".
#include <cstdint>
#include <string>

// The package's version when it is a number that fits a 32-bit signed
// integer (a real without fraction counts); 0 for anything else, a missing
// or unreadable file included.
int32_t readVersionNumber(const std::string& path, const std::string& package);
// The member's text; empty when it is missing or no text.
std::string readVersionName(const std::string& path, const std::string& package);
std::string readVersionUrl(const std::string& path, const std::string& package);
std::string readVersionSha256(const std::string& path, const std::string& package);
