/*
 * Checks the AES class against published test vectors, then at its edges: padding, partial blocks
 * and keys, vectors or data of the wrong size. A cipher object is built from a level, a mode and a
 * padding scheme, while the key and the initialization vector travel with each encode or decode
 * call. Two behaviours shape the expectations: decode leaves the padding in its result, and
 * unusable input gives an empty array.
 */
#include "core/vaes_encryption.h"

#include <gtest/gtest.h>

#include "app_test_kit.h"

namespace {

// Lets the tables hold readable hex while the cipher gets raw bytes.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// One row of the vector table, with key, iv, plain and cipher text in hex. The hex must be lower
// case, since results are compared as toHex() text. The name becomes part of the test name, so it
// must be unique and made of letters, digits and underscores.
struct KnownAnswer {
  const char* name;
  int level;
  int mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix C and NIST SP 800-38A appendix F.
const char* const kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kSp800Key = "2b7e151628aed2a6abf7158809cf4f3c";
// One AES block of 16 bytes; the size does not grow with the key, so the AES-256 row uses it too.
const char* const kSp800Iv = "000102030405060708090a0b0c0d0e0f";

// The SP 800-38A rows span four blocks, so they also test how one block feeds the next. CFB and
// OFB share their first cipher block because both XOR the plain text with the encrypted iv; they
// part from the second block on, where CFB feeds back cipher text and OFB its own key stream.
const KnownAnswer kKnownAnswers[] = {
    {"fips197_c1_aes128", VAESEncryption::AES_128, VAESEncryption::ECB, "000102030405060708090a0b0c0d0e0f", "",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_c2_aes192", VAESEncryption::AES_192, VAESEncryption::ECB,
     "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197_c3_aes256", VAESEncryption::AES_256, VAESEncryption::ECB,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {"sp800_38a_ecb_aes128", VAESEncryption::AES_128, VAESEncryption::ECB, kSp800Key, "", kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"sp800_38a_cbc_aes128", VAESEncryption::AES_128, VAESEncryption::CBC, kSp800Key, kSp800Iv, kSp800Plain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"sp800_38a_cbc_aes256", VAESEncryption::AES_256, VAESEncryption::CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800Iv, kSp800Plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"sp800_38a_cfb128_aes128", VAESEncryption::AES_128, VAESEncryption::CFB, kSp800Key, kSp800Iv, kSp800Plain,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"sp800_38a_ofb_aes128", VAESEncryption::AES_128, VAESEncryption::OFB, kSp800Key, kSp800Iv, kSp800Plain,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
};

// GoogleTest finds this overload through the namespace of KnownAnswer, so it must stay beside the
// type. Failures then show the row's name instead of raw bytes.
void PrintTo(const KnownAnswer& v, std::ostream* os) { *os << v.name; }

class KnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(KnownAnswerTest, EncodesAndDecodesTheStandardVectors) {
  const KnownAnswer& v = GetParam();
  // The vectors are whole blocks, to which this class adds no PKCS7 bytes, so the results can
  // match the published texts exactly in both directions.
  VAESEncryption aes(v.level, v.mode, VAESEncryption::PKCS7);
  EXPECT_EQ(aes.encode(hex(v.plain), hex(v.key), hex(v.iv)).toHex(), QByteArray(v.cipher));
  EXPECT_EQ(aes.decode(hex(v.cipher), hex(v.key), hex(v.iv)).toHex(), QByteArray(v.plain));
}

// Names each case after its row, so a failure points to the vector and not to an index.
INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswerTest, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The cipher text grows by the padding and decode returns plain text and padding together, so
// whoever calls decode has to remove the tail. For 20 bytes the next block ends at 32, which
// leaves 12 to fill: PKCS7 writes 0x0c twelve times, ISO writes 0x80 and eleven zeros, ZERO writes
// twelve zeros.
TEST(VAESEncryptionTest, PaddingSchemes) {
  const QByteArray key = hex(kSp800Key);
  struct Case {
    int padding;
    int length;
    QByteArray tail;  // the bytes expected after the plain text
  };
  const Case cases[] = {
      {VAESEncryption::PKCS7, 20, QByteArray(12, '\x0c')},
      {VAESEncryption::PKCS7, 16, QByteArray()},  // whole block: nothing added
      {VAESEncryption::PKCS7, 15, QByteArray(1, '\x01')},
      {VAESEncryption::ISO, 15, QByteArray(1, '\x80')},
      {VAESEncryption::ISO, 20, QByteArray(1, '\x80') + QByteArray(11, '\0')},
      {VAESEncryption::ZERO, 20, QByteArray(12, '\0')},
      {VAESEncryption::ZERO, 32, QByteArray()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "padding " << c.padding << " length " << c.length);
    VAESEncryption aes(VAESEncryption::AES_128, VAESEncryption::ECB, c.padding);
    const QByteArray plain(c.length, 'p');
    const QByteArray cipher = aes.encode(plain, key);
    EXPECT_EQ(cipher.size(), c.length + c.tail.size());
    EXPECT_EQ(aes.decode(cipher, key), plain + c.tail);
  }
}

TEST(VAESEncryptionTest, RoundTripsEveryModeWithPartialBlocks) {
  // A 32-byte key serves the three levels, since the shorter ones read just its beginning.
  const QByteArray key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const QByteArray iv = hex(kSp800Iv);
  for (int mode : {VAESEncryption::ECB, VAESEncryption::CBC, VAESEncryption::CFB, VAESEncryption::OFB}) {
    for (int level : {VAESEncryption::AES_128, VAESEncryption::AES_192, VAESEncryption::AES_256}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " level " << level);
      VAESEncryption aes(level, mode, VAESEncryption::ZERO);
      const QByteArray plain = QByteArray("forty-one bytes of text, not whole blocks").left(41);
      const QByteArray cipher = aes.encode(plain, key, iv);
      // 41 bytes are padded to three blocks, 48 bytes, in the stream modes as well, which explains
      // the seven zeros after decoding.
      ASSERT_EQ(cipher.size(), 48);
      EXPECT_EQ(aes.decode(cipher, key, iv), plain + QByteArray(7, '\0'));
    }
  }
}

TEST(VAESEncryptionTest, StreamModesDecodeAShortLastBlock) {
  // OFB and CFB: the first 20 bytes of the SP 800-38A cipher text give the
  // first 20 bytes of its plain text.
  for (int mode : {VAESEncryption::CFB, VAESEncryption::OFB}) {
    VAESEncryption aes(VAESEncryption::AES_128, mode, VAESEncryption::PKCS7);
    const QByteArray cipher = aes.encode(hex(kSp800Plain), hex(kSp800Key), hex(kSp800Iv));
    // 20 bytes are one whole block and four bytes of the next. These modes XOR the data with a key
    // stream, so a cut cipher text still decodes up to the cut, without a complete last block.
    EXPECT_EQ(aes.decode(cipher.left(20), hex(kSp800Key), hex(kSp800Iv)), hex(kSp800Plain).left(20));
  }
}

TEST(VAESEncryptionTest, WrongVectorSizesGiveEmptyResultsOutsideEcb) {
  const QByteArray key = hex(kSp800Key);
  // Two whole blocks and a key of the right length leave the iv as the one thing wrong in these
  // calls.
  const QByteArray plain(32, 'x');
  for (int mode : {VAESEncryption::CBC, VAESEncryption::CFB, VAESEncryption::OFB}) {
    VAESEncryption aes(VAESEncryption::AES_128, mode, VAESEncryption::PKCS7);
    // No iv at all, and one byte either side of the required 16.
    for (const QByteArray& iv : {QByteArray(), QByteArray(15, '\0'), QByteArray(17, '\0')}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " iv " << iv.size());
      EXPECT_TRUE(aes.encode(plain, key, iv).isEmpty());
      EXPECT_TRUE(aes.decode(plain, key, iv).isEmpty());
    }
  }
  VAESEncryption ecb(VAESEncryption::AES_128, VAESEncryption::ECB, VAESEncryption::PKCS7);
  // ECB uses no iv, so even one of the wrong size changes nothing.
  EXPECT_EQ(ecb.encode(plain, key, QByteArray(3, 'v')), ecb.encode(plain, key));
}

TEST(VAESEncryptionTest, OddLengthsAndShortKeysGiveEmptyResults) {
  const QByteArray key = hex(kSp800Key);
  // A valid iv, so the CBC calls below are refused for their length alone.
  const QByteArray iv = hex(kSp800Iv);
  for (int mode : {VAESEncryption::ECB, VAESEncryption::CBC}) {
    VAESEncryption aes(VAESEncryption::AES_128, mode, VAESEncryption::PKCS7);
    // Lengths just beside one and two blocks, plus a single byte. ECB and CBC decode whole blocks
    // only, while encode would pad such input.
    for (int length : {1, 15, 17, 31, 33}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " length " << length);
      EXPECT_TRUE(aes.decode(QByteArray(length, 'c'), key, iv).isEmpty());
    }
  }
  for (int level : {VAESEncryption::AES_128, VAESEncryption::AES_192, VAESEncryption::AES_256}) {
    VAESEncryption aes(level, VAESEncryption::ECB, VAESEncryption::PKCS7);
    // One byte less than the 16, 24 or 32 that the level needs.
    const QByteArray shortKey(level == VAESEncryption::AES_128 ? 15 : level == VAESEncryption::AES_192 ? 23 : 31,
                              'k');
    EXPECT_TRUE(aes.encode(QByteArray(16, 'p'), shortKey).isEmpty());
    EXPECT_TRUE(aes.decode(QByteArray(16, 'c'), shortKey).isEmpty());
  }
}

TEST(VAESEncryptionTest, KeyBytesBeyondTheLevelAreIgnored) {
  const QByteArray longKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  VAESEncryption aes(VAESEncryption::AES_128, VAESEncryption::ECB, VAESEncryption::PKCS7);
  // AES-128 reads the first 16 of these 32 bytes, which are the key of the first FIPS-197 row, so
  // that row's cipher text is expected.
  EXPECT_EQ(aes.encode(hex("00112233445566778899aabbccddeeff"), longKey).toHex(),
            QByteArray("69c4e0d86a7b0430d8cdb78070b4c55a"));
  // Any level value other than 1 or 2 is AES-128.
  VAESEncryption odd(7, VAESEncryption::ECB, VAESEncryption::PKCS7);
  EXPECT_EQ(odd.encode(hex("00112233445566778899aabbccddeeff"), longKey).toHex(),
            QByteArray("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

}  // namespace
