// Client update protocol signing: each request carries a fresh nonce and the
// hash of its body in its query ("cup2key", "cup2hreq"); the server answers
// with a proof, "<signature hex>:<request hash hex>", over the request hash,
// the hash of its answer and the cup2key value. The answer is trusted only
// when that signature verifies under the key built into the program.
#ifndef COMPONENTS_UPDATE_CLIENT_CUP_SIGNER_H_
#define COMPONENTS_UPDATE_CLIENT_CUP_SIGNER_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cup_verification_key.h"
#include "crypto/sha2.h"

namespace update_client {

// The crypto unit's key of the update server's proofs, by the name this
// protocol gives it.
using CupPublicKey = crypto::CupVerificationKey;

class CupSigner {
 public:
  // `key_version` below 1, or `subject_public_key_info` that gives no usable
  // key, is a programming error.
  CupSigner(int32_t key_version,
            std::span<const uint8_t> subject_public_key_info);
  CupSigner(const CupSigner&) = delete;
  CupSigner& operator=(const CupSigner&) = delete;
  ~CupSigner();

  // Draws a new nonce, remembers the body's hash and returns the query
  // "cup2key=<key id>:<nonce>&cup2hreq=<body hash hex>".
  std::string SignRequest(std::string_view request_body);

  // Whether `server_proof` proves `response_body` an answer to the last
  // signed request. Calling it before SignRequest is a programming error.
  bool ValidateResponse(std::string_view response_body,
                        std::string_view server_proof) const;

  // Splits a proof (also in the ETag forms W/"..." and "...") into its
  // signature and request hash; false when either is malformed.
  bool ParseServerProof(std::string_view server_proof,
                        std::vector<uint8_t>* signature,
                        std::vector<uint8_t>* request_hash) const;

  const CupPublicKey& key() const { return *key_; }

 private:
  const std::unique_ptr<CupPublicKey> key_;
  std::array<uint8_t, crypto::kSha256Length> request_hash_{};
  std::string cup2key_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CUP_SIGNER_H_
