#pragma once
// PKCS #1 v1.5 encryption and decryption of short texts for the RSA exports.
// The key is a parameter: the exports pass the build's key pair.
#include <string>

class RsaCipher {
 public:
  // Encrypts the bytes of text (up to its zero) with the public key (PEM,
  // SubjectPublicKeyInfo) and writes the ciphertext and a zero into out. The
  // ciphertext never holds a zero byte, so the zero-terminated result is
  // whole and decrypts again. out stays empty on any failure. At most the
  // key size plus one byte is written.
  static void encrypt(const char* text, char* out, const std::string& publicKeyPem);

  // Decrypts the bytes of data (up to its zero) with the private key (PEM,
  // PKCS #1 or PKCS #8, not protected by a passphrase) and writes the
  // plaintext up to its first zero byte, and a zero, into out. out stays
  // empty on any failure. At most the key size plus one byte is written.
  static void decrypt(const char* data, char* out, const std::string& privateKeyPem);
};
