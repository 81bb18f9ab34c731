/*
 * Encrypts and decrypts byte arrays with AES in ECB, CBC, CFB or OFB mode. encode and decode first
 * check the key and vector through usable, then expand the key into round keys and walk the data
 * in steps of 16 bytes, with a feedback block linking each step to the next outside ECB. The block
 * functions work on a column-major 16-byte state and share lookup tables that are computed on
 * first use and only read afterwards.
 */
#include "core/vaes_encryption.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Doubles a in GF(2^8): when the shifted-out top bit was set, 0x1b folds it back in. 0x57 gives
// 0xae, and 0xae gives 0x47.
unsigned char xtime(unsigned char a) {
  return static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

// Multiplies by adding (XOR) the doublings of a that match the set bits of b: 0x57 times 3 is 0x57
// ^ 0xae = 0xf9.
unsigned char gmul(unsigned char a, unsigned char b) {
  unsigned char product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

// The S-box, its inverse and the round constants, derived once from their
// definitions (inverse in GF(2^8), then the affine map) rather than typed in.
struct Tables {
  std::array<unsigned char, 256> sbox{};
  std::array<unsigned char, 256> inverse{};
  std::array<unsigned char, 15> rcon{};

  Tables() {
    for (int x = 0; x < 256; ++x) {
      // Zero has no inverse and keeps 0 here, so its S-box entry becomes 0x63.
      unsigned char inv = 0;
      for (int y = 1; x != 0 && y < 256; ++y) {
        if (gmul(static_cast<unsigned char>(x), static_cast<unsigned char>(y)) == 1) {
          inv = static_cast<unsigned char>(y);
          break;
        }
      }
      // XORs the inverse with its rotations by 1 to 4 bits. For x = 1 the inverse is 1, the XOR
      // gives 0x1f, and 0x63 turns that into 0x7c.
      unsigned char s = inv;
      for (int shift = 1; shift <= 4; ++shift)
        s ^= static_cast<unsigned char>((inv << shift) | (inv >> (8 - shift)));
      s ^= 0x63;
      sbox[x] = s;
      inverse[s] = static_cast<unsigned char>(x);
    }
    unsigned char r = 1;
    // Starts at 1 because expandKey indexes with i / keyWords_, which is at least 1. The doubling
    // wraps after 0x80, so rcon[9] is 0x1b.
    for (std::size_t i = 1; i < rcon.size(); ++i) {
      rcon[i] = r;
      r = xtime(r);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

void addRoundKey(unsigned char* state, const unsigned char* roundKey) {
  for (int i = 0; i < 16; ++i) state[i] ^= roundKey[i];
}

// The state is column-major: byte r + 4c is row r of column c.
void shiftRows(unsigned char* s, bool inverse) {
  // The moves overlap within a row, so they read from a copy. In row 1, column 0 takes column 1
  // going forward and column 3 going back.
  unsigned char old[16];
  std::memcpy(old, s, 16);
  for (int r = 1; r < 4; ++r)
    for (int c = 0; c < 4; ++c) s[r + 4 * c] = old[r + 4 * ((inverse ? c - r + 4 : c + r) % 4)];
}

// m is the first row of a matrix whose further rows are that row rotated right; with kMix, row 1
// is 1, 2, 3, 1.
void mixColumns(unsigned char* s, const unsigned char (&m)[4]) {
  for (int c = 0; c < 4; ++c) {
    unsigned char* col = s + 4 * c;
    const unsigned char a[4] = {col[0], col[1], col[2], col[3]};
    for (int r = 0; r < 4; ++r)
      col[r] = gmul(a[0], m[(4 - r) % 4]) ^ gmul(a[1], m[(5 - r) % 4]) ^ gmul(a[2], m[(6 - r) % 4]) ^
               gmul(a[3], m[(7 - r) % 4]);
  }
}

const unsigned char kMix[4] = {2, 3, 1, 1};
// First row of the inverse matrix, so mixing with it undoes kMix. The two must change together.
const unsigned char kInvMix[4] = {14, 11, 13, 9};

}  // namespace

// An unknown level falls back to AES-128. In each case rounds_ is keyWords_ + 6.
VAESEncryption::VAESEncryption(int level, int mode, int padding) : mode_(mode), padding_(padding) {
  switch (level) {
    case AES_192: keyLength_ = 24, keyWords_ = 6, rounds_ = 12; break;
    case AES_256: keyLength_ = 32, keyWords_ = 8, rounds_ = 14; break;
    default: keyLength_ = 16, keyWords_ = 4, rounds_ = 10; break;
  }
}

// A longer key is accepted, but expandKey reads only its first keyLength_ bytes. ECB ignores the
// vector.
bool VAESEncryption::usable(const QByteArray& key, const QByteArray& iv) const {
  if (key.size() < keyLength_) return false;
  return mode_ == ECB || iv.size() == 16;
}

// Yields one 16-byte round key more than there are rounds: AES-128 gets 44 words, 176 bytes. The
// caller must have checked the key length, since the copy reads keyLength_ bytes unconditionally.
QByteArray VAESEncryption::expandKey(const QByteArray& key) const {
  const Tables& t = tables();
  const int words = 4 * (rounds_ + 1);
  QByteArray w(words * 4, '\0');
  auto* out = reinterpret_cast<unsigned char*>(w.data());
  std::memcpy(out, key.constData(), static_cast<std::size_t>(keyLength_));
  for (int i = keyWords_; i < words; ++i) {
    unsigned char temp[4];
    std::memcpy(temp, out + 4 * (i - 1), 4);
    if (i % keyWords_ == 0) {
      // temp[0] is overwritten before temp[3] needs its old value.
      const unsigned char first = temp[0];
      temp[0] = t.sbox[temp[1]] ^ t.rcon[static_cast<std::size_t>(i / keyWords_)];
      temp[1] = t.sbox[temp[2]];
      temp[2] = t.sbox[temp[3]];
      temp[3] = t.sbox[first];
    } else if (keyWords_ > 6 && i % keyWords_ == 4) {
      // Only 256-bit keys get this extra substitution, halfway through each group of eight words:
      // words 12, 20 and so on.
      for (unsigned char& b : temp) b = t.sbox[b];
    }
    for (int j = 0; j < 4; ++j) out[4 * i + j] = out[4 * (i - keyWords_) + j] ^ temp[j];
  }
  return w;
}

void VAESEncryption::encryptBlock(const unsigned char* in, unsigned char* out,
                                  const QByteArray& roundKeys) const {
  const Tables& t = tables();
  const auto* rk = reinterpret_cast<const unsigned char*>(roundKeys.constData());
  unsigned char s[16];
  std::memcpy(s, in, 16);
  addRoundKey(s, rk);
  for (int round = 1; round <= rounds_; ++round) {
    for (unsigned char& b : s) b = t.sbox[b];
    shiftRows(s, false);
    // AES leaves the column mixing out of the last round; decryptBlock relies on that.
    if (round != rounds_) mixColumns(s, kMix);
    addRoundKey(s, rk + 16 * round);
  }
  std::memcpy(out, s, 16);
}

void VAESEncryption::decryptBlock(const unsigned char* in, unsigned char* out,
                                  const QByteArray& roundKeys) const {
  const Tables& t = tables();
  const auto* rk = reinterpret_cast<const unsigned char*>(roundKeys.constData());
  unsigned char s[16];
  std::memcpy(s, in, 16);
  addRoundKey(s, rk + 16 * rounds_);
  // Undoes the rounds in reverse order with the same round keys. The mixing comes after the key
  // here because encryption mixed before adding it.
  for (int round = rounds_ - 1; round >= 0; --round) {
    shiftRows(s, true);
    for (unsigned char& b : s) b = t.inverse[b];
    addRoundKey(s, rk + 16 * round);
    if (round != 0) mixColumns(s, kInvMix);
  }
  std::memcpy(out, s, 16);
}

QByteArray VAESEncryption::encode(const QByteArray& plain, const QByteArray& key, const QByteArray& iv) const {
  if (!usable(key, iv)) return QByteArray();
  QByteArray text = plain;
  // 20 bytes need 12 more; the outer remainder turns 16 into 0 for text of whole blocks.
  const int fill = (16 - text.size() % 16) % 16;
  if (fill > 0) {
    switch (padding_) {
      // For a fill of 12, PKCS7 appends twelve bytes of value 12, and ISO appends 0x80 and eleven
      // zeros.
      case PKCS7: text.append(fill, static_cast<char>(fill)); break;
      case ISO: text.append('\x80').append(fill - 1, '\0'); break;
      default: text.append(fill, '\0'); break;
    }
  }

  const QByteArray roundKeys = expandKey(key);
  QByteArray result(text.size(), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.constData());
  auto* c = reinterpret_cast<unsigned char*>(result.data());
  unsigned char feedback[16];
  if (mode_ != ECB) std::memcpy(feedback, iv.constData(), 16);
  for (int offset = 0; offset < text.size(); offset += 16) {
    unsigned char block[16];
    switch (mode_) {
      case ECB: encryptBlock(p + offset, c + offset, roundKeys); break;
      case CBC:
        for (int i = 0; i < 16; ++i) block[i] = p[offset + i] ^ feedback[i];
        encryptBlock(block, c + offset, roundKeys);
        std::memcpy(feedback, c + offset, 16);
        break;
      default:  // CFB and OFB: whole blocks here, since encode pads first
        encryptBlock(feedback, block, roundKeys);
        for (int i = 0; i < 16; ++i) c[offset + i] = p[offset + i] ^ block[i];
        // CFB feeds back the cipher text, OFB the raw key stream.
        std::memcpy(feedback, mode_ == CFB ? c + offset : block, 16);
        break;
    }
  }
  return result;
}

QByteArray VAESEncryption::decode(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv) const {
  if (!usable(key, iv)) return QByteArray();
  // CFB and OFB only XOR with a key stream, so they take any length.
  if ((mode_ == ECB || mode_ == CBC) && cipher.size() % 16 != 0) return QByteArray();

  const QByteArray roundKeys = expandKey(key);
  QByteArray result(cipher.size(), '\0');
  const auto* c = reinterpret_cast<const unsigned char*>(cipher.constData());
  auto* p = reinterpret_cast<unsigned char*>(result.data());
  unsigned char feedback[16];
  if (mode_ != ECB) std::memcpy(feedback, iv.constData(), 16);
  for (int offset = 0; offset < cipher.size(); offset += 16) {
    switch (mode_) {
      case ECB: decryptBlock(c + offset, p + offset, roundKeys); break;
      case CBC:
        decryptBlock(c + offset, p + offset, roundKeys);
        for (int i = 0; i < 16; ++i) p[offset + i] ^= feedback[i];
        // The next block needs this cipher block, which is still intact because the result has its
        // own buffer.
        std::memcpy(feedback, c + offset, 16);
        break;
      default: {  // CFB and OFB; a short last block gives a short result block
        unsigned char stream[16];
        // The stream modes encrypt the feedback in both directions; decryptBlock is not used for
        // them.
        encryptBlock(feedback, stream, roundKeys);
        const int n = std::min(16, cipher.size() - offset);
        for (int i = 0; i < n; ++i) p[offset + i] = c[offset + i] ^ stream[i];
        // A short block is the last one, so no feedback is needed, and copying 16 bytes of it
        // would read past the input.
        if (n == 16) std::memcpy(feedback, mode_ == CFB ? c + offset : stream, 16);
        break;
      }
    }
  }
  return result;
}
