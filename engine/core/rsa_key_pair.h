#pragma once
// The RSA key pair of this build (CMake cache settings
// FETCHORA_RSA_PUBLIC_KEY_PEM and FETCHORA_RSA_PRIVATE_KEY_PEM). Both texts
// are empty when the build names no key files.
#include <string>

namespace buildsettings {

std::string rsaPublicKeyPem();
std::string rsaPrivateKeyPem();

}  // namespace buildsettings
