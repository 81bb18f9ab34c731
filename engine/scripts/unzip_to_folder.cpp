#include "scripts/unzip_to_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/format.hpp>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include "helper/code_conv.h"
#include "helper/engine_log.h"

namespace {

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const {
    if (archive) zip_discard(archive);
  }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const {
    if (entry) zip_fclose(entry);
  }
};
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t kPiece = 64 * 1024;

bool isSymlinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool extractFile(zip_t* archive, zip_uint64_t index, zip_uint64_t size, const std::string& path) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return false;
  // Never through a link that is already there.
  FdCloser out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) return false;
  std::vector<char> piece(kPiece);
  zip_uint64_t written = 0;
  while (written < size) {
    const zip_int64_t n = zip_fread(entry.get(), piece.data(), piece.size());
    // A read that yields nothing before the stated size is a cut-off entry.
    if (n <= 0) return false;
    if (!writeAll(out.fd, piece.data(), static_cast<std::size_t>(n))) return false;
    written += static_cast<zip_uint64_t>(n);
  }
  const int fd = out.fd;
  out.fd = -1;
  return ::close(fd) == 0 && written == size;
}

}  // namespace

std::string safeEntryName(const std::string& raw) {
  std::string name = raw;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name.front() == '/') return std::string();
  if (name.size() >= 2 && name[1] == ':') return std::string();
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return std::string();
    start = end + 1;
  }
  return name;
}

bool unzipToFolder(const std::string& archivePath, const std::string& target) {
  const std::string shown = common::helper::code_conv::convert(archivePath);
  common::helper::engineLog((boost::format("upzip file %s") % shown).str());

  int error = 0;
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(zip_open(archivePath.c_str(), 0, &error));
  if (!archive) {
    char text[100];
    zip_error_to_str(text, sizeof text, error, errno);
    std::cerr << archivePath << ": can't open zip archive `" << archivePath << "': " << text
              << "\n";
    return false;
  }
  ::mkdir(target.c_str(), 0755);

  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      common::helper::engineLog("unzipToFolder: zip_stat_index failed at entry ", i);
      continue;
    }
    const std::string raw = stat.name != nullptr ? stat.name : "";
    common::helper::engineLog((boost::format("Name: [%s], Size: [%llu], mtime: [%u]") % raw %
                               static_cast<unsigned long long>(stat.size) %
                               static_cast<unsigned>(stat.mtime))
                                  .str());
    const std::string name = safeEntryName(raw);
    if (name.empty()) {
      std::cerr << archivePath << ": refused entry outside the folder: " << raw << "\n";
      return false;
    }
    // A link could point anywhere; the scripts never need one.
    if (isSymlinkEntry(archive.get(), index)) continue;

    const std::filesystem::path path = std::filesystem::path(target) / name;
    std::error_code ec;
    if (name.back() == '/') {
      std::filesystem::create_directories(path, ec);
      if (!std::filesystem::is_directory(path, ec)) {
        std::cerr << "boese, boese\n";
        return false;
      }
      continue;
    }
    // Archives often list no folder entries at all.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!extractFile(archive.get(), index, stat.size, path.string())) {
      std::cerr << "boese, boese\n";
      return false;
    }
  }

  zip_t* open = archive.release();
  if (zip_close(open) == -1) {
    zip_discard(open);
    std::cerr << "can't close zip archive `" << archivePath << "'\n";
    return false;
  }
  return true;
}
