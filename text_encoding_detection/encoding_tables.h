// Per-encoding constants of the detector: flags, families, priorities and
// the ranked candidates with their prior scores.
#ifndef TEXT_ENCODING_DETECTION_ENCODING_TABLES_H_
#define TEXT_ENCODING_DETECTION_ENCODING_TABLES_H_

#include <stdint.h>

#include "text_encoding_detection/encoding.h"

namespace text_encoding_detection {

inline constexpr int kNumRankedEncodings = 67;

// Bits of EncodingFlags.
inline constexpr uint32_t kStructural = 0x1;
inline constexpr uint32_t kUtf7Flag = 0x2;
inline constexpr uint32_t kHzFlag = 0x4;
inline constexpr uint32_t kIso2022Flag = 0x8;
inline constexpr uint32_t kUtf8Flag = 0x10;
inline constexpr uint32_t kUtf8Utf8Flag = 0x20;
inline constexpr uint32_t kUtf16_32Flag = 0x40;
inline constexpr uint32_t kBinaryFlag = 0x80;
inline constexpr uint32_t kTwoByteFlag = 0x100;
inline constexpr uint32_t kExcludedFlag = 0x200;
inline constexpr uint32_t kNonLatinSingleByteFlag = 0x400;
inline constexpr uint32_t kLatinFlag = 0x800;
inline constexpr uint32_t kEucJpFlag = 0x1000;

struct RankedEncoding {
  Encoding encoding;
  int prior;
};

extern const RankedEncoding kRankedEncodings[kNumRankedEncodings];
extern const uint32_t EncodingFlags[kNumEncodings];
extern const Encoding BaseEncodingTable[kNumEncodings];
extern const int8_t EncodingPriorityTable[kNumEncodings];

// The first rank of an encoding, or -1 for the encodings without one.
int RankOf(Encoding encoding);

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_ENCODING_TABLES_H_
