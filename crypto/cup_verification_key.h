// The keys that check the update server's proofs: a key version, which
// names the key in requests, and the public key. EC keys verify ECDSA with
// SHA-256, ML-DSA-44 keys ML-DSA-44.
#ifndef CRYPTO_CUP_VERIFICATION_KEY_H_
#define CRYPTO_CUP_VERIFICATION_KEY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <string>

#include "crypto/public_key.h"
#include "crypto/signature_verifier.h"

namespace crypto {

class CupVerificationKey {
 public:
  // An MlDsa44CupVerificationKey for an ML-DSA-44 key, an
  // EcdsaCupVerificationKey for an EC key; none for unparsable bytes or any
  // other key type.
  static std::unique_ptr<CupVerificationKey> Create(
      int32_t version,
      std::span<const uint8_t> subject_public_key_info);

  CupVerificationKey(const CupVerificationKey&) = delete;
  CupVerificationKey& operator=(const CupVerificationKey&) = delete;
  virtual ~CupVerificationKey();

  // The key's part of the "cup2key" query value.
  virtual std::string KeyId() const = 0;
  // The kind to pass to VerifySignatureOneShot with public_key().
  virtual SignatureAlgorithmKind GetSignatureKind() const = 0;
  // Screens a proof's signature by size before any cryptography.
  virtual bool IsSignatureSizeAcceptable(size_t size) const = 0;

  int32_t version() const { return version_; }
  const PublicKey& public_key() const { return public_key_; }

 protected:
  CupVerificationKey(int32_t version, PublicKey public_key);

 private:
  const int32_t version_;
  const PublicKey public_key_;
};

class EcdsaCupVerificationKey final : public CupVerificationKey {
 public:
  EcdsaCupVerificationKey(int32_t version, PublicKey public_key);
  ~EcdsaCupVerificationKey() override;

  // The version in decimal.
  std::string KeyId() const override;
  SignatureAlgorithmKind GetSignatureKind() const override;
  // DER ECDSA signatures of 8 to 72 bytes.
  bool IsSignatureSizeAcceptable(size_t size) const override;
};

class MlDsa44CupVerificationKey final : public CupVerificationKey {
 public:
  MlDsa44CupVerificationKey(int32_t version, PublicKey public_key);
  ~MlDsa44CupVerificationKey() override;

  // "ML-DSA-44-" and the version in decimal.
  std::string KeyId() const override;
  SignatureAlgorithmKind GetSignatureKind() const override;
  // Exactly 2420 bytes.
  bool IsSignatureSizeAcceptable(size_t size) const override;
};

}  // namespace crypto

#endif  // CRYPTO_CUP_VERIFICATION_KEY_H_
