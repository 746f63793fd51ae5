#ifndef THIRD_PARTY_PUFFIN_PUFF_DATA_H_
#define THIRD_PARTY_PUFFIN_PUFF_DATA_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/logging.h"

// Logs the failed condition at verbose level 1 and answers false, so every
// puffin failure names the check that stopped it.
#define TEST_AND_RETURN_FALSE(condition) \
  do {                                   \
    if (!(condition)) {                  \
      VLOG(1) << #condition " failed.";  \
      return false;                      \
    }                                    \
  } while (0)

namespace puffin {

// The largest block metadata: header byte, HLIT, HDIST, HCLEN, 10 bytes of
// packed code-length-code lengths and one byte per code-length symbol.
inline constexpr size_t kMaxBlockMetadataSize = 339;

// One element of a puff.
struct PuffData {
  enum class Type {
    kLiteral = 0,
    kLiterals = 1,
    kLenDist = 2,
    kBlockMetadata = 3,
    kEndOfBlock = 4,
  };

  Type type = Type::kLiteral;
  uint8_t byte = 0;
  uint64_t length = 0;
  uint64_t distance = 0;
  uint8_t block_metadata[kMaxBlockMetadataSize] = {};
  // Copies `count` bytes of a literal run to the destination, or skips them
  // when the destination is null.
  std::function<bool(uint8_t* buffer, size_t count)> read_fn;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFF_DATA_H_
