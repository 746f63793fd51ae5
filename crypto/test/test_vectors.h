// The known-answer tables made by test/data/generate_vectors.py, as the
// crypto tests read them. Byte fields are hex text.
#ifndef CRYPTO_TEST_TEST_VECTORS_H_
#define CRYPTO_TEST_TEST_VECTORS_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string_view>
#include <vector>

namespace crypto::test {

struct DigestVector {
  const char* name;
  int kind;
  // The message is `piece` repeated `repeat` times.
  const char* piece;
  int repeat;
  const char* digest;
};

struct HmacVector {
  const char* name;
  int kind;
  const char* key;
  const char* data;
  const char* mac;
};

struct AeadVector {
  const char* name;
  int algorithm;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* additional_data;
  // Ciphertext followed by the tag.
  const char* sealed;
};

struct PublicKeyVector {
  const char* name;
  const char* der;
};

struct SignatureVector {
  const char* name;
  int kind;
  // A PublicKeyVector name.
  const char* key;
  const char* signature;
};

// An ML-DSA-44 verification case from outside vectors (made by
// test/data/generate_mldsa44_vectors.py); hex text.
struct MlDsa44Vector {
  // The raw 1,312-byte key, without the SubjectPublicKeyInfo around it.
  const char* public_key;
  const char* message;
  const char* signature;
  // The 64-byte message representative the signature signs.
  const char* representative;
  // Signed through the scheme's internal interface (the message itself, no
  // context), as the NIST cases are; pure ML-DSA does not accept these for
  // the message.
  bool internal;
};

std::span<const DigestVector> DigestVectors();
std::span<const HmacVector> HmacVectors();
std::span<const AeadVector> AeadVectors();
// Valid signatures of SignedMessage(), one or more per signature kind.
std::span<const SignatureVector> Signatures();
// Signatures of SignedMessage() that the kind named with them must refuse
// (another digest, padding, salt or MGF1 digest).
std::span<const SignatureVector> WrongSignatures();

// The NIST ML-DSA-44 signature-generation cases, then one case whose key
// came as a SubjectPublicKeyInfo.
std::span<const MlDsa44Vector> MlDsa44Vectors();
// The SubjectPublicKeyInfo of a raw ML-DSA-44 key.
std::vector<uint8_t> MlDsa44SubjectPublicKeyInfo(
    std::span<const uint8_t> raw_key);

// The DER SubjectPublicKeyInfo of the named key; a missing name fails the
// calling test.
std::vector<uint8_t> PublicKeyDer(std::string_view name);
std::vector<uint8_t> SignedMessage();

// Decodes hex text; malformed text fails the calling test.
std::vector<uint8_t> Bytes(std::string_view hex);

}  // namespace crypto::test

#endif  // CRYPTO_TEST_TEST_VECTORS_H_
