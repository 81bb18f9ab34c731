#pragma once
#include <filesystem>
#include <string>

namespace testkit {

// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A self-signed certificate for 127.0.0.1 and localhost (CN and subjectAltName),
// made with the openssl command in a folder under dir on first use and reused
// after that. Safe when several test processes ask at once: each makes its own
// pair and the first one to finish is kept.
CertFiles makeSelfSignedCert(const std::filesystem::path& dir);

// The engine trusts the CA file "cacert.pem" beside the program: makes a
// certificate in the program's folder and puts it there (by rename, so
// concurrent test processes never see half a file). For test programs built
// into a folder of their own.
CertFiles trustedBesideProgram();

}  // namespace testkit
