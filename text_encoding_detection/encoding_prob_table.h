// Per-rank byte-pair statistics of the detector, trained from a corpus by
// tools/train_tables.py.
#ifndef TEXT_ENCODING_DETECTION_ENCODING_PROB_TABLE_H_
#define TEXT_ENCODING_DETECTION_ENCODING_PROB_TABLE_H_

#include <stdint.h>

#include "text_encoding_detection/encoding_tables.h"

namespace text_encoding_detection {

struct EncodingProbEntry {
  // By first byte XOR (second byte AND 0x80).
  uint8_t first_byte[256];
  uint8_t second_byte[256];
  // By (first byte AND 0xF0) OR (second byte >> 4): 0 never occurs, odd
  // has a detailed score.
  uint8_t cell[256];
  // Chosen by (second byte >> 5) AND 3, indexed by
  // ((first byte AND 0x1F) << 5) OR (second byte AND 0x1F).
  uint8_t detailed[4][1024];
  // For even, non-zero cells.
  int default_detailed;
};

// By rank; ranks with the same statistics share an entry.
extern const EncodingProbEntry* const kEncodingProbTable[kNumRankedEncodings];

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_ENCODING_PROB_TABLE_H_
