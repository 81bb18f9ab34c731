#pragma once
// The first job of the parse queue at every start of the engine: fetches
// the CA file when there is none, compares the update source's version
// document with the installed one, and swaps in new script packages before
// any script runs. New scripts stay only when they import: until then the
// previous folder is kept aside, "version3.json" still names it, and it
// goes back when the import fails (or when the next start finds it still
// set aside). Whatever is not installed in the end
// leaves no "version_check3.json" behind.
//
// The update source is a base URL: FETCHORA_UPDATE_BASE_URL from the
// environment, else the build setting of that name, else the "update/"
// folder beside the engine library (which the build fills). It serves
// "version.json", the package archives its "url" members name (relative to
// the base or absolute) and "cacert.pem".
#include <cstdint>
#include <string>

#include "scripts/bounded_fetch.h"
#include "scripts/python_base_task.h"

class YoutubeDlUpdateTask : public PythonBaseTask {
 public:
  // workPath: the engine work folder (ends with "/").
  explicit YoutubeDlUpdateTask(const std::string& workPath);
  ~YoutubeDlUpdateTask() override = default;

  // Never throws: a failed update is skipped and the installed scripts
  // are started.
  void run() override;
  void fail() override;

  void downloadCacert();
  bool checkVersions();
  void updateQuorvexScript();
  void updateYoutubeDlScript();
  void renameVersionFile();
  bool hasJsonformatScript() const;
  bool hasYtdlpScript() const;

  // The update source's base URL, ending with "/".
  static std::string baseUrl();
  // A link of the update source resolved against base (a bare relative
  // link is taken below it), and the libcurl scheme list its fetch may use:
  // "https"; "http" to a loopback address; "file" only below a file base.
  // Empty when the link may not be fetched.
  static std::string resolveUrl(const std::string& base, const std::string& link);
  static std::string allowedSchemes(const std::string& base, const std::string& url);
  // What one fetch may take as a whole (tries included) and may receive.
  static FetchLimits versionLimits();  // the version document (and the CA file)
  static FetchLimits packageLimits();  // a package archive
  // Tests shorten the deadlines and shrink the caps; a zero total restores
  // the defaults.
  static void setFetchLimits(FetchLimits version, FetchLimits package);

  // One bounded fetch of url to path: 0 on success, else the last code.
  // Past the deadline or the cap the fetch ends as failed.
  static int fetch(const std::string& base, const std::string& url, const std::string& path,
                   const FetchLimits& limits);
  // Fetches a CA file to target through a temporary name; it replaces
  // target only when OpenSSL reads a certificate from it.
  static bool installCaFile(const std::string& base, const std::string& target);
  // Lower-case hexadecimal SHA-256 of a file; empty when it cannot be read.
  static std::string fileSha256(const std::string& path);
  // A package's archive name: a bare [A-Za-z0-9._-]+ name.
  static bool isBareName(const std::string& name);

  // Forgets this process's package version records (tests start over).
  static void resetVersionRecords();

 private:
  enum Package { Quorvex = 0, YoutubeDl = 1 };
  void update();
  void updatePackage(Package package);
  bool swapInPackages();
  // After a swap: starts the interpreter on the new scripts and keeps them
  // when they import; else the previous scripts are put back.
  void startSwappedScripts();
  // Scripts set aside by a swap whose first start never ended (the process
  // quit meanwhile) go back before this run looks at the versions.
  void putBackUnsettledSwap();
  void putBackPrevious();

  std::string unpackPath() const { return workPath_ + "tmp_youtubedl3/"; }
  std::string scriptsPath() const { return workPath_ + "youtubedl3/"; }
  // The scripts folder before the swap, until the new scripts started.
  std::string previousPath() const { return workPath_ + "old_youtubedl3"; }
  std::string checkPath() const { return workPath_ + "version_check3.json"; }
  std::string installedPath() const { return workPath_ + "version3.json"; }

  const std::string workPath_;
  std::string base_;
};
