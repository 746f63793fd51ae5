/*
 * Checks AddressTranslator in three steps: which status a unit list gets, how offsets and RVAs
 * convert in both directions, and how units are trimmed, dropped and merged. The cached converters
 * are compared with the plain ones at unit edges, so a stale cache entry would show up as a
 * difference. Units are written as offset begin, offset size, RVA begin, RVA size.
 */
#include "components/zucchini/address_translator.h"

#include <vector>

#include "gtest/gtest.h"

namespace zucchini {
namespace {

using Units = std::vector<TranslationUnit>;

// Rows sit close to the limits of a rule. The one-byte overlap ends at RVA 0x1101 while the next
// unit starts at 0x1100 with another shift; the touching row ends exactly at 0x1100 and passes.
TEST(AddressTranslatorTest, StatusOfUnitLists) {
  const struct {
    const char* name;
    Units units;
    AddressTranslator::Status status;
  } cases[] = {
      {"empty list", {}, AddressTranslator::kTranslatorOk},
      {"one unit",
       {{0x400, 0x100, 0x1000, 0x100}},
       AddressTranslator::kTranslatorOk},
      {"offset overflow",
       {{0x7FFFFFFF, 1, 0x1000, 1}},
       AddressTranslator::kTranslatorOverflow},
      {"rva overflow",
       {{0, 1, 0x7FFFFFF0, 0x20}},
       AddressTranslator::kTranslatorOverflow},
      {"same shift overlap merges",
       {{0x400, 0x200, 0x1000, 0x200}, {0x500, 0x200, 0x1100, 0x200}},
       AddressTranslator::kTranslatorOk},
      {"touching with different shifts stay apart",
       {{0x400, 0x100, 0x1000, 0x100}, {0x800, 0x100, 0x1100, 0x100}},
       AddressTranslator::kTranslatorOk},
      {"overlap by one byte with different shifts",
       {{0x400, 0x100, 0x1000, 0x101}, {0x800, 0x100, 0x1100, 0x100}},
       AddressTranslator::kTranslatorBadOverlap},
      {"disjoint rva, overlapping offsets",
       {{0x400, 0x100, 0x1000, 0x100}, {0x480, 0x100, 0x3000, 0x100}},
       AddressTranslator::kTranslatorBadOverlap},
      {"dangling part covers file bytes of the other",
       {{0x400, 0x80, 0x1000, 0x200}, {0x480, 0x100, 0x1080, 0x100}},
       AddressTranslator::kTranslatorBadDanglingOverlap},
      {"offset space full",
       {{0x40000000, 0x100, 0x40000000, 0x100}},
       AddressTranslator::kTranslatorOffsetSpaceFull},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    AddressTranslator translator;
    EXPECT_EQ(c.status, translator.Initialize(c.units));
  }
}

TEST(AddressTranslatorTest, ConvertsBothWays) {
  AddressTranslator translator;
  // .text with file bytes; .bss-like unit whose RVAs dangle past 0x80.
  ASSERT_EQ(AddressTranslator::kTranslatorOk,
            translator.Initialize(
                {{0x400, 0x200, 0x1000, 0x200}, {0x600, 0x80, 0x2000, 0x400}}));
  // The highest file offset end is 0x600 + 0x80.
  EXPECT_EQ(0x680u, translator.dangling_offset_base());
  EXPECT_EQ(0x1010u, translator.OffsetToRva(0x410));
  EXPECT_EQ(0x410u, translator.RvaToOffset(0x1010));
  // 0x100 lies before the first unit, and RVA 0x1800 below lies in the gap between 0x1200 and
  // 0x2000.
  EXPECT_EQ(kInvalidRva, translator.OffsetToRva(0x100));
  EXPECT_EQ(kInvalidOffset, translator.RvaToOffset(0x1800));
  // A dangling RVA gets an offset above every file offset, and back.
  EXPECT_EQ(0x680u + 0x2100u, translator.RvaToOffset(0x2100));
  EXPECT_EQ(0x2100u, translator.OffsetToRva(0x680 + 0x2100));
  // An offset in the dangling range whose RVA has file bytes is invalid.
  EXPECT_EQ(kInvalidRva, translator.OffsetToRva(0x680 + 0x2010));
  // The first unit has no dangling RVAs at all, so none of its RVAs is accepted in this range.
  EXPECT_EQ(kInvalidRva, translator.OffsetToRva(0x680 + 0x1010));

  CachedOffsetToRva offset_to_rva(translator);
  CachedRvaToOffset rva_to_offset(translator);
  // These are the first and last offsets of both units, then 0x680, which stands for RVA 0 and is
  // invalid, and 0x2780, which is dangling RVA 0x2100.
  for (offset_t offset : {0x400u, 0x5FFu, 0x600u, 0x67Fu, 0x680u, 0x2780u}) {
    EXPECT_EQ(translator.OffsetToRva(offset), offset_to_rva.Convert(offset));
  }
  // 0x1200 and 0x2400 are one past a unit's end, so they must miss although the cache still holds
  // that unit.
  for (rva_t rva : {0x1000u, 0x11FFu, 0x1200u, 0x2000u, 0x23FFu, 0x2400u}) {
    EXPECT_EQ(translator.RvaToOffset(rva), rva_to_offset.Convert(rva));
    EXPECT_EQ(translator.RvaToOffset(rva) != kInvalidOffset,
              rva_to_offset.IsValid(rva));
  }
  EXPECT_FALSE(rva_to_offset.IsValid(kInvalidRva));
}

TEST(AddressTranslatorTest, UnitsAreNormalised) {
  AddressTranslator translator;
  // File size above RVA size is cut; an empty RVA range is ignored; a
  // duplicated unit merges.
  ASSERT_EQ(AddressTranslator::kTranslatorOk,
            translator.Initialize({{0x400, 0x300, 0x1000, 0x100},
                                   {0x900, 0x100, 0x5000, 0},
                                   {0x400, 0x300, 0x1000, 0x100}}));
  // Stops the test on a wrong count, since the next check reads element 0.
  ASSERT_EQ(1u, translator.units_sorted_by_offset().size());
  EXPECT_EQ((TranslationUnit{0x400, 0x100, 0x1000, 0x100}),
            translator.units_sorted_by_offset()[0]);
  // The base is now 0x500, so 0x900 is taken as dangling RVA 0x400, which no unit holds.
  EXPECT_EQ(kInvalidRva, translator.OffsetToRva(0x900));

  AddressTranslator merged;
  ASSERT_EQ(AddressTranslator::kTranslatorOk,
            merged.Initialize({{0x400, 0x200, 0x1000, 0x200},
                               {0x500, 0x200, 0x1100, 0x200}}));
  ASSERT_EQ(1u, merged.units_sorted_by_offset().size());
  // The merged RVA range runs from 0x1000 to 0x1300, hence size 0x300.
  EXPECT_EQ((TranslationUnit{0x400, 0x300, 0x1000, 0x300}),
            merged.units_sorted_by_offset()[0]);
}

}  // namespace
}  // namespace zucchini
