/*
 * Makes a certificate and key with the openssl command once per folder, and hands out the paths of
 * the finished pair. The pair is built in a private work folder and shown to others only by
 * renaming that whole folder, so the final folder's presence with both files is the sign that it
 * can be used. On top of this, the pair's certificate is also copied beside the running program as
 * cacert.pem.
 */
#include "support/self_signed_cert.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace testkit {
namespace {

CertFiles filesIn(const std::filesystem::path& folder) {
  return CertFiles{(folder / "cert.pem").string(), (folder / "key.pem").string()};
}

// The error_code overloads make a missing file or folder count as incomplete instead of throwing.
bool complete(const CertFiles& files) {
  std::error_code ec;
  return std::filesystem::is_regular_file(files.cert, ec) &&
         std::filesystem::is_regular_file(files.key, ec);
}

}  // namespace

CertFiles makeSelfSignedCert(const std::filesystem::path& dir) {
  const std::filesystem::path finalFolder = dir / "selfsigned-127.0.0.1";
  if (complete(filesIn(finalFolder))) return filesIn(finalFolder);

  // Made in a private folder and renamed into place in one step, so another
  // process never sees a certificate without its key or a key of another pair.
  static std::atomic<unsigned> serial{0};
  // The pid separates processes and the serial separates calls within one: process 4242 gets names
  // ending in part-4242-0, then part-4242-1.
  const std::filesystem::path work =
      dir / ("selfsigned-127.0.0.1.part-" + std::to_string(::getpid()) + "-" +
             std::to_string(serial++));
  std::filesystem::create_directories(work);
  const CertFiles made = filesIn(work);
  // The log lives in the work folder, so it must be read before that folder is removed on failure;
  // on success it moves along with the pair.
  const std::string log = (work / "openssl.log").string();
  const int rc = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-noenc", "-days", "3650",
                             "-subj", "/CN=127.0.0.1", "-addext",
                             "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                             made.key, "-out", made.cert},
                            log);
  if (rc != 0 || !complete(made)) {
    std::string detail;
    // An unreadable log must not replace the error thrown below, so its exception is dropped and
    // detail stays empty.
    try {
      detail = readFile(log);
    } catch (const std::exception&) {
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    throw std::runtime_error("openssl could not make a certificate (exit " +
                             std::to_string(rc) + "): " + detail);
  }

  std::error_code ec;
  // Renaming a folder onto one that is not empty fails, which is how a lost race shows up here.
  std::filesystem::rename(work, finalFolder, ec);
  if (ec) {
    // Another process got there first; its pair is as good as ours.
    std::filesystem::remove_all(work, ec);
    // The rename can fail for other reasons too, so the winner's pair is checked before its paths
    // are returned.
    if (!complete(filesIn(finalFolder)))
      throw std::runtime_error("no certificate in " + finalFolder.string());
  }
  return filesIn(finalFolder);
}

CertFiles trustedBesideProgram() {
  namespace fs = std::filesystem;
  const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
  const CertFiles trusted = makeSelfSignedCert(exeDir / "tls");
  // Staged in the same folder as its target, so the rename stays within one file system and
  // replaces an older cacert.pem in one step.
  const fs::path staged = exeDir / ("cacert.pem." + std::to_string(::getpid()));
  fs::copy_file(trusted.cert, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, exeDir / "cacert.pem");
  return trusted;
}

}  // namespace testkit
