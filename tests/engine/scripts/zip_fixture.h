#pragma once
// Zip archives made at test time with libzip, including the entries a
// careful unpacker must refuse or skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace scripttest {

struct ZipEntry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string content;  // a link's target for Link
  Kind kind = File;
  // The name's bytes stored as they are, marked as code page 437 (what
  // archivers without UTF-8 support write).
  bool codePage437 = false;
};

inline void makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << path;
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    const zip_flags_t encoding = entry.codePage437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    if (entry.kind == ZipEntry::Folder) {
      index = zip_dir_add(archive, entry.name.c_str(), encoding);
    } else {
      // libzip keeps the buffer until zip_close; the source copies nothing,
      // so the entries vector must outlive this call (it does).
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, encoding | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    // Nothing to compress: stored, which spares every empty entry a
    // compressor (thousands of them are slow under the sanitizers).
    if (entry.kind == ZipEntry::File && entry.content.empty()) {
      ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0), 0);
    }
    if (entry.kind == ZipEntry::Link) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                 ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << path;
}

// Packs every file below folder with names relative to it.
inline void zipFolder(const std::filesystem::path& folder, const std::string& path) {
  std::vector<ZipEntry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back({std::filesystem::relative(item.path(), folder).string(), content});
  }
  makeZip(path, entries);
}

}  // namespace scripttest
