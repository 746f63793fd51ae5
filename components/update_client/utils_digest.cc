// The two helpers of utils.h that hash (a CRX id from its public key, a
// file's SHA-256 check), apart from the rest: only they need the crypto
// library, so a program that uses the other helpers (the protocol's
// validity checks among them, which the metainstaller's ping runs) links
// none of it.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/strings/string_number_conversions.h"
#include "components/update_client/utils.h"
#include "crypto/hash.h"
#include "crypto/sha2.h"

namespace update_client {

std::string CrxIdFromPublicKey(std::span<const uint8_t> public_key) {
  const auto hash = crypto::Sha256Hash(public_key);
  return CrxIdFromHash(hash);
}

bool VerifyFileHash256(const base::FilePath& path,
                       const std::string& expected_hash) {
  std::vector<uint8_t> expected;
  if (!base::HexStringToBytes(expected_hash, &expected) ||
      expected.size() != crypto::kSha256Length) {
    return false;
  }
  base::File file(path, base::File::kOpenExisting | base::File::kRead |
                            base::File::kSequentialScan);
  if (!file.IsValid()) {
    return false;
  }
  std::array<uint8_t, crypto::kSha256Length> digest;
  if (!crypto::HashFileContents(crypto::DigestKind::kSha256, file, digest)) {
    return false;
  }
  return std::equal(digest.begin(), digest.end(), expected.begin());
}

}  // namespace update_client
