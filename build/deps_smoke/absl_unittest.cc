// Abseil: printf-style formatting, concatenation and the Swiss-table map.
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace {

TEST(AbseilTest, StrFormatFormatsLikePrintf) {
  // 3.14159 is rounded to 3.14 and padded on the left to five columns; "ab" is padded on the right
  // to four.
  EXPECT_EQ(absl::StrFormat("%s=%d (%#x) %5.2f|%-4s|", "answer", 42, 255,
                            3.14159, "ab"),
            "answer=42 (0xff)  3.14|ab  |");
  EXPECT_EQ(absl::StrFormat("\\u%04X", 0xe9), "\\u00E9");
}

TEST(AbseilTest, StrCatJoinsMixedPieces) {
  // The two dashes are the literal piece and the sign of -3.
  EXPECT_EQ(absl::StrCat("v", 1, ".", 25u, "-", -3), "v1.25--3");
}

TEST(AbseilTest, FlatHashMapFindsEraseAndGrows) {
  absl::flat_hash_map<std::string, int> map;
  // A thousand inserts make the table grow several times; key31 must survive that with 31 * 31 =
  // 961.
  for (int i = 0; i < 1000; ++i)
    map[absl::StrCat("key", i)] = i * i;
  ASSERT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.at("key31"), 961);
  EXPECT_EQ(map.erase("key31"), 1u);
  EXPECT_FALSE(map.contains("key31"));
  EXPECT_EQ(map.size(), 999u);
}

TEST(AbseilTest, InlinedVectorSpillsToTheHeap) {
  absl::InlinedVector<int, 2> v = {1, 2};
  // Two elements fit inline, so the third forces the move to the heap.
  v.push_back(3);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 3);
}

}  // namespace
