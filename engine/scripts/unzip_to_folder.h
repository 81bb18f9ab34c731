#pragma once
#include <cstdint>
#include <string>

// What all entries of one archive may unpack to together: far above any
// script package, far below what fills a disk.
constexpr std::uint64_t kUnpackedSizeCap = 512ull << 20;
// How many entries one archive may hold: our packages hold some thousand.
constexpr std::uint64_t kMaxArchiveEntries = 20000;

// Unpacks a zip archive into target (which ends with "/"). Entries that
// would leave the target (absolute, drive-letter or ".." names, also when
// written with "\") fail the whole extraction; symbolic-link entries are
// skipped. Every folder below the target is made and entered without
// following a link, and every file is created new (an entry already there,
// a link included, fails the extraction). Missing parent folders are made.
// An archive whose entries state or yield more than maxTotal bytes in all,
// that holds more than kMaxArchiveEntries entries, or that names an entry
// with a control character (C0, DEL or C1, in the name as stored or as
// read) fails. True when every entry is out.
bool unzipToFolder(const std::string& archivePath, const std::string& target,
                   std::uint64_t maxTotal = kUnpackedSizeCap);

// Whether a name holds a control character: C0, DEL, or C1 in UTF-8.
bool hasControlCharacter(const std::string& name);

// The entry name as it will be written below the target, "\" read as "/";
// empty when the name must be refused.
std::string safeEntryName(const std::string& name);
