// SHA-family digests by kind number: streaming through `Hasher`, or over the
// rest of an open file. HMAC and the signature verifier name their digests
// by the same kinds.
#ifndef CRYPTO_HASH_H_
#define CRYPTO_HASH_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>

struct env_md_ctx_st;
struct env_md_st;

namespace base {
class File;
}

namespace crypto {

// The values are stored and passed as numbers; any other value is a
// programming error.
enum class DigestKind : int32_t {
  kSha1 = 0,
  kSha256 = 1,
  kSha384 = 2,
  kSha512 = 3,
};

inline constexpr size_t kMaxDigestSize = 64;

// 20, 32, 48 or 64.
size_t DigestSize(DigestKind kind);

namespace internal {
// BoringSSL's description of the kind's digest.
const env_md_st* DigestForKind(DigestKind kind);
struct MdContextDeleter {
  void operator()(env_md_ctx_st* context) const;
};
}  // namespace internal

class Hasher {
 public:
  explicit Hasher(DigestKind kind);
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  void Update(std::span<const uint8_t> data);
  // `digest` must be exactly DigestSize(kind) bytes. The hasher is spent
  // afterwards: any further call is a programming error.
  void Finish(std::span<uint8_t> digest);

 private:
  const DigestKind kind_;
  std::unique_ptr<env_md_ctx_st, internal::MdContextDeleter> context_;
};

// Hashes `file` from its current position to its end into `digest` (exactly
// DigestSize(kind) bytes). An invalid file or a failed read gives false and
// an all-zero digest.
bool HashFileContents(DigestKind kind,
                      base::File& file,
                      std::span<uint8_t> digest);

}  // namespace crypto

#endif  // CRYPTO_HASH_H_
