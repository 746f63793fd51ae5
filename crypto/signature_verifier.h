// Signature checks by signature kind: streaming through `Verifier` for the
// RSA and ECDSA kinds, or in one call for every kind.
#ifndef CRYPTO_SIGNATURE_VERIFIER_H_
#define CRYPTO_SIGNATURE_VERIFIER_H_

#include <stdint.h>

#include <memory>
#include <span>
#include <vector>

#include "crypto/hash.h"
#include "crypto/public_key.h"

namespace crypto {

// Stored and passed as numbers; any other value is a programming error.
// The PSS kinds use MGF1 with the same digest and a salt as long as the
// digest.
enum class SignatureAlgorithmKind : int32_t {
  kRsaPkcs1Sha1 = 0,
  kRsaPkcs1Sha256 = 1,
  kRsaPkcs1Sha384 = 2,
  kRsaPkcs1Sha512 = 3,
  kRsaPssSha256 = 4,
  kRsaPssSha384 = 5,
  kRsaPssSha512 = 6,
  kEcdsaSha1 = 7,
  kEcdsaSha256 = 8,
  kEcdsaSha384 = 9,
  kEcdsaSha512 = 10,
  kEd25519 = 11,
  // Pure ML-DSA-44 over the data itself, with an empty context string.
  kMlDsa44 = 12,
};

// A streaming check of one signature. Only the RSA and ECDSA kinds (0 to
// 10) stream; the key must be of the kind's type.
class Verifier {
 public:
  Verifier(SignatureAlgorithmKind kind,
           PublicKey key,
           std::span<const uint8_t> signature);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  void Update(std::span<const uint8_t> data);
  // Whether the signature is valid over all the data given.
  bool Finish();

 private:
  PublicKey key_;
  std::vector<uint8_t> signature_;
  std::unique_ptr<env_md_ctx_st, internal::MdContextDeleter> context_;
};

// Whether `signature` is a valid signature of `data` under `key` for
// `kind`. The key must be of the kind's type.
bool VerifySignatureOneShot(SignatureAlgorithmKind kind,
                            const PublicKey& key,
                            std::span<const uint8_t> data,
                            std::span<const uint8_t> signature);

// Whether `signature` is valid for `digest`, the kind's digest of the data
// taken beforehand, so that several signatures of one message share one pass
// of hashing. Only the RSA and ECDSA kinds (0 to 10); the key must be of the
// kind's type. A digest of the wrong size is not valid.
bool VerifyDigestSignature(SignatureAlgorithmKind kind,
                           const PublicKey& key,
                           std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature);

}  // namespace crypto

#endif  // CRYPTO_SIGNATURE_VERIFIER_H_
