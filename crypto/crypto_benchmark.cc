// Digest and signature-check throughput. Run under Wine:
//   HASH_BENCHMARK_FILE='Z:\tmp\bench-64m.bin' crypto_benchmark.exe
// The file is hashed as it is (make it with `head -c 64M /dev/urandom`, and
// hash the same file with sha256sum for comparison); without the variable a
// 64 MiB temporary file is made and removed.
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "crypto/hash.h"
#include "crypto/public_key.h"
#include "crypto/signature_verifier.h"
#include "crypto/test/test_vectors.h"

namespace crypto {
namespace {

// Supplies the path of the file to hash: the one named in the environment, or else a temporary
// file filled with generated bytes.
class HashFile {
 public:
  HashFile() {
    if (const char* given = getenv("HASH_BENCHMARK_FILE")) {
      path_ = base::FilePath(base::ConvertUTF8ToWide(given));
      return;
    }
    CHECK(base::CreateTemporaryFile(&path_));
    std::vector<uint8_t> data(64 << 20);
    uint32_t x = 0x9e3779b9;
    for (uint8_t& byte : data) {
      // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32, and the fixed
      // start value gives the same data in each run. The top byte is used because the low bits of
      // such a generator repeat after short periods.
      x = x * 1664525 + 1013904223;
      byte = static_cast<uint8_t>(x >> 24);
    }
    CHECK(base::WriteFile(path_, data));
    owned_ = true;
  }
  ~HashFile() {
    if (owned_)
      base::DeleteFile(path_);
  }
  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
  // Set only after the constructor has written its own file, so the destructor leaves a file named
  // in the environment alone.
  bool owned_ = false;
};

void BM_HashFileContentsSha256(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static keeps the file set-up to the first call and outside the timed loop.
  static HashFile* const file = new HashFile();
  int64_t size = 0;
  for (auto _ : state) {
    // Opening is inside the timed loop, so its cost counts along with the hashing.
    base::File opened(file->path(), base::File::kOpenExisting |
                                        base::File::kRead |
                                        base::File::kSequentialScan);
    CHECK(opened.IsValid());
    size = opened.GetLength();
    std::array<uint8_t, 32> digest;
    CHECK(HashFileContents(DigestKind::kSha256, opened, digest));
    benchmark::DoNotOptimize(digest);
  }
  // Each pass hashes the same file, so the last size serves for all: 10 passes over 64 MiB count
  // as 640 MiB.
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_HashFileContentsSha256)->Unit(benchmark::kMillisecond);

// The first tool-made signature of `kind` under `key_name`.
void BM_Verify(benchmark::State& state,
               SignatureAlgorithmKind kind,
               const char* key_name) {
  std::optional<PublicKey> key =
      PublicKey::FromSubjectPublicKeyInfo(test::PublicKeyDer(key_name));
  CHECK(key);
  std::vector<uint8_t> signature;
  for (const test::SignatureVector& v : test::Signatures()) {
    if (static_cast<SignatureAlgorithmKind>(v.kind) == kind &&
        std::string(v.key) == key_name) {
      signature = test::Bytes(v.signature);
      break;
    }
  }
  // Still empty if no vector matches both the kind and the key name.
  CHECK(!signature.empty());
  const std::vector<uint8_t> message = test::SignedMessage();
  for (auto _ : state)
    CHECK(VerifySignatureOneShot(kind, *key, message, signature));
  state.SetItemsProcessed(state.iterations());
}
// The second argument becomes part of the reported name, as in BM_Verify/MlDsa44.
BENCHMARK_CAPTURE(BM_Verify,
                  MlDsa44,
                  SignatureAlgorithmKind::kMlDsa44,
                  "mldsa44");
BENCHMARK_CAPTURE(BM_Verify,
                  EcdsaP256Sha256,
                  SignatureAlgorithmKind::kEcdsaSha256,
                  "p256");

}  // namespace
}  // namespace crypto
