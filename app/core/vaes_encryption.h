#pragma once
// AES (FIPS-197) over QByteArray with the ECB, CBC, CFB and OFB block modes of
// NIST SP 800-38A. Made on the stack for one use; the key is expanded anew on
// every call and nothing is kept between calls.
#include <QByteArray>
#include <QObject>

class VAESEncryption : public QObject {
  Q_OBJECT

 public:
  enum AesLevel { AES_128 = 0, AES_192 = 1, AES_256 = 2 };
  enum AesMode { ECB = 0, CBC = 1, CFB = 2, OFB = 3 };
  enum AesPadding { ZERO = 0, PKCS7 = 1, ISO = 2 };

  VAESEncryption(int level, int mode, int padding);

  // Pads, then encrypts. Empty when the key is shorter than the level's key
  // length or, outside ECB, the vector does not hold exactly 16 bytes.
  QByteArray encode(const QByteArray& plain, const QByteArray& key, const QByteArray& iv = QByteArray()) const;
  // Decrypts; the padding stays. Empty on the same faults as encode, and for
  // ECB or CBC cipher text that is not made of whole blocks.
  QByteArray decode(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv = QByteArray()) const;

 private:
  QByteArray expandKey(const QByteArray& key) const;
  void encryptBlock(const unsigned char* in, unsigned char* out, const QByteArray& roundKeys) const;
  void decryptBlock(const unsigned char* in, unsigned char* out, const QByteArray& roundKeys) const;
  bool usable(const QByteArray& key, const QByteArray& iv) const;

  int keyLength_;
  int keyWords_;
  int rounds_;
  int mode_;
  int padding_;
};
