#include "scripts/youtube_dl_update_task.h"

#include <curl/curl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "download/curl_client_base_implement.h"
#include "helper/code_conv.h"
#include "helper/engine_log.h"
#include "scripts/python_runtime.h"
#include "scripts/run_python_manage.h"
#include "scripts/script_lane.h"
#include "scripts/script_version.h"
#include "scripts/unzip_to_folder.h"

namespace fs = std::filesystem;
using common::helper::engineLog;

#ifndef FETCHORA_UPDATE_BASE_URL_DEFAULT
#define FETCHORA_UPDATE_BASE_URL_DEFAULT ""
#endif

namespace {

struct PackageInfo {
  const char* name;         // member of the version document
  const char* mark;         // below the scripts folder, without "py"/"pyc"
  const char* failMessage;  // when its archive cannot be had
};
const PackageInfo kPackages[2] = {
    {"quorvex3", "jsonformat/__init__.", "download Quorvexpy script failed!"},
    {"youtube-dl3", "yt_dlp/__init__.", "download Youtubedl script failed!"},
};

// Which top-level entries of the scripts folder each package brought; kept
// inside that folder, so it is swapped together with what it describes.
const char* const kOwnersFile = ".packages3.json";

// Bounds of every update fetch: a dead or hung source must not hold the
// first parse answer for long.
constexpr long kConnectLimitS = 10;
constexpr long kStallLimitS = 15;
constexpr int kTries = 3;
// Beside the stall check, a whole fetch has a deadline and a size cap: a
// source that trickles or never ends is given up and the installed scripts
// answer. The version document is a few hundred bytes; a package a few MB.
constexpr FetchLimits kVersionLimits{std::chrono::seconds(60), 64 << 10};
constexpr FetchLimits kPackageLimits{std::chrono::minutes(10), 256ull << 20};
// The CA bundle is some hundred KB; it is fetched within the version
// document's deadline.
constexpr std::uint64_t kCaFileBytes = 4 << 20;
std::mutex limitsMutex;
FetchLimits versionLimitsNow = kVersionLimits;
FetchLimits packageLimitsNow = kPackageLimits;

struct PackageRecord {
  int64_t installed = 0;
  bool pending = false;
};
std::mutex recordsMutex;
PackageRecord records[2];
// Whether this process looked for scripts set aside by an unfinished start.
std::atomic<bool> swapLooked{false};

bool exists(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string withoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool hasDotDotSegment(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (end - start == 2 && text.compare(start, 2, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool isLoopbackHost(const std::string& authority) {
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The retryable failures: the connection broke or the server had trouble.
// A stall, a refusal (4xx), a missing file or a certificate failure ends
// the fetch at once.
bool worthRetry(int code) {
  if (code >= 500 && code < 600) return true;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

// libcurl's own CA bundle or folder, as built in.
bool systemStoreAvailable() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return false;
  if (info->age >= CURLVERSION_SEVENTH && info->cainfo != nullptr && exists(info->cainfo)) {
    return true;
  }
  return info->age >= CURLVERSION_SEVENTH && info->capath != nullptr && exists(info->capath);
}

bool holdsCertificate(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!in) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  return cert != nullptr;
}

std::vector<std::string> topLevelNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kOwnersFile) names.push_back(name);
  }
  return names;
}

// package name -> its top-level entries, as the scripts folder records them;
// false when there is no readable record.
bool readOwners(const std::string& scripts, Json::Value& owners) {
  std::ifstream in(scripts + kOwnersFile, std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder builder;
  std::string errors;
  return Json::parseFromStream(builder, in, &owners, &errors) && owners.isObject();
}

}  // namespace

YoutubeDlUpdateTask::YoutubeDlUpdateTask(const std::string& workPath) : workPath_(workPath) {}

void YoutubeDlUpdateTask::resetVersionRecords() {
  std::lock_guard<std::mutex> lock(recordsMutex);
  for (auto& record : records) record = PackageRecord();
  swapLooked.store(false);
}

std::string YoutubeDlUpdateTask::baseUrl() {
  std::string base;
  if (const char* env = std::getenv("FETCHORA_UPDATE_BASE_URL"); env != nullptr && *env != '\0') {
    base = env;
  } else if (*FETCHORA_UPDATE_BASE_URL_DEFAULT != '\0') {
    base = FETCHORA_UPDATE_BASE_URL_DEFAULT;
  } else {
    base = "file://" + CurlClientBaseImplement::programFolder() + "/update/";
  }
  if (base.back() != '/') base += '/';
  return base;
}

std::string YoutubeDlUpdateTask::resolveUrl(const std::string& base, const std::string& link) {
  if (link.empty()) return std::string();
  if (link.find("://") != std::string::npos) return link;
  // A relative link stays below the base.
  if (link.front() == '/' || link.find('\\') != std::string::npos || hasDotDotSegment(link)) {
    return std::string();
  }
  return base + link;
}

std::string YoutubeDlUpdateTask::allowedSchemes(const std::string& base, const std::string& url) {
  if (startsWithNoCase(url, "https://")) return "https";
  if (startsWithNoCase(url, "http://")) {
    const std::string rest = url.substr(7);
    return isLoopbackHost(rest.substr(0, rest.find('/'))) ? "http" : std::string();
  }
  if (startsWithNoCase(url, "file://")) {
    // Local files only for a local source, and only inside its folder.
    if (!startsWithNoCase(base, "file://") || url.compare(0, base.size(), base) != 0 ||
        hasDotDotSegment(url.substr(base.size())) ||
        url.find_first_of("?#", base.size()) != std::string::npos) {
      return std::string();
    }
    return "file";
  }
  return std::string();
}

FetchLimits YoutubeDlUpdateTask::versionLimits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return versionLimitsNow;
}

FetchLimits YoutubeDlUpdateTask::packageLimits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return packageLimitsNow;
}

void YoutubeDlUpdateTask::setFetchLimits(FetchLimits version, FetchLimits package) {
  std::lock_guard<std::mutex> lock(limitsMutex);
  versionLimitsNow = version.total.count() > 0 ? version : kVersionLimits;
  packageLimitsNow = package.total.count() > 0 ? package : kPackageLimits;
}

int YoutubeDlUpdateTask::fetch(const std::string& base, const std::string& url,
                               const std::string& path, const FetchLimits& limits) {
  const std::string schemes = allowedSchemes(base, url);
  if (schemes.empty()) {
    engineLog("update: refused link ", url);
    return -1;
  }
  BoundedFetch fetch(url, path, limits, schemes, kConnectLimitS, kStallLimitS);
  const int code = fetch.run(kTries, [](int failed) {
    return worthRetry(failed) && !CurlClientBaseImplement::transfersAborted();
  });
  if (code == 0) return 0;
  if (fetch.pastDeadline()) {
    engineLog("update: fetch of ", url, " passed its deadline");
  } else if (fetch.overCap()) {
    engineLog("update: fetch of ", url, " passed its size cap");
  }
  engineLog("update: fetch of ", url, " failed with ", code);
  return code;
}

std::string YoutubeDlUpdateTask::fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::string();
  std::vector<char> piece(64 * 1024);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), piece.data(), n) != 1) return std::string();
  }
  if (in.bad()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::string();
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

bool YoutubeDlUpdateTask::isBareName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool YoutubeDlUpdateTask::installCaFile(const std::string& base, const std::string& target) {
  const std::string temporary = target + ".part";
  std::remove(temporary.c_str());
  const std::string url = resolveUrl(base, "cacert.pem");
  const FetchLimits limits{versionLimits().total, kCaFileBytes};
  if (fetch(base, url, temporary, limits) == 0 && holdsCertificate(temporary)) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (!ec) return true;
  }
  std::remove(temporary.c_str());
  return false;
}

// ---- the update ----

void YoutubeDlUpdateTask::run() {
  try {
    update();
  } catch (const std::exception& e) {
    engineLog("update failed: ", e.what());
    fail();
  } catch (...) {
    engineLog("update failed");
    fail();
  }
}

void YoutubeDlUpdateTask::fail() {
  // The update is skipped: nothing half-unpacked stays, and the installed
  // scripts answer.
  removeAll(unpackPath());
  std::remove(checkPath().c_str());
  auto manager = RunPythonManage::existing();
  startPython(manager ? manager->applicationPath() : std::string());
}

void YoutubeDlUpdateTask::update() {
  base_ = baseUrl();
  engineLog("update source ", base_);
  downloadCacert();
  putBackUnsettledSwap();
  if (!checkVersions()) return;

  removeAll(unpackPath());
  std::error_code ec;
  fs::create_directories(unpackPath() + "download", ec);
  fs::create_directories(unpackPath() + "package", ec);
  updateQuorvexScript();
  updateYoutubeDlScript();
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(recordsMutex);
    pending = records[Quorvex].pending || records[YoutubeDl].pending;
  }
  // Either all packages of this run go in together or none does: the
  // scripts folder never mixes versions and "version3.json" stays as it
  // was, so the next start tries again.
  if (pending || !swapInPackages()) {
    if (!pending) engineLog("update: the new scripts could not be swapped in");
    fail();
    return;
  }
  removeAll(unpackPath());
  startSwappedScripts();
}

void YoutubeDlUpdateTask::putBackUnsettledSwap() {
  // Once per process, before anything here imports the scripts: later the
  // folder set aside may belong to a start still under way.
  if (swapLooked.exchange(true) || !exists(previousPath())) return;
  engineLog("update: new scripts never finished their first start; the previous scripts go back");
  putBackPrevious();
}

void YoutubeDlUpdateTask::putBackPrevious() {
  removeAll(scriptsPath());
  if (!exists(previousPath())) return;
  std::error_code ec;
  fs::rename(previousPath(), withoutSlash(scriptsPath()), ec);
  if (ec) engineLog("update: the previous scripts could not be put back: ", ec.message());
}

void YoutubeDlUpdateTask::startSwappedScripts() {
  // The new scripts stay only when they import; otherwise the previous
  // folder goes back, still named by "version3.json".
  auto settle = [this](bool imported) {
    if (imported) {
      removeAll(previousPath());
      renameVersionFile();
      return;
    }
    engineLog("update: the new scripts do not start; the previous scripts stay");
    std::remove(checkPath().c_str());
    putBackPrevious();
  };
  auto manager = RunPythonManage::instance();
  if (!startPython(manager->applicationPath())) {
    settle(false);
    return;
  }
  // The import is watched like a script call: one that never returns is
  // given up on at the parse limit and frees the parse queue; it settles
  // the folder whenever it returns.
  std::atomic<bool> notCancelled{false};
  ScriptWatchdog::Call watched;
  watched.cancel = &notCancelled;
  watched.deadline = ScriptWatchdog::Clock::now() + manager->callTimeLimit(false);
  watched.giveUp = ScriptLane::abandonHandle();
  PythonRuntime::Lock interpreter;
  PythonRuntime::reload(common::helper::code_conv::convert(scriptsPath()), watched,
                        manager->watchdog(), settle);
}

void YoutubeDlUpdateTask::downloadCacert() {
  auto manager = RunPythonManage::existing();
  if (manager && manager->checkCacert()) return;
  // The system's store is the CA file on this platform; one beside the
  // library wins over it.
  if (!CurlClientBaseImplement::caBundlePath().empty() || systemStoreAvailable()) return;
  const std::string target = manager ? manager->caFilePath() : workPath_ + "cacert.pem";
  if (!installCaFile(base_.empty() ? baseUrl() : base_, target)) {
    engineLog("download cacert failed!");
  }
}

bool YoutubeDlUpdateTask::checkVersions() {
  std::lock_guard<std::mutex> lock(recordsMutex);
  if (records[Quorvex].installed > 0 && records[YoutubeDl].installed > 0) return false;
  for (int p = 0; p < 2; ++p) {
    records[p].installed = readVersionNumber(installedPath(), kPackages[p].name);
    records[p].pending = false;
  }
  // A stale copy from an interrupted run is never read as this run's.
  std::remove(checkPath().c_str());
  if (base_.empty()) base_ = baseUrl();
  if (fetch(base_, resolveUrl(base_, "version.json"), checkPath(), versionLimits()) != 0) {
    engineLog("download version.json failed!");
    return false;
  }
  const int64_t newQ = readVersionNumber(checkPath(), kPackages[Quorvex].name);
  const int64_t newY = readVersionNumber(checkPath(), kPackages[YoutubeDl].name);
  if (newQ > 0 && (newQ > records[Quorvex].installed || !hasJsonformatScript())) {
    records[Quorvex].installed = newQ;
    records[Quorvex].pending = true;
  }
  if (newY > records[YoutubeDl].installed || !hasYtdlpScript()) {
    records[YoutubeDl].installed = newY;
    records[YoutubeDl].pending = true;
  }
  if (!records[Quorvex].pending && !records[YoutubeDl].pending) {
    engineLog("no new version script to update");
    std::remove(checkPath().c_str());
    return false;
  }
  return true;
}

void YoutubeDlUpdateTask::updateQuorvexScript() { updatePackage(Quorvex); }

void YoutubeDlUpdateTask::updateYoutubeDlScript() { updatePackage(YoutubeDl); }

void YoutubeDlUpdateTask::updatePackage(Package package) {
  const PackageInfo& info = kPackages[package];
  {
    std::lock_guard<std::mutex> lock(recordsMutex);
    if (!records[package].pending) return;
  }
  const std::string link = readVersionUrl(checkPath(), info.name);
  // Without an address the site scripts are left as they are; the
  // downloader scripts' empty address fails below like any bad one.
  if (package == Quorvex && link.empty()) return;
  const std::string name = readVersionName(checkPath(), info.name);
  const std::string expected = readVersionSha256(checkPath(), info.name);
  if (!isBareName(name)) {
    engineLog("update: refused archive name for ", info.name);
    engineLog(info.failMessage);
    return;
  }
  const std::string url = resolveUrl(base_, link);
  const std::string archive = unpackPath() + "download/" + name;
  if (url.empty() || fetch(base_, url, archive, packageLimits()) != 0) {
    engineLog(info.failMessage);
    return;
  }
  std::string actual = fileSha256(archive);
  std::string wanted = expected;
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (wanted.empty() || actual != wanted) {
    engineLog("update: ", info.name, " archive does not match its sha256");
    std::remove(archive.c_str());
    return;
  }
  if (unzipToFolder(archive, unpackPath() + "package/" + info.name + "/")) {
    std::lock_guard<std::mutex> lock(recordsMutex);
    records[package].pending = false;
    std::remove(archive.c_str());
  }
}

bool YoutubeDlUpdateTask::swapInPackages() {
  const std::string next = unpackPath() + "next/";
  std::error_code ec;
  fs::create_directories(next, ec);
  if (ec) return false;

  // Which packages this run brings; the others keep their installed files.
  bool updated[2] = {false, false};
  std::vector<std::string> brought[2];
  std::set<std::string> taken;
  for (int p = 0; p < 2; ++p) {
    const std::string folder = unpackPath() + "package/" + kPackages[p].name + "/";
    if (!fs::is_directory(folder, ec)) continue;
    updated[p] = true;
    brought[p] = topLevelNames(folder);
    for (const auto& name : brought[p]) {
      if (!taken.insert(name).second) {
        engineLog("update: two packages bring ", name);
        return false;
      }
      fs::rename(folder + name, next + name, ec);
      if (ec) return false;
    }
  }

  const std::string scripts = scriptsPath();
  Json::Value oldOwners;
  const bool haveOwners = readOwners(scripts, oldOwners);
  const std::vector<std::string> installed = topLevelNames(scripts);
  for (int p = 0; p < 2; ++p) {
    if (updated[p]) continue;
    std::vector<std::string> kept;
    if (haveOwners) {
      for (const auto& name : oldOwners[kPackages[p].name]) {
        if (name.isString()) kept.push_back(name.asString());
      }
    } else {
      // Scripts installed without a record: everything that the new
      // packages do not bring belongs to the one kept.
      for (const auto& name : installed) {
        if (taken.count(name) == 0) kept.push_back(name);
      }
    }
    for (const auto& name : kept) {
      if (!isBareName(name) || taken.count(name) != 0 || !exists(scripts + name)) continue;
      fs::copy(scripts + name, next + name,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) return false;
      taken.insert(name);
      brought[p].push_back(name);
    }
  }

  Json::Value owners(Json::objectValue);
  for (int p = 0; p < 2; ++p) {
    Json::Value& list = owners[kPackages[p].name] = Json::Value(Json::arrayValue);
    for (const auto& name : brought[p]) list.append(name);
  }
  {
    std::ofstream out(next + kOwnersFile, std::ios::binary | std::ios::trunc);
    out << Json::writeString(Json::StreamWriterBuilder(), owners);
    if (!out.flush()) return false;
  }

  // The old folder stays whole until the new scripts have started.
  const std::string old = previousPath();
  removeAll(old);
  const bool hadScripts = fs::exists(withoutSlash(scripts), ec);
  if (hadScripts) {
    fs::rename(withoutSlash(scripts), old, ec);
    if (ec) return false;
  }
  fs::rename(withoutSlash(next), withoutSlash(scripts), ec);
  if (ec) {
    if (hadScripts) fs::rename(old, withoutSlash(scripts), ec);
    return false;
  }
  return true;
}

void YoutubeDlUpdateTask::renameVersionFile() {
  if (!exists(checkPath())) return;
  std::error_code ec;
  // rename replaces the old document in one step.
  fs::rename(checkPath(), installedPath(), ec);
}

bool YoutubeDlUpdateTask::hasJsonformatScript() const {
  const std::string mark = scriptsPath() + kPackages[Quorvex].mark;
  return exists(mark + "py") || exists(mark + "pyc");
}

bool YoutubeDlUpdateTask::hasYtdlpScript() const {
  const std::string mark = scriptsPath() + kPackages[YoutubeDl].mark;
  return exists(mark + "py") || exists(mark + "pyc");
}
