#include "scripts/unzip_to_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/format.hpp>
#include <cerrno>
#include <iostream>
#include <memory>
#include <vector>

#include "helper/code_conv.h"
#include "helper/disk_sync.h"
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
// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

constexpr std::size_t kPiece = 64 * 1024;

bool isSymlinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

// The name parts of an entry; empty and "." parts name nothing.
std::vector<std::string> partsOf(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Makes (when missing) and enters each folder below root in turn; a link or
// anything else that is not a folder on the way fails.
Fd enterFolders(int root, const std::vector<std::string>& parts, std::size_t count) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && current.get() >= 0; ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    current = Fd(::openat(current.get(), parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Writes one entry as a new file in folder; budget is what the archive may
// still unpack to and shrinks by what was written.
bool extractFile(zip_t* archive, zip_uint64_t index, zip_uint64_t size, int folder,
                 const std::string& leaf, std::uint64_t& budget) {
  if (size > budget) return false;
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return false;
  Fd out(::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644));
  if (out.get() < 0) return false;
  std::vector<char> piece(kPiece);
  zip_uint64_t written = 0;
  while (written < size) {
    const zip_int64_t n = zip_fread(entry.get(), piece.data(), piece.size());
    // A read that yields nothing before the stated size is a cut-off entry.
    if (n <= 0) return false;
    const auto got = static_cast<zip_uint64_t>(n);
    // More than the entry stated is never written.
    if (got > size - written) return false;
    if (!common::helper::writeAll(out.get(), piece.data(), static_cast<std::size_t>(n))) return false;
    written += got;
  }
  budget -= written;
  return out.close() && written == size;
}

}  // namespace

bool hasControlCharacter(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8: the C1 controls (CSI among them).
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string safeEntryName(const std::string& raw) {
  if (hasControlCharacter(raw)) return std::string();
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

bool unzipToFolder(const std::string& archivePath, const std::string& target,
                   std::uint64_t maxTotal) {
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
  // The target itself is the caller's choice; everything below it is walked
  // from this descriptor, never by path.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    std::cerr << "can't open folder `" << target << "'\n";
    return false;
  }
  std::uint64_t budget = maxTotal;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || static_cast<std::uint64_t>(entries) > kMaxArchiveEntries) {
    std::cerr << archivePath << ": refused archive of " << entries << " entries\n";
    return false;
  }

  for (zip_int64_t i = 0; i < entries; ++i) {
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
    // The bytes as stored: libzip hands out code page 437 names converted,
    // control characters as other glyphs.
    const char* stored = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = safeEntryName(raw);
    if (name.empty() || stored == nullptr || hasControlCharacter(stored)) {
      std::cerr << archivePath << ": refused entry outside the folder: " << raw << "\n";
      return false;
    }
    // A link could point anywhere; the scripts never need one.
    if (isSymlinkEntry(archive.get(), index)) continue;

    const std::vector<std::string> parts = partsOf(name);
    if (name.back() == '/' || parts.empty()) {
      if (enterFolders(root.get(), parts, parts.size()).get() < 0) {
        std::cerr << archivePath << ": can't make folder " << raw << "\n";
        return false;
      }
      continue;
    }
    // Archives often list no folder entries at all.
    const Fd folder = enterFolders(root.get(), parts, parts.size() - 1);
    if (folder.get() < 0 ||
        !extractFile(archive.get(), index, stat.size, folder.get(), parts.back(), budget)) {
      std::cerr << archivePath << ": can't unpack " << raw << "\n";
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
