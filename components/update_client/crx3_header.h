// The protocol-buffer header of a CRX3 package, read by a small bounded
// reader of the proto2 wire format: unknown fields are skipped, a known
// field with another wire type counts as unknown, and any truncated or
// malformed encoding fails the whole parse.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX3_HEADER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX3_HEADER_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <vector>

namespace update_client {

struct AsymmetricKeyProof {
  std::vector<uint8_t> public_key;  // DER SubjectPublicKeyInfo
  std::vector<uint8_t> signature;
};

struct CrxFileHeader {
  CrxFileHeader();
  CrxFileHeader(CrxFileHeader&&);
  CrxFileHeader& operator=(CrxFileHeader&&);
  ~CrxFileHeader();

  std::vector<AsymmetricKeyProof> sha256_with_rsa;    // field 2
  std::vector<AsymmetricKeyProof> sha256_with_ecdsa;  // field 3
  std::optional<std::vector<uint8_t>> verified_contents;  // field 4
  std::vector<uint8_t> signed_header_data;                // field 10000
};

// None when `bytes` is not a valid encoding.
std::optional<CrxFileHeader> ParseCrxFileHeader(std::span<const uint8_t> bytes);
// The crx_id (field 1) of a `SignedData`; none when malformed.
std::optional<std::vector<uint8_t>> ParseSignedDataCrxId(
    std::span<const uint8_t> bytes);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX3_HEADER_H_
