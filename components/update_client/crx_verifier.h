// Verification of CRX3 packages: a signed protocol-buffer header followed by
// a ZIP archive. Every proof in the header must verify over the signed
// header data and the whole archive, one proof must carry the key of the
// package's declared id, and the caller may demand further keys and a
// publisher proof. The archive streams through in small chunks, never held
// in memory.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_VERIFIER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_VERIFIER_H_

#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "components/update_client/verifier_format.h"

namespace base {
class File;
}

namespace update_client {

enum class VerifierResult : int32_t {
  kOkFull = 0,
  kOkDelta = 1,
  kFileNotReadable = 2,
  kHeaderInvalid = 3,
  kExpectedHashInvalid = 4,
  kFileHashFailed = 5,
  kSignatureInitializationFailed = 6,
  kSignatureVerificationFailed = 7,
  kRequiredProofMissing = 8,
};

// Sequential reads from a package.
class CrxReader {
 public:
  virtual ~CrxReader() = default;
  // Bytes read into `buffer`, 0 at the end, -1 on failure.
  virtual int Read(std::span<uint8_t> buffer) = 0;
  // Bytes left to read, -1 when unknown.
  virtual int64_t Remaining() const = 0;
};

class SpanCrxReader : public CrxReader {
 public:
  explicit SpanCrxReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int Read(std::span<uint8_t> buffer) override;
  int64_t Remaining() const override;

 private:
  std::span<const uint8_t> bytes_;
};

class FileCrxReader : public CrxReader {
 public:
  // `file` must outlive the reader.
  explicit FileCrxReader(base::File* file);
  int Read(std::span<uint8_t> buffer) override;
  int64_t Remaining() const override;

 private:
  base::File* const file_;
  int64_t remaining_;
};

using PublisherKeyHash = std::array<uint8_t, 32>;

// The publisher keys' SHA-256 digests this program is built with.
struct PublisherKeyHashes {
  PublisherKeyHash primary;
  PublisherKeyHash secondary;
  PublisherKeyHash alternate;
};
const PublisherKeyHashes& GetPublisherKeyHashes();
// Replaces the built-in hashes while set; null restores them.
void SetPublisherKeyHashesForTesting(const PublisherKeyHashes* hashes);

// Each out argument may be null. `required_key_hashes` are SHA-256 digests
// of public keys; `expected_file_hash` is empty or 32 bytes.
VerifierResult VerifyCrx3(CrxReader& reader,
                          VerifierFormat format,
                          const std::vector<std::vector<uint8_t>>&
                              required_key_hashes,
                          const std::vector<uint8_t>& expected_file_hash,
                          std::string* public_key,
                          std::string* crx_id,
                          std::vector<uint8_t>* compressed_verified_contents);

VerifierResult VerifyCrxFile(const base::FilePath& path,
                             VerifierFormat format,
                             const std::vector<std::vector<uint8_t>>&
                                 required_key_hashes,
                             const std::vector<uint8_t>& expected_file_hash,
                             std::string* public_key,
                             std::string* crx_id,
                             std::vector<uint8_t>* compressed_verified_contents);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_VERIFIER_H_
