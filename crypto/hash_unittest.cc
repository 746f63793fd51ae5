/*
 * Tests the digest sizes, the streaming Hasher and HashFileContents. Stored vectors supply
 * messages and digests; each message is hashed once whole and once in uneven pieces, and both must
 * give the stored result. The file tests write their data into a temporary directory and hash it
 * through a handle whose position and access mode they control. Misuse, such as a wrong output
 * size or a call after Finish, is expected to end the process.
 */
#include "crypto/hash.h"

#include <algorithm>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/check_death.h"
#include "crypto/test/test_vectors.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using test::Bytes;

// Joins `repeat` copies of `piece`, so a long message can be stored as a short one; a repeat of 0
// gives the empty message.
std::string MessageOf(const test::DigestVector& v) {
  std::string message;
  for (int i = 0; i < v.repeat; ++i)
    message += v.piece;
  return message;
}

// The span only points into `text`, so the string must outlive its use.
std::span<const uint8_t> AsBytes(const std::string& text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(DigestKindTest, SizesFollowTheKind) {
  EXPECT_EQ(DigestSize(DigestKind::kSha1), 20u);
  EXPECT_EQ(DigestSize(DigestKind::kSha256), 32u);
  EXPECT_EQ(DigestSize(DigestKind::kSha384), 48u);
  EXPECT_EQ(DigestSize(DigestKind::kSha512), 64u);
}

TEST(DigestKindTest, UnknownKindIsFatal) {
  // 4 is one past kSha512 and -1 is one below kSha1, so neither matches a case in DigestForKind.
  EXPECT_CHECK_DEATH(DigestSize(static_cast<DigestKind>(4)));
  EXPECT_CHECK_DEATH(Hasher(static_cast<DigestKind>(-1)));
}

TEST(HasherTest, GivesPublishedDigestsInOnePiece) {
  for (const test::DigestVector& v : test::DigestVectors()) {
    SCOPED_TRACE(v.name);
    const DigestKind kind = static_cast<DigestKind>(v.kind);
    Hasher hasher(kind);
    // The temporary string lives until the end of this statement, which is long enough for Update
    // to read it.
    hasher.Update(AsBytes(MessageOf(v)));
    std::vector<uint8_t> digest(DigestSize(kind));
    hasher.Finish(digest);
    EXPECT_EQ(digest, Bytes(v.digest));
  }
}

TEST(HasherTest, GivesTheSameDigestWhenFedInUnevenPieces) {
  for (const test::DigestVector& v : test::DigestVectors()) {
    SCOPED_TRACE(v.name);
    const DigestKind kind = static_cast<DigestKind>(v.kind);
    const std::string message = MessageOf(v);
    Hasher hasher(kind);
    // Pieces of 1, 2, 3, ... bytes cross every block boundary differently.
    size_t offset = 0;
    for (size_t piece = 1; offset < message.size(); ++piece) {
      // The last piece is cut to what is left: 8 bytes go in as 1, 2, 3 and then min(4, 2) = 2.
      const size_t n = std::min(piece, message.size() - offset);
      hasher.Update(AsBytes(message).subspan(offset, n));
      offset += n;
    }
    // An empty update must leave the digest as it was.
    hasher.Update({});
    std::vector<uint8_t> digest(DigestSize(kind));
    hasher.Finish(digest);
    EXPECT_EQ(digest, Bytes(v.digest));
  }
}

TEST(HasherTest, OutputOfTheWrongSizeIsFatal) {
  Hasher hasher(DigestKind::kSha256);
  std::vector<uint8_t> digest(31);
  EXPECT_DEATH(hasher.Finish(digest),
               "Check failed: digest\\.size\\(\\) == DigestSize\\(kind_\\) "
               "\\(31 vs\\. 32\\)");
}

TEST(HasherTest, UseAfterFinishIsFatal) {
  Hasher hasher(DigestKind::kSha1);
  // 20 bytes is the right size for SHA-1, so the deaths below come from the spent context and not
  // from the size check.
  std::vector<uint8_t> digest(20);
  hasher.Finish(digest);
  EXPECT_CHECK_DEATH(hasher.Update(digest));
  EXPECT_CHECK_DEATH(hasher.Finish(digest));
}

class HashFileContentsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  // A file holding `contents`, opened for reading at its start.
  base::File FileWith(const std::string& contents) {
    const base::FilePath path = dir_.GetPath().AppendUTF8("data.bin");
    {
      // The inner scope closes the writing handle before the file is opened again for reading.
      base::File out(path, base::File::kCreateAlways | base::File::kWrite);
      EXPECT_TRUE(out.IsValid());
      EXPECT_TRUE(out.WriteAtCurrentPosAndCheck(AsBytes(contents)));
    }
    return base::File(path, base::File::kOpenExisting | base::File::kRead);
  }

  base::TempDirScope dir_;
};

TEST_F(HashFileContentsTest, HashesTheWholeFile) {
  // More than one 4096-byte read, ending in a partial one.
  std::string contents;
  // The lines add up to exactly 10000 bytes, so full reads would take 4096, 4096 and then 1808
  // bytes.
  for (int i = 0; contents.size() < 10000; ++i)
    contents += "line " + std::to_string(i) + "\n";
  base::File file = FileWith(contents);
  ASSERT_TRUE(file.IsValid());

  std::vector<uint8_t> digest(48);
  EXPECT_TRUE(HashFileContents(DigestKind::kSha384, file, digest));

  Hasher hasher(DigestKind::kSha384);
  hasher.Update(AsBytes(contents));
  std::vector<uint8_t> expected(48);
  hasher.Finish(expected);
  EXPECT_EQ(digest, expected);
}

TEST_F(HashFileContentsTest, HashesFromTheCurrentPosition) {
  base::File file = FileWith("skipped:abc");
  ASSERT_TRUE(file.IsValid());
  // "skipped:" is 8 bytes long, so only "abc" is left to hash and the digest below is that of
  // "abc" alone.
  ASSERT_EQ(file.Seek(base::File::kFromBegin, 8), 8);
  std::vector<uint8_t> digest(32);
  EXPECT_TRUE(HashFileContents(DigestKind::kSha256, file, digest));
  EXPECT_EQ(digest, Bytes("ba7816bf8f01cfea414140de5dae2223"
                          "b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(HashFileContentsTest, EmptyFileGivesTheDigestOfNothing) {
  base::File file = FileWith("");
  ASSERT_TRUE(file.IsValid());
  std::vector<uint8_t> digest(20, 0xAA);
  EXPECT_TRUE(HashFileContents(DigestKind::kSha1, file, digest));
  EXPECT_EQ(digest, Bytes("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST_F(HashFileContentsTest, InvalidFileGivesFalseAndZeros) {
  base::File file;
  // The 0xAA fill shows that the zeros are written by the call and were not there before.
  std::vector<uint8_t> digest(32, 0xAA);
  EXPECT_FALSE(HashFileContents(DigestKind::kSha256, file, digest));
  EXPECT_EQ(digest, std::vector<uint8_t>(32, 0));
}

TEST_F(HashFileContentsTest, FailedReadGivesFalseAndZeros) {
  // A handle opened for writing only cannot be read.
  const base::FilePath path = dir_.GetPath().AppendUTF8("write_only.bin");
  base::File file(path, base::File::kCreateAlways | base::File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_TRUE(file.WriteAndCheck(0, AsBytes("some bytes")));
  // Back at the start there are bytes ahead, so the failure comes from the access mode and is not
  // mistaken for the end of the file.
  ASSERT_EQ(file.Seek(base::File::kFromBegin, 0), 0);

  std::vector<uint8_t> digest(64, 0xAA);
  EXPECT_FALSE(HashFileContents(DigestKind::kSha512, file, digest));
  EXPECT_EQ(digest, std::vector<uint8_t>(64, 0));
}

TEST_F(HashFileContentsTest, OutputOfTheWrongSizeIsFatal) {
  base::File file = FileWith("abc");
  // 20 bytes would suit SHA-1 but not the SHA-256 asked for.
  std::vector<uint8_t> digest(20);
  EXPECT_DEATH(HashFileContents(DigestKind::kSha256, file, digest),
               "Check failed: digest\\.size\\(\\) == DigestSize\\(kind\\) "
               "\\(20 vs\\. 32\\)");
}

}  // namespace
}  // namespace crypto
