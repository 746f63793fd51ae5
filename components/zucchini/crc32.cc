#include "components/zucchini/crc32.h"

#include <array>

namespace zucchini {

namespace {

using Crc32Table = std::array<uint32_t, 256>;

Crc32Table BuildTable() {
  Crc32Table table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

}  // namespace

uint32_t Crc32(ByteView bytes) {
  // Built once per process; static initialisation is thread-safe.
  static const Crc32Table table = BuildTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes)
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace zucchini
