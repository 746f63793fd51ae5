// Latin trigram classes and their table: by the classes of a trigram's
// first two bytes, two bits per class of the third byte saying 0 nothing,
// 1 Latin-1-like, 2 Latin-2-like, 3 Baltic-like. The table is trained by
// tools/train_tables.py.
#ifndef TEXT_ENCODING_DETECTION_LATIN_TRIGRAM_TABLE_H_
#define TEXT_ENCODING_DETECTION_LATIN_TRIGRAM_TABLE_H_

#include <stdint.h>

namespace text_encoding_detection {

extern const uint64_t kLatinTrigramTable[1024];

// 1-26 for letters (both cases alike), 27-31 for groups of bytes from
// 0x80, 0 for everything else.
int TrigramClass(uint8_t byte);

// The table's value (0 to 3) for three consecutive bytes.
int LatinTrigramValue(uint8_t b0, uint8_t b1, uint8_t b2);

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_LATIN_TRIGRAM_TABLE_H_
