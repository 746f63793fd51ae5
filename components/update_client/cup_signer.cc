/*
 * Signs update requests and checks the server's proofs of its answers. SignRequest stores the
 * cup2key value and the body hash, and ValidateResponse rebuilds the signed digest from these
 * stored values and the answer, so a signer can check answers only to its latest request.
 * ParseServerProof needs nothing but the key and works before any signing.
 */
#include "components/update_client/cup_signer.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/check.h"
#include "base/check_op.h"
#include "base/strings/string_number_conversions.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/signature_verifier.h"

namespace update_client {
namespace {

constexpr size_t kNonceLength = 32;

// Both checks end the process, so key_ is never null once a signer exists.
std::unique_ptr<CupPublicKey> CreateKey(
    int32_t key_version,
    std::span<const uint8_t> subject_public_key_info) {
  CHECK_GE(key_version, 1);
  std::unique_ptr<CupPublicKey> key =
      CupPublicKey::Create(key_version, subject_public_key_info);
  CHECK_NE(key, nullptr) << "no usable key for request signing";
  return key;
}

// Undoes the weak-validator form and the quotes of an ETag.
std::string_view StripEtagForm(std::string_view proof) {
  if (proof.size() >= 2) {
    if (proof.starts_with("W/")) {
      proof.remove_prefix(2);
    }
    // The length is tested again because removing "W/" may leave nothing or a lone quote.
    // W/"ab:cd" becomes ab:cd, and an unpaired quote stays. The result views the caller's text.
    if (proof.size() >= 2 && proof.front() == '"' && proof.back() == '"') {
      proof = proof.substr(1, proof.size() - 2);
    }
  }
  return proof;
}

}  // namespace

CupSigner::CupSigner(int32_t key_version,
                     std::span<const uint8_t> subject_public_key_info)
    : key_(CreateKey(key_version, subject_public_key_info)) {}

CupSigner::~CupSigner() = default;

std::string CupSigner::SignRequest(std::string_view request_body) {
  std::array<uint8_t, kNonceLength> nonce;
  crypto::RandBytes(nonce);
  std::string encoded_nonce;
  base::Base64UrlEncode(nonce, base::Base64UrlEncodePolicy::kOmitPadding,
                        &encoded_nonce);
  // Kept exactly as sent, because the server's signature covers this text.
  cup2key_ = key_->KeyId() + ":" + encoded_nonce;
  request_hash_ = crypto::Sha256HashString(request_body);
  return "cup2key=" + cup2key_ +
         "&cup2hreq=" + base::HexEncodeLower(request_hash_);
}

bool CupSigner::ParseServerProof(std::string_view server_proof,
                                 std::vector<uint8_t>* signature,
                                 std::vector<uint8_t>* request_hash) const {
  const std::string_view proof = StripEtagForm(server_proof);
  const size_t colon = proof.find(':');
  // The order matters: an empty proof has no colon and stops at the first test, before size() - 1
  // could wrap around.
  if (colon == std::string_view::npos || colon == 0 ||
      colon == proof.size() - 1) {
    return false;
  }
  signature->clear();
  request_hash->clear();
  if (!base::HexStringToBytes(proof.substr(0, colon), signature) ||
      !key_->IsSignatureSizeAcceptable(signature->size())) {
    return false;
  }
  // On failure here `signature` is already filled, so callers must ignore both outputs when the
  // result is false.
  return base::HexStringToBytes(proof.substr(colon + 1), request_hash) &&
         request_hash->size() == crypto::kSha256Length;
}

bool CupSigner::ValidateResponse(std::string_view response_body,
                                 std::string_view server_proof) const {
  CHECK_GT(cup2key_.size(), 0u) << "no request was signed";
  if (response_body.empty() || server_proof.empty()) {
    return false;
  }
  std::vector<uint8_t> signature;
  std::vector<uint8_t> request_hash;
  // A proof for another body is refused before any signature work.
  if (!ParseServerProof(server_proof, &signature, &request_hash) ||
      !std::equal(request_hash.begin(), request_hash.end(),
                  request_hash_.begin(), request_hash_.end())) {
    return false;
  }
  const std::array<uint8_t, crypto::kSha256Length> response_hash =
      crypto::Sha256HashString(response_body);
  std::array<uint8_t, crypto::kSha256Length> digest;
  crypto::Hasher hasher(crypto::DigestKind::kSha256);
  // The order is fixed by the protocol: request hash, response hash, cup2key text. With key id
  // "16" and a nonce of 43 characters that is 32 + 32 + 46 = 110 bytes.
  hasher.Update(request_hash_);
  hasher.Update(response_hash);
  hasher.Update(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(cup2key_.data()), cup2key_.size()));
  hasher.Finish(digest);
  return crypto::VerifySignatureOneShot(key_->GetSignatureKind(),
                                        key_->public_key(), digest, signature);
}

}  // namespace update_client
