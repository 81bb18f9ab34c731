#include "core/rsa_cipher.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// PKCS #1 v1.5 padding is random, so about 60 % of the ciphertexts of a
// 1024-bit key hold no zero byte; 64 tries all failing is beyond chance.
constexpr int kEncryptTries = 64;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// Refuses every passphrase prompt: a protected key fails to load instead of
// OpenSSL asking on the terminal.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

enum class KeyKind { Public, Private };

KeyPtr loadKey(const std::string& pem, KeyKind kind) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.c_str(), -1));
  if (!bio) {
    std::fputs("Failed to create key BIO", stdout);
    return nullptr;
  }
  KeyPtr key(kind == KeyKind::Public
                 ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr)
                 : PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    std::fputs("Failed to create RSA", stdout);
    return nullptr;
  }
  return key;
}

ContextPtr pkcs1Context(EVP_PKEY* key, KeyKind kind) {
  ContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context) return nullptr;
  const int init = kind == KeyKind::Public ? EVP_PKEY_encrypt_init(context.get())
                                           : EVP_PKEY_decrypt_init(context.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
    return nullptr;
  }
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Newer OpenSSL answers a bad PKCS #1 v1.5 ciphertext with random bytes;
  // here a ciphertext that does not decrypt must give an empty result.
  if (kind == KeyKind::Private) {
    unsigned int off = 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(context.get(), params) <= 0) return nullptr;
  }
#endif
  return context;
}

// Writes result and a zero into out; result is already bounded by the key
// size.
void writeResult(char* out, const std::string& result) {
  std::memcpy(out, result.data(), result.size());
  out[result.size()] = '\0';
}

std::string encryptWithoutZeroBytes(EVP_PKEY* key, const std::string& input) {
  ContextPtr context = pkcs1Context(key, KeyKind::Public);
  if (!context) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::vector<unsigned char> buffer(static_cast<size_t>(EVP_PKEY_get_size(key)));
  for (int attempt = 0; attempt < kEncryptTries; ++attempt) {
    size_t length = buffer.size();
    if (EVP_PKEY_encrypt(context.get(), buffer.data(), &length, in, input.size()) <= 0) return {};
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
    if (std::find(buffer.begin(), end, 0) == end) return std::string(buffer.begin(), end);
  }
  return {};
}

std::string decryptToText(EVP_PKEY* key, const std::string& input) {
  ContextPtr context = pkcs1Context(key, KeyKind::Private);
  if (!context) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::vector<unsigned char> buffer(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = buffer.size();
  if (EVP_PKEY_decrypt(context.get(), buffer.data(), &length, in, input.size()) <= 0) return {};
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
  return std::string(buffer.begin(), std::find(buffer.begin(), end, 0));
}

// Both directions: a null input counts as empty, and a key that does not load
// or a failed operation gives an empty result.
void runCipher(const char* text, char* out, const std::string& pem, KeyKind kind,
               std::string (*apply)(EVP_PKEY*, const std::string&)) {
  if (out == nullptr) return;
  const std::string input = text != nullptr ? text : "";
  std::string result;
  if (KeyPtr key = loadKey(pem, kind)) result = apply(key.get(), input);
  ERR_clear_error();  // leave no failure behind for the next user of this thread
  writeResult(out, result);
}

}  // namespace

void RsaCipher::encrypt(const char* text, char* out, const std::string& publicKeyPem) {
  runCipher(text, out, publicKeyPem, KeyKind::Public, encryptWithoutZeroBytes);
}

void RsaCipher::decrypt(const char* data, char* out, const std::string& privateKeyPem) {
  runCipher(data, out, privateKeyPem, KeyKind::Private, decryptToText);
}
