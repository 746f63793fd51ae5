/*
 * Turns an encoded public key into an object that knows its id string, its signature kind and the
 * signature sizes it lets through. Create parses the bytes and picks the subclass by key type;
 * both subclasses pass the version and key to the base class, which keeps them constant for the
 * object's life.
 */
#include "crypto/cup_verification_key.h"

#include <optional>
#include <utility>

#include "base/strings/string_number_conversions.h"

namespace crypto {

namespace {

// The smallest DER form: a 2-byte sequence header and two one-byte integers of 3 bytes each, 2 + 3
// + 3 = 8.
constexpr size_t kMinEcdsaSignatureSize = 8;
// The most P-256 needs: each 32-byte integer can take a leading zero and a 2-byte header, so 2 +
// 35 + 35 = 72.
constexpr size_t kMaxEcdsaSignatureSize = 72;
constexpr size_t kMlDsa44SignatureSize = 2420;

}  // namespace

// static
std::unique_ptr<CupVerificationKey> CupVerificationKey::Create(
    int32_t version,
    std::span<const uint8_t> subject_public_key_info) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(subject_public_key_info);
  if (!key)
    return nullptr;
  if (IsKeyType967(*key))
    return std::make_unique<MlDsa44CupVerificationKey>(version,
                                                       std::move(*key));
  if (IsEcKey(*key))
    return std::make_unique<EcdsaCupVerificationKey>(version, std::move(*key));
  // Reached by a key that parses but is of another type, so callers must test for null.
  return nullptr;
}

CupVerificationKey::CupVerificationKey(int32_t version, PublicKey public_key)
    : version_(version), public_key_(std::move(public_key)) {}

CupVerificationKey::~CupVerificationKey() = default;

EcdsaCupVerificationKey::EcdsaCupVerificationKey(int32_t version,
                                                 PublicKey public_key)
    : CupVerificationKey(version, std::move(public_key)) {}

EcdsaCupVerificationKey::~EcdsaCupVerificationKey() = default;

std::string EcdsaCupVerificationKey::KeyId() const {
  return base::NumberToString(version());
}

SignatureAlgorithmKind EcdsaCupVerificationKey::GetSignatureKind() const {
  return SignatureAlgorithmKind::kEcdsaSha256;
}

bool EcdsaCupVerificationKey::IsSignatureSizeAcceptable(size_t size) const {
  return size >= kMinEcdsaSignatureSize && size <= kMaxEcdsaSignatureSize;
}

MlDsa44CupVerificationKey::MlDsa44CupVerificationKey(int32_t version,
                                                     PublicKey public_key)
    : CupVerificationKey(version, std::move(public_key)) {}

MlDsa44CupVerificationKey::~MlDsa44CupVerificationKey() = default;

std::string MlDsa44CupVerificationKey::KeyId() const {
  // The prefix keeps this id apart from an ECDSA key's with the same version: 16 gives
  // "ML-DSA-44-16" here and "16" there.
  return "ML-DSA-44-" + base::NumberToString(version());
}

SignatureAlgorithmKind MlDsa44CupVerificationKey::GetSignatureKind() const {
  return SignatureAlgorithmKind::kMlDsa44;
}

bool MlDsa44CupVerificationKey::IsSignatureSizeAcceptable(size_t size) const {
  return size == kMlDsa44SignatureSize;
}

}  // namespace crypto
