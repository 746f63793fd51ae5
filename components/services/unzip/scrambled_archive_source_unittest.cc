#include "components/services/unzip/scrambled_archive_source.h"

#include <string>
#include <vector>

#include "components/services/unzip/test/unzip_test_files.h"
#include "gtest/gtest.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace unzip {
namespace {

std::vector<std::string> EntryNames(zip::ZipReader& reader) {
  std::vector<std::string> names;
  while (const zip::ZipEntryInfo* entry = reader.NextEntry())
    names.push_back(entry->raw_name);
  return names;
}

TEST(ScrambledArchiveSourceTest, ReadsAScrambledCopyAsThePlainArchive) {
  base::File plain = test::OpenForRead(test::TestFile("nested.zip"));
  ASSERT_TRUE(plain.IsValid());
  zip::ZipReader plain_reader;
  ASSERT_TRUE(plain_reader.OpenFromHandle(plain.GetHandle()));
  const std::vector<std::string> expected = EntryNames(plain_reader);
  ASSERT_FALSE(expected.empty());

  ScrambledArchiveSource source(
      test::OpenForRead(test::TestFile("nested.scrambled")));
  zip::ZipReader reader;
  ASSERT_TRUE(reader.OpenFromSource(&source));
  EXPECT_EQ(EntryNames(reader), expected);
  EXPECT_TRUE(reader.ok());

  // Read as it is stored, the scrambled copy is no archive.
  base::File scrambled = test::OpenForRead(test::TestFile("nested.scrambled"));
  zip::ZipReader unscrambled_reader;
  EXPECT_FALSE(unscrambled_reader.OpenFromHandle(scrambled.GetHandle()));
}

TEST(ScrambledArchiveSourceTest, ReadsDescrambleFromTheSoughtPosition) {
  const std::optional<std::string> plain =
      test::ReadWholeFile(test::TestFile("nested.zip"));
  ASSERT_TRUE(plain.has_value());
  ScrambledArchiveSource source(
      test::OpenForRead(test::TestFile("nested.scrambled")));
  EXPECT_EQ(source.GetLength(), static_cast<int64_t>(plain->size()));
  EXPECT_EQ(source.GetPosition(), 0);
  // Offsets that start off the key's period, and a read past the end.
  for (const int64_t offset : {int64_t{0}, int64_t{5}, int64_t{31}, int64_t{33},
                               static_cast<int64_t>(plain->size()) - 7}) {
    ASSERT_TRUE(source.Seek(offset));
    EXPECT_EQ(source.GetPosition(), offset);
    char buffer[40] = {};
    const int64_t read = source.ReadBytes(buffer, sizeof(buffer));
    const int64_t expected =
        std::min<int64_t>(sizeof(buffer), plain->size() - offset);
    ASSERT_EQ(read, expected) << offset;
    EXPECT_EQ(std::string(buffer, read), plain->substr(offset, read)) << offset;
    EXPECT_EQ(source.GetPosition(), offset + read);
  }
  // A failed seek keeps the position.
  ASSERT_TRUE(source.Seek(9));
  EXPECT_FALSE(source.Seek(-1));
  EXPECT_EQ(source.GetPosition(), 9);
}

}  // namespace
}  // namespace unzip
