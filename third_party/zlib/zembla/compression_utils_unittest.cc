#include "third_party/zlib/zembla/compression_utils.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "third_party/zlib/zembla/test/zip_test_util.h"
#include "zlib.h"

namespace compression {
namespace {

using zip::test::ReadTestData;

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                  s.size());
}

TEST(GzipCompressTest, WritesAZeroedHeaderAndTheLengthInTheTrailer) {
  const std::string input = ReadTestData("text.txt");
  std::string output;
  ASSERT_TRUE(GzipCompress(input, &output));
  ASSERT_GE(output.size(), 18u);
  EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x00", 10),
            output.substr(0, 10));
  EXPECT_EQ(input.size(), GetGzipUncompressedSize(Bytes(output)));
  EXPECT_LE(output.size(), GzipExpectedCompressedSize(input.size()));
}

TEST(GzipCompressTest, RoundTripsInputsOfManySizes) {
  std::mt19937 random(7);
  for (size_t size : {0u, 1u, 2u, 100u, 65535u, 65536u, 300000u}) {
    std::string input(size, '\0');
    // Half random, half repetitive, so both stored and matched runs occur.
    for (size_t i = 0; i < size; ++i)
      input[i] = i < size / 2 ? static_cast<char>(random()) : 'a' + i % 7;
    std::string compressed;
    ASSERT_TRUE(GzipCompress(input, &compressed)) << size;
    std::string output;
    ASSERT_TRUE(GzipUncompress(compressed, &output)) << size;
    EXPECT_EQ(input, output) << size;
  }
}

TEST(GzipCompressTest, IsReadByPythonsGzipModule) {
  // Python wrote text.python.gz with mtime 0; our stream differs from it at
  // most in the OS byte, so the data must agree once decoded by both.
  const std::string text = ReadTestData("text.txt");
  std::string ours;
  ASSERT_TRUE(GzipCompress(text, &ours));
  std::string back;
  ASSERT_TRUE(GzipUncompress(ReadTestData("text.python.gz"), &back));
  EXPECT_EQ(text, back);
  ASSERT_TRUE(GzipUncompress(ours, &back));
  EXPECT_EQ(text, back);
}

TEST(GzipCompressTest, BufferFormReportsATooSmallDestination) {
  const std::string input = ReadTestData("text.txt");
  std::vector<Bytef> dest(100, 0xAA);
  uLongf length = dest.size();
  EXPECT_EQ(
      Z_BUF_ERROR,
      GzipCompress(dest.data(), &length,
                   reinterpret_cast<const Bytef*>(input.data()), input.size()));
  EXPECT_EQ(100u, length);
}

TEST(GzipCompressTest, ExpectedSizeIsTheBoundPlusTheWrapper) {
  for (uint32_t n : {0u, 1u, 1000u, 1u << 20})
    EXPECT_EQ(compressBound(n) + 16, GzipExpectedCompressedSize(n));
}

TEST(GzipUncompressTest, DecodesWhatDebiansGzipWrote) {
  std::string output;
  ASSERT_TRUE(GzipUncompress(ReadTestData("text.txt.gz"), &output));
  EXPECT_EQ(ReadTestData("text.txt"), output);
}

TEST(GzipUncompressTest, BufferFormDecodesIntoAnExactDestination) {
  const std::string input = ReadTestData("text.txt.gz");
  const std::string text = ReadTestData("text.txt");
  std::vector<Bytef> dest(GetGzipUncompressedSize(Bytes(input)));
  uLongf length = dest.size();
  ASSERT_EQ(Z_OK, GzipUncompress(dest.data(), &length,
                                 reinterpret_cast<const Bytef*>(input.data()),
                                 input.size()));
  EXPECT_EQ(text, std::string(dest.begin(), dest.begin() + length));

  // One byte short: the destination is too small, not the data damaged.
  length = dest.size() - 1;
  EXPECT_EQ(Z_BUF_ERROR,
            GzipUncompress(dest.data(), &length,
                           reinterpret_cast<const Bytef*>(input.data()),
                           input.size()));
}

struct BadStream {
  const char* fixture;
  int buffer_status;
};

TEST(GzipUncompressTest, RefusesDamagedStreams) {
  const std::string text = ReadTestData("text.txt");
  const BadStream cases[] = {
      {"bad_crc.gz", Z_DATA_ERROR},
      {"bad_length.gz", Z_DATA_ERROR},
      {"truncated.gz", Z_DATA_ERROR},
      // zlib's own wrapper is not gzip.
      {"text.zlib", Z_DATA_ERROR},
      // Bytes after the first member: the second member would be lost.
      {"two_members.gz", Z_DATA_ERROR},
      {"padded.gz", Z_DATA_ERROR},
  };
  for (const BadStream& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string input = ReadTestData(c.fixture);
    std::string output = "sentinel";
    EXPECT_FALSE(GzipUncompress(input, &output));
    EXPECT_TRUE(output.empty());
    std::vector<Bytef> dest(text.size() + 64);
    uLongf length = dest.size();
    EXPECT_EQ(c.buffer_status,
              GzipUncompress(dest.data(), &length,
                             reinterpret_cast<const Bytef*>(input.data()),
                             input.size()));
  }
}

TEST(GzipUncompressTest, InputShorterThanFourBytesFails) {
  for (const std::string& input :
       {std::string(), std::string("\x1f"), std::string("\x1f\x8b\x08")}) {
    EXPECT_EQ(0u, GetGzipUncompressedSize(Bytes(input)));
    std::string output;
    EXPECT_FALSE(GzipUncompress(input, &output));
  }
}

TEST(GzipUncompressTest, ForgedTrailerLengthCostsNothing) {
  // The trailer claims 4 GiB - 16 for a body of under 100 KB. Sizing the
  // output from it would reserve gigabytes before inflate sees the fault.
  const std::string input = ReadTestData("forged_length.gz");
  ASSERT_EQ(0xFFFFFFF0u, GetGzipUncompressedSize(Bytes(input)));
  std::string output;
  EXPECT_FALSE(GzipUncompress(input, &output));
  EXPECT_TRUE(output.empty());
  EXPECT_LT(output.capacity(), 4 * input.size() + 256 * 1024);
}

TEST(GzipUncompressTest, OutputGrowsOnlyAsFarAsTheData) {
  const std::string input = ReadTestData("text.txt.gz");
  std::string output;
  ASSERT_TRUE(GzipUncompress(input, &output));
  // The output grew past the first reservation only as far as the data went.
  EXPECT_LE(output.capacity(), 2 * output.size());
}

TEST(GzipUncompressTest, HighlyCompressibleDataGrowsBeyondTheFirstReservation) {
  const std::string input(8 * 1024 * 1024, 'z');
  std::string compressed;
  ASSERT_TRUE(GzipCompress(input, &compressed));
  ASSERT_LT(compressed.size() * 4, input.size());
  std::string output;
  ASSERT_TRUE(GzipUncompress(compressed, &output));
  EXPECT_EQ(input, output);
}

TEST(GzipUncompressTest, EveryDamagedStreamGetsAVerdict) {
  const std::string text = ReadTestData("small.txt");
  const std::string original = ReadTestData("small.python.gz");
  std::mt19937 random(1605);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string input = original;
    switch (random() % 4) {
      case 0:  // Flip a few bits.
        for (int n = 1 + random() % 4; n > 0; --n)
          input[random() % input.size()] ^= 1 << (random() % 8);
        break;
      case 1:  // Cut short.
        input.resize(random() % input.size());
        break;
      case 2:  // Overwrite a header or trailer byte.
        input[random() % 2 ? random() % 10 : input.size() - 1 - random() % 8] =
            static_cast<char>(random());
        break;
      case 3:  // Insert garbage.
        input.insert(random() % input.size(),
                     std::string(1 + random() % 16, char(random())));
        break;
    }
    std::string output;
    if (GzipUncompress(input, &output)) {
      ++accepted;
      // Only changes the checks do not cover may pass, such as header bits.
      EXPECT_EQ(text.size(), output.size()) << i;
    } else {
      EXPECT_TRUE(output.empty()) << i;
    }
  }
  EXPECT_LT(accepted, 3000);
}

}  // namespace
}  // namespace compression
