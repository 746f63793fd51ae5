// Accuracy on held-out zip-name-like samples of the answers the unzip
// service acts on. The samples come from text the tables were not trained
// on (tools/train_tables.py keeps them in test/data/heldout_names.bin).
#include <map>

#include "gtest/gtest.h"
#include "text_encoding_detection/test/detect.h"
#include "text_encoding_detection/test/sample_file.h"

namespace text_encoding_detection {
namespace {

TEST(HeldOutAccuracyTest, ServiceAnswersHoldOnAtLeast95PercentOfNames) {
  const std::vector<test::Sample> samples =
      test::ReadSamples(ENCODING_TEST_DATA_DIR "/heldout_names.bin");
  ASSERT_FALSE(samples.empty());
  struct Tally {
    int total = 0;
    int right = 0;
  };
  std::map<int, Tally> tallies;
  for (const test::Sample& sample : samples) {
    ASSERT_EQ(0, sample.kind);
    ASSERT_GE(sample.bytes.size(), 20u);
    ASSERT_LE(sample.bytes.size(), 500u);
    Tally& tally = tallies[sample.encoding];
    ++tally.total;
    if (test::Detect(sample.bytes).encoding == sample.encoding)
      ++tally.right;
  }
  // Shift_JIS and CP932 names both answer Shift_JIS.
  for (int encoding : {JAPANESE_SHIFT_JIS, RUSSIAN_CP866, UTF8, ASCII_7BIT}) {
    const Tally& tally = tallies[encoding];
    SCOPED_TRACE(EncodingName(static_cast<Encoding>(encoding)));
    ASSERT_GE(tally.total, 100);
    EXPECT_GE(tally.right * 100, tally.total * 95)
        << tally.right << " of " << tally.total;
  }
}

}  // namespace
}  // namespace text_encoding_detection
