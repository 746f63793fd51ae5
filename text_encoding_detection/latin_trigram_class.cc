/*
 * Sorts bytes into 32 classes and uses the classes of three consecutive bytes to read a two-bit
 * value from the trained trigram table. The class table is computed at compile time, so a lookup
 * at run time is one array read. Changing a class also changes what the trained table's indexes
 * mean.
 */
#include "text_encoding_detection/latin_trigram_table.h"

namespace text_encoding_detection {

namespace {

constexpr int ClassOf(int byte) {
  if (byte >= 'A' && byte <= 'Z')
    return byte - 'A' + 1;
  if (byte >= 'a' && byte <= 'z')
    return byte - 'a' + 1;
  if (byte < 0x80)
    return 0;
  if (byte == 0x81 || byte == 0x91 || byte == 0xA1 || byte == 0xB1 ||
      (byte >= 0xC1 && byte <= 0xC4) || (byte >= 0xE1 && byte <= 0xE4)) {
    return 27;
  }
  if ((byte >= 0xC9 && byte <= 0xCB) || (byte >= 0xE9 && byte <= 0xEB))
    return 28;
  if ((byte >= 0xCC && byte <= 0xCE) || (byte >= 0xEC && byte <= 0xEE))
    return 29;
  if (byte == 0x88 || byte == 0x98 || byte == 0xA8 || byte == 0xB8 ||
      (byte >= 0xD3 && byte <= 0xD6) || (byte >= 0xD9 && byte <= 0xDC) ||
      (byte >= 0xF3 && byte <= 0xF6) || (byte >= 0xF9 && byte <= 0xFC)) {
    return 30;
  }
  return 31;
}

struct ClassTable {
  uint8_t classes[256];
};

constexpr ClassTable MakeClassTable() {
  ClassTable table{};
  // The counter is an int because a uint8_t would wrap before reaching 256.
  for (int byte = 0; byte < 256; ++byte)
    table.classes[byte] = static_cast<uint8_t>(ClassOf(byte));
  return table;
}

// The block scan looks up three classes per byte: a table keeps it cheap.
constexpr ClassTable kClasses = MakeClassTable();

}  // namespace

int TrigramClass(uint8_t byte) {
  return kClasses.classes[byte];
}

int LatinTrigramValue(uint8_t b0, uint8_t b1, uint8_t b2) {
  // Classes end at 31, so the index is at most 31 * 32 + 31 = 1023.
  const uint64_t bits =
      kLatinTrigramTable[TrigramClass(b0) * 32 + TrigramClass(b1)];
  // A third byte 'b' has class 2 and shifts by 4; class 31 shifts by 62, still inside the 64 bits.
  return static_cast<int>((bits >> (TrigramClass(b2) * 2)) & 3);
}

}  // namespace text_encoding_detection
