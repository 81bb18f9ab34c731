#include "support/self_signed_cert.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace testkit {
namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Runs a program from PATH with an argument vector (never through a shell),
// its output going to logPath. Returns the exit status, or -1 when it could not
// run or was killed.
int runProgram(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);

  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CertFiles filesIn(const std::filesystem::path& folder) {
  return CertFiles{(folder / "cert.pem").string(), (folder / "key.pem").string()};
}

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
  const std::filesystem::path work =
      dir / ("selfsigned-127.0.0.1.part-" + std::to_string(::getpid()) + "-" +
             std::to_string(serial++));
  std::filesystem::create_directories(work);
  const CertFiles made = filesIn(work);
  const std::string log = (work / "openssl.log").string();
  const int rc = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-noenc", "-days", "3650",
                             "-subj", "/CN=127.0.0.1", "-addext",
                             "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                             made.key, "-out", made.cert},
                            log);
  if (rc != 0 || !complete(made)) {
    std::string detail;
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
  std::filesystem::rename(work, finalFolder, ec);
  if (ec) {
    // Another process got there first; its pair is as good as ours.
    std::filesystem::remove_all(work, ec);
    if (!complete(filesIn(finalFolder)))
      throw std::runtime_error("no certificate in " + finalFolder.string());
  }
  return filesIn(finalFolder);
}

CertFiles trustedBesideProgram() {
  namespace fs = std::filesystem;
  const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
  const CertFiles trusted = makeSelfSignedCert(exeDir / "tls");
  const fs::path staged = exeDir / ("cacert.pem." + std::to_string(::getpid()));
  fs::copy_file(trusted.cert, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, exeDir / "cacert.pem");
  return trusted;
}

}  // namespace testkit
