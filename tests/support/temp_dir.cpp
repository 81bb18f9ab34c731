/*
 * Gives tests a scratch folder tied to an object's life, and helpers that write, read and list
 * files.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testkit {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "fetchora-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream os;
  // An empty file sets failbit on os, which throws nothing by default; the result is then an empty
  // string.
  os << in.rdbuf();
  return os.str();
}

std::vector<std::string> entriesUnder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder sets ec and skips the loop; an error further on ends the listing with the
  // names found so far. Sub-folders are listed as entries too.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testkit
