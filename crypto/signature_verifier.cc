/*
 * Checks signatures through BoringSSL. Each entry point first turns the kind into a key type, a
 * digest and a PSS flag, then demands that the key be of that type, and only then starts the
 * library's verify operation. A caller's mistake, such as a wrong key type or a kind that cannot
 * stream, is fatal through CHECK, while a bad signature is an ordinary false. The library's error
 * queue is cleared after the work, so that a refused signature leaves nothing behind for later
 * calls to find.
 */
#include "crypto/signature_verifier.h"

#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/notreached.h"

namespace crypto {

namespace {

struct KindTraits {
  int key_type;
  // Null where the algorithm signs the data itself.
  const EVP_MD* digest;
  // Stays false for every kind that is not RSA-PSS, ECDSA and Ed25519 included.
  bool pss;
};

KindTraits TraitsOf(SignatureAlgorithmKind kind) {
  using enum SignatureAlgorithmKind;
  // Kinds arrive as stored numbers; one outside the table is a caller's
  // error, reported with its value.
  const int32_t kind_number = static_cast<int32_t>(kind);
  CHECK_GE(kind_number, static_cast<int32_t>(kRsaPkcs1Sha1));
  // The upper bound names the last kind, so a kind added after it must move this line as well as
  // gain a case below.
  CHECK_LE(kind_number, static_cast<int32_t>(kMlDsa44));
  switch (kind) {
    case kRsaPkcs1Sha1:
      return {kKeyTypeRsa, EVP_sha1(), false};
    case kRsaPkcs1Sha256:
      return {kKeyTypeRsa, EVP_sha256(), false};
    case kRsaPkcs1Sha384:
      return {kKeyTypeRsa, EVP_sha384(), false};
    case kRsaPkcs1Sha512:
      return {kKeyTypeRsa, EVP_sha512(), false};
    case kRsaPssSha256:
      return {kKeyTypeRsa, EVP_sha256(), true};
    case kRsaPssSha384:
      return {kKeyTypeRsa, EVP_sha384(), true};
    case kRsaPssSha512:
      return {kKeyTypeRsa, EVP_sha512(), true};
    case kEcdsaSha1:
      return {kKeyTypeEc, EVP_sha1(), false};
    case kEcdsaSha256:
      return {kKeyTypeEc, EVP_sha256(), false};
    case kEcdsaSha384:
      return {kKeyTypeEc, EVP_sha384(), false};
    case kEcdsaSha512:
      return {kKeyTypeEc, EVP_sha512(), false};
    case kEd25519:
      return {kKeyTypeEd25519, nullptr, false};
    case kMlDsa44:
      return {kKeyTypeMlDsa44, nullptr, false};
  }
  NOTREACHED() << "unknown signature kind " << static_cast<int32_t>(kind);
}

// Starts a digest-verify operation for `kind`; a failure here means the
// caller broke the key/kind contract, so it is fatal.
void StartVerify(EVP_MD_CTX* context, const KindTraits& traits, EVP_PKEY* key) {
  // Set by the init call and owned by the context, so it must not be freed here.
  EVP_PKEY_CTX* key_context = nullptr;
  CHECK(
      EVP_DigestVerifyInit(context, &key_context, traits.digest, nullptr, key));
  // The padding goes first because the library takes the MGF1 digest and the salt length only once
  // PSS padding is chosen.
  if (traits.pss) {
    CHECK(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING));
    CHECK(EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, traits.digest));
    // -1: the salt is as long as the digest.
    CHECK(EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, -1));
  }
}

}  // namespace

Verifier::Verifier(SignatureAlgorithmKind kind,
                   PublicKey key,
                   std::span<const uint8_t> signature)
    : key_(std::move(key)),
      signature_(signature.begin(), signature.end()),
      context_(EVP_MD_CTX_new()) {
  // Range, then streaming, then key type: kind 13 fails inside TraitsOf and kind 11 at the next
  // check, whatever key came with it.
  const KindTraits traits = TraitsOf(kind);
  // Only the RSA and ECDSA kinds stream; Ed25519 and ML-DSA-44 sign the
  // whole data at once.
  CHECK_LE(static_cast<int32_t>(kind),
           static_cast<int32_t>(SignatureAlgorithmKind::kEcdsaSha512));
  CHECK_EQ(key_.KeyType(), traits.key_type);
  CHECK(context_);
  StartVerify(context_.get(), traits, key_.key());
  ERR_clear_error();
}

Verifier::~Verifier() = default;

void Verifier::Update(std::span<const uint8_t> data) {
  CHECK(EVP_DigestVerifyUpdate(context_.get(), data.data(), data.size()));
  ERR_clear_error();
}

bool Verifier::Finish() {
  // Any result but 1 counts as invalid, so a malformed signature and a wrong one look the same to
  // the caller.
  const bool valid = EVP_DigestVerifyFinal(context_.get(), signature_.data(),
                                           signature_.size()) == 1;
  ERR_clear_error();
  return valid;
}

bool VerifySignatureOneShot(SignatureAlgorithmKind kind,
                            const PublicKey& key,
                            std::span<const uint8_t> data,
                            std::span<const uint8_t> signature) {
  const KindTraits traits = TraitsOf(kind);
  CHECK_EQ(key.KeyType(), traits.key_type);
  std::unique_ptr<EVP_MD_CTX, internal::MdContextDeleter> context(
      EVP_MD_CTX_new());
  CHECK(context);
  StartVerify(context.get(), traits, key.key());
  const bool valid =
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       data.data(), data.size()) == 1;
  ERR_clear_error();
  return valid;
}

bool VerifyDigestSignature(SignatureAlgorithmKind kind,
                           const PublicKey& key,
                           std::span<const uint8_t> digest,
                           std::span<const uint8_t> signature) {
  const KindTraits traits = TraitsOf(kind);
  // This also keeps out the kinds with a null digest, whose size is asked for below.
  CHECK_LE(static_cast<int32_t>(kind),
           static_cast<int32_t>(SignatureAlgorithmKind::kEcdsaSha512));
  CHECK_EQ(key.KeyType(), traits.key_type);
  // For example, a SHA-384 kind needs 48 bytes; a digest of 32 gives false before a context is
  // made.
  if (digest.size() != EVP_MD_size(traits.digest))
    return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(key.key(), nullptr), &EVP_PKEY_CTX_free);
  CHECK(context);
  CHECK(EVP_PKEY_verify_init(context.get()));
  // Must follow the init call. It names the digest without hashing anything; PKCS #1 v1.5 padding
  // carries the digest's identity, so the size alone would not do.
  CHECK(EVP_PKEY_CTX_set_signature_md(context.get(), traits.digest));
  if (traits.pss) {
    CHECK(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING));
    CHECK(EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), traits.digest));
    CHECK(EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), -1));
  }
  const bool valid =
      EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                      digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace crypto
