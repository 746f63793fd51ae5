// Access to the PE fixtures the build makes for the tests, and small file
// helpers the apply tests share.
#ifndef COMPONENTS_ZUCCHINI_TEST_FIXTURES_H_
#define COMPONENTS_ZUCCHINI_TEST_FIXTURES_H_

#include <stdint.h>

#include <random>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "components/zucchini/buffer_view.h"

namespace zucchini::test {

// `size` bytes of a seeded generator: the same seed, the same bytes.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes)
    byte = static_cast<uint8_t>(rng());
  return bytes;
}

// The bytes of fixture `name` ("x64_v1.exe", ...); an empty result fails
// the calling test.
std::vector<uint8_t> ReadFixture(std::string_view name);

std::vector<uint8_t> ReadBytes(const base::FilePath& path);

inline ByteView View(const std::vector<uint8_t>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}
inline MutableByteView MutableView(std::vector<uint8_t>& bytes) {
  return MutableByteView(bytes.data(), bytes.size());
}

}  // namespace zucchini::test

#endif  // COMPONENTS_ZUCCHINI_TEST_FIXTURES_H_
