// RSA helpers with throw-away key pairs made in the test process.
#include "core/rsa_cipher.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives RsaCipher::encrypt and RsaCipher::decrypt through plain char buffers, with keys that
// makeRsaPair generates inside the tests. Each call writes into an OutBuffer prefilled with one
// marker byte, so a test can check both the text that came back and how far the writing went.
// Round trips hand the ciphertext to decrypt as a zero-terminated string, which is why its length
// is checked first. The failure tests expect an empty string, meaning one zero byte and nothing
// written after it. The last test repeats round trips on four threads that share a key pair.
struct KeyPair {
  int bytes = 0;  // key size in bytes
  std::string publicPem;
  std::string pkcs1PrivatePem;
  std::string pkcs8PrivatePem;
};

// Runs one of OpenSSL's PEM writers on a memory BIO and returns what it wrote; a writer that does
// not return 1 gives an empty string, which callers can test for.
std::string pemOf(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (write(bio.get()) != 1) return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied into the returned string
  // before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

KeyPair makeRsaPair(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
  KeyPair pair;
  pair.bytes = bits / 8;
  pair.publicPem = pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  // The same private key is written in both PEM forms, PKCS#1 here and PKCS#8 below, without a
  // passphrase, so decrypt can be tried on either.
  pair.pkcs1PrivatePem = pemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  pair.pkcs8PrivatePem = pemOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pair;
}

// A well-formed public key of the wrong type: it parses as PEM, so refusing it takes a check of
// the key type.
std::string ecPublicPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
}

constexpr char kUntouched = 0x5a;

// A caller's buffer much larger than any result, so a write past the
// allowed size shows as changed bytes.
struct OutBuffer {
  // The largest result here is 256 bytes and a terminator for a 2048-bit key, which leaves over
  // 3800 marker bytes to show an overrun.
  std::vector<char> bytes = std::vector<char>(4096, kUntouched);
  char* data() { return bytes.data(); }
  // Bounded by the buffer size, so a result without a terminator comes back as 4096 bytes instead
  // of being read past the end.
  std::string text() const {
    return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
  }
  // Index of the last byte that was written.
  size_t lastWritten() const {
    // An untouched buffer also gives 0, the same as a write to the first byte alone.
    size_t last = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != kUntouched) last = i;
    }
    return last;
  }
};

TEST(RsaCipher, RoundTripsWriteAtMostTheKeySizePlusOne) {
  for (int bits : {1024, 2048}) {
    const KeyPair pair = makeRsaPair(bits);
    ASSERT_FALSE(pair.publicPem.empty());
    // PKCS#1 v1.5 padding takes at least 11 bytes, so the longest text is 128 - 11 = 117 bytes for
    // 1024 bits and 256 - 11 = 245 for 2048.
    const std::string longest(static_cast<size_t>(pair.bytes - 11), 'x');
    for (const std::string& privatePem : {pair.pkcs1PrivatePem, pair.pkcs8PrivatePem}) {
      for (const std::string& text : {std::string(), std::string("hello"),
                                      std::string("\xC3\xA4 \xE6\x97\xA5\xE6\x9C\xAC"), longest}) {
        SCOPED_TRACE(std::to_string(bits) + " bits, text of " + std::to_string(text.size()));
        OutBuffer cipher;
        RsaCipher::encrypt(text.c_str(), cipher.data(), pair.publicPem);
        // The whole ciphertext, with no zero byte cutting it short.
        EXPECT_EQ(cipher.text().size(), static_cast<size_t>(pair.bytes));
        // This is an index, not a count: with a 128-byte key the last write may be at index 128,
        // the terminator after the ciphertext.
        EXPECT_LE(cipher.lastWritten(), static_cast<size_t>(pair.bytes));

        OutBuffer plain;
        RsaCipher::decrypt(cipher.data(), plain.data(), privatePem);
        EXPECT_EQ(plain.text(), text);
        EXPECT_LE(plain.lastWritten(), static_cast<size_t>(pair.bytes));
      }
    }
  }
}

TEST(RsaCipher, InputTooLongForTheKeyGivesAnEmptyResult) {
  const KeyPair pair = makeRsaPair(1024);
  OutBuffer out;
  // One byte more than the 117 that a 1024-bit key can take.
  RsaCipher::encrypt(std::string(118, 'x').c_str(), out.data(), pair.publicPem);
  EXPECT_EQ(out.bytes[0], '\0');
  EXPECT_EQ(out.bytes[1], kUntouched);
}

TEST(RsaCipher, CiphertextThatDoesNotDecryptGivesAnEmptyResult) {
  const KeyPair pair = makeRsaPair(1024);
  const KeyPair other = makeRsaPair(1024);
  OutBuffer cipher;
  RsaCipher::encrypt("for pair one", cipher.data(), pair.publicPem);

  const struct {
    const char* name;
    std::string data;
  } rows[] = {
      {"not a ciphertext", "hello"},
      {"empty", ""},
      {"made for another key", cipher.text()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OutBuffer out;
    // Decrypting with the second pair's key is what makes the last row fail; the first two are not
    // 128 bytes long to begin with.
    RsaCipher::decrypt(row.data.c_str(), out.data(), other.pkcs1PrivatePem);
    EXPECT_EQ(out.bytes[0], '\0');
    EXPECT_EQ(out.bytes[1], kUntouched);
  }
}

TEST(RsaCipher, KeysThatAreNotUsableRsaKeysGiveAnEmptyResult) {
  const KeyPair pair = makeRsaPair(1024);
  const struct {
    const char* name;
    bool encrypt;
    std::string pem;
  } rows[] = {
      {"no key configured", true, ""},
      {"garbage public key", true, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
      {"private key given for encryption", true, pair.pkcs1PrivatePem},
      {"EC public key", true, ecPublicPem()},
      {"no private key configured", false, ""},
      {"public key given for decryption", false, pair.publicPem},
      {"truncated private key", false, pair.pkcs1PrivatePem.substr(0, 300)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OutBuffer out;
    testing::internal::CaptureStdout();
    if (row.encrypt) {
      RsaCipher::encrypt("text", out.data(), row.pem);
    } else {
      RsaCipher::decrypt("text", out.data(), row.pem);
    }
    // The message goes to standard output without a line break, and the exact comparison also
    // catches a second message or other output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to create RSA");
    EXPECT_EQ(out.bytes[0], '\0');
    EXPECT_EQ(out.bytes[1], kUntouched);
  }
}

TEST(RsaCipher, CallsOnSeveralThreadsAtOnce) {
  const KeyPair pair = makeRsaPair(1024);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; each thread counts in
    // its own element, so the vector needs no lock and is read after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
        OutBuffer cipher;
        OutBuffer plain;
        RsaCipher::encrypt(text.c_str(), cipher.data(), pair.publicPem);
        RsaCipher::decrypt(cipher.data(), plain.data(), pair.pkcs8PrivatePem);
        if (plain.text() != text) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
