// For each byte pair (first byte x 256 + second byte), the rank for which
// the pair is most characteristic; trained by tools/train_tables.py.
#ifndef TEXT_ENCODING_DETECTION_MOST_LIKELY_RANK_TABLE_H_
#define TEXT_ENCODING_DETECTION_MOST_LIKELY_RANK_TABLE_H_

#include <stdint.h>

namespace text_encoding_detection {

extern const uint8_t kMostLikelyRankTable[65536];

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_MOST_LIKELY_RANK_TABLE_H_
