/*
 * Checks the detector's constant tables and the small functions that read them, against values
 * written out as plain numbers. Names, families, ranks and flags are walked over the whole enum
 * where a set can state the expectation, so a shifted or forgotten row shows up. The trained
 * tables are sampled instead: pairs that an encoding cannot produce must have zero cells, and a
 * few typical pairs must point to the expected rank. Retrained statistics have to keep these
 * properties.
 */
#include "text_encoding_detection/encoding_tables.h"

#include <set>

#include "gtest/gtest.h"
#include "text_encoding_detection/encoding.h"
#include "text_encoding_detection/encoding_prob_table.h"
#include "text_encoding_detection/latin_trigram_table.h"
#include "text_encoding_detection/most_likely_rank_table.h"

namespace text_encoding_detection {
namespace {

TEST(EncodingTest, NamesEveryEncodingAndNothingElse) {
  const struct {
    int value;
    const char* name;
  } kCases[] = {
      {0, "ISO-8859-1"},
      {10, "EUC-JP"},
      {11, "Shift_JIS"},
      {17, "UTF-16LE"},
      {21, "CP932"},
      {22, "UTF-8"},
      {23, "x-unknown"},
      {24, "US-ASCII"},
      {38, "ISO-8859-8"},
      {42, "IBM866"},
      {53, "MACINTOSH"},
      {61, "x-binaryenc"},
      {63, "x-utf8utf8"},
      {70, "Shift_JIS"},
      {72, "Shift_JIS"},
      {73, "ISO-2022-JP"},
      {74, "ISO-2022-JP"},
      {75, ""},
      {-1, ""},
      {1000, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // Compares the characters, not pointers, because one side is a string_view.
    EXPECT_EQ(c.name, EncodingName(static_cast<Encoding>(c.value)));
  }
  // A name missing from the initializer would leave an empty view at the end of the array, which
  // this loop finds.
  for (int value = 0; value < kNumEncodings; ++value)
    EXPECT_FALSE(EncodingName(static_cast<Encoding>(value)).empty()) << value;
}

TEST(EncodingTest, ShiftJisVariantsAreExactlyTheFive) {
  const std::set<int> kVariants = {11, 21, 70, 71, 72};
  // Runs from -1 to 75, one step past each end of the enum, so values out of range are covered
  // too.
  for (int value = -1; value <= kNumEncodings; ++value) {
    EXPECT_EQ(kVariants.count(value) == 1,
              IsShiftJisVariant(static_cast<Encoding>(value)))
        << value;
  }
}

TEST(EncodingTest, CompatibleEncodingsFollowFamilies) {
  // The last rows hold values outside the enum: they must give false even when equal or paired
  // with unknown.
  const struct {
    int a, b;
    bool compatible;
  } kCases[] = {
      {11, 11, true},  // Equal.
      {11, 23, true},  // Unknown goes with anything.
      {24, 42, true},  // So does 7-bit ASCII.
      {21, 11, true},  // CP932 is of the Shift_JIS family.
      {27, 0, true},   {30, 27, true},  {45, 14, true},
      {63, 22, true},  // Double UTF-8 beside UTF-8...
      {27, 63, true},  // ... or a Latin-1 family member.
      {63, 26, false}, {11, 10, false}, {22, 0, false},
      {26, 42, false}, {75, 75, false}, {-1, 23, false},
      {23, 75, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(c.compatible, CompatibleEncodings(static_cast<Encoding>(c.a),
                                                static_cast<Encoding>(c.b)));
    // Each row is asked both ways round, as the relation must be symmetric.
    EXPECT_EQ(c.compatible, CompatibleEncodings(static_cast<Encoding>(c.b),
                                                static_cast<Encoding>(c.a)));
  }
}

TEST(EncodingTablesTest, EncodingsWithoutRankAreTheUnrankedOnes) {
  const std::set<int> kUnranked = {17, 23, 37, 38, 70, 71, 72, 73, 74};
  for (int value = 0; value < kNumEncodings; ++value) {
    // Comparing two truth values catches both a rank that should not exist and one that is
    // missing.
    EXPECT_EQ(kUnranked.count(value) == 1,
              RankOf(static_cast<Encoding>(value)) < 0)
        << value;
  }
  // Double UTF-8 holds two ranks; the first is the one looked up.
  EXPECT_EQ(59, RankOf(UTF8UTF8));
  EXPECT_EQ(UTF8UTF8, kRankedEncodings[66].encoding);
}

TEST(EncodingTablesTest, FamiliesAndPrioritiesOfTheDetectedCodePages) {
  EXPECT_EQ(JAPANESE_SHIFT_JIS, BaseEncodingTable[JAPANESE_CP932]);
  EXPECT_EQ(RUSSIAN_CP866, BaseEncodingTable[RUSSIAN_CP866]);
  EXPECT_EQ(ISO_8859_1, BaseEncodingTable[ASCII_7BIT]);
  EXPECT_EQ(ISO_2022_KR, BaseEncodingTable[ISO_2022_CN]);
  EXPECT_EQ(2, EncodingPriorityTable[UTF8UTF8]);
  EXPECT_EQ(-1, EncodingPriorityTable[ASCII_7BIT]);
  EXPECT_EQ(1, EncodingPriorityTable[JAPANESE_CP932]);
  // Every base is itself a base.
  for (int value = 0; value < kNumEncodings; ++value) {
    const Encoding base = BaseEncodingTable[value];
    // CompatibleEncodings compares bases after a single lookup, so a base that pointed on to
    // another would split a family.
    EXPECT_EQ(base, BaseEncodingTable[base]) << value;
  }
}

TEST(EncodingTablesTest, FlagsMarkTheStructuralAndExcludedEncodings) {
  // Includes 73 and 74, which have flags although they hold no rank.
  const std::set<int> kStructuralSet = {12, 17, 44, 48, 54, 57, 58,
                                        59, 60, 61, 62, 73, 74};
  const std::set<int> kExcludedSet = {49, 50, 51, 52, 55, 56,
                                      64, 65, 66, 67, 68, 69};
  for (int value = 0; value < kNumEncodings; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(kStructuralSet.count(value) == 1,
              (EncodingFlags[value] & kStructural) != 0);
    EXPECT_EQ(kExcludedSet.count(value) == 1,
              (EncodingFlags[value] & kExcludedFlag) != 0);
  }
  EXPECT_EQ(0u, EncodingFlags[ASCII_7BIT]);
  // Compares the whole value, so an extra flag fails as well as a missing one.
  EXPECT_EQ(kLatinFlag | kUtf8Flag | kUtf8Utf8Flag, EncodingFlags[UTF8UTF8]);
  EXPECT_EQ(kTwoByteFlag | kEucJpFlag, EncodingFlags[JAPANESE_EUC_JP]);
}

// Takes the high half of each byte: 0xC3 and 0xA9 give 0xC0 | 0x0A, cell 0xCA.
int Cell(int rank, uint8_t a, uint8_t b) {
  return kEncodingProbTable[rank]->cell[(a & 0xF0) | (b >> 4)];
}

// Leaves out `detailed`, which counts only for odd cells; here all cells have to be zero.
bool EntryIsEmpty(const EncodingProbEntry& entry) {
  for (int i = 0; i < 256; ++i) {
    if (entry.first_byte[i] || entry.second_byte[i] || entry.cell[i])
      return false;
  }
  return entry.default_detailed == 0;
}

// The committed statistics: excluded candidates carry none, and pairs that
// an encoding cannot produce fall in zero cells.
TEST(EncodingProbTableTest, ImpossiblePairsHaveZeroCells) {
  for (int rank = 0; rank < kNumRankedEncodings; ++rank) {
    const bool excluded =
        EncodingFlags[kRankedEncodings[rank].encoding] & kExcludedFlag;
    if (excluded) {
      EXPECT_TRUE(EntryIsEmpty(*kEncodingProbTable[rank])) << rank;
    }
  }
  // 7-bit ASCII text has no byte from 0x80.
  for (int a = 0x80; a < 0x100; a += 0x10) {
    for (int b = 0; b < 0x100; b += 0x10)
      EXPECT_EQ(0, Cell(0, a, b)) << a << " " << b;
  }
  // The ISO Latin sets have no C1 controls.
  for (int rank : {1, 9, 13, 15, 29, 30, 38, 43}) {
    for (int b = 0; b < 0x100; b += 0x10) {
      // 0x85 and 0x95 stand for the two rows 0x80 to 0x8F and 0x90 to 0x9F, which together are the
      // C1 range.
      EXPECT_EQ(0, Cell(rank, 0x85, b)) << rank << " " << b;
      EXPECT_EQ(0, Cell(rank, 0x95, b)) << rank << " " << b;
    }
  }
  // UTF-8: a lead byte is never followed by ASCII.
  EXPECT_EQ(0, Cell(2, 0xC3, 0x41));
  EXPECT_EQ(0, Cell(2, 0xE4, 0x20));
  // Shift_JIS: a lead byte is never followed by a space or a digit.
  EXPECT_EQ(0, Cell(6, 0x82, 0x20));
  EXPECT_EQ(0, Cell(6, 0x83, 0x31));
  // And the pairs each lives on are there, with a detailed score.
  EXPECT_EQ(1, Cell(2, 0xC3, 0xA9) & 1);
  EXPECT_EQ(1, Cell(6, 0x82, 0xA0) & 1);
  EXPECT_EQ(1, Cell(36, 0x8F, 0xE0) & 1);
}

TEST(MostLikelyRankTableTest, NamesTheTypicalRankOfAPair) {
  // Every entry must be a valid index into the arrays held by rank.
  for (int pair = 0; pair < 65536; ++pair)
    ASSERT_LT(kMostLikelyRankTable[pair], kNumRankedEncodings) << pair;
  // The index is 195 * 256 + 169 = 50089.
  EXPECT_EQ(2, kMostLikelyRankTable[0xC3 * 256 + 0xA9]);  // UTF-8 é.
  EXPECT_EQ(2, kMostLikelyRankTable[0xE4 * 256 + 0xB8]);  // UTF-8 CJK.
  EXPECT_EQ(6, kMostLikelyRankTable[0x82 * 256 + 0xA0]);  // Shift_JIS あ.
  EXPECT_EQ(5, kMostLikelyRankTable[0xB0 * 256 + 0xA1]);  // EUC-KR 가.
}

// The bytes include neighbours on both sides of a class boundary, such as 0xEB and 0xEC's group,
// and 0x7F as the last value below the high bytes.
TEST(LatinTrigramTest, ClassesGroupLettersAndHighBytes) {
  const struct {
    uint8_t byte;
    int trigram_class;
  } kCases[] = {
      {'A', 1},   {'a', 1},   {'Z', 26},  {'z', 26},  {'0', 0},   {' ', 0},
      {0x7F, 0},  {0x81, 27}, {0xE4, 27}, {0xC9, 28}, {0xEB, 28}, {0xCC, 29},
      {0xEE, 29}, {0x88, 30}, {0xFC, 30}, {0x80, 31}, {0xFF, 31}, {0xDF, 31},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.trigram_class, TrigramClass(c.byte)) << int{c.byte};
}

}  // namespace
}  // namespace text_encoding_detection
