/*
 * Checks where ScratchBuffer keeps its bytes, what they hold and what is left on disk afterwards.
 * Each test first sets up a ScopedTempEnv; those that want the mapping to fail then point TMP at a
 * directory that does not exist. Sized buffers are built directly, while ReadFrom is driven
 * through CountingStream, which supplies a predictable pattern, fails past a set length and
 * samples the scratch file's size on every read.
 */
#include "third_party/puffin/scratch_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "gtest/gtest.h"
#include "third_party/puffin/test/scoped_temp_env.h"

namespace puffin {
namespace {

TEST(ScratchBufferTest, SmallBuffersLiveOnTheHeap) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  // One below the threshold is the largest size that stays on the heap, since the constructor
  // compares with >=.
  for (size_t size : {size_t{0}, size_t{1}, kMappedScratchThreshold - 1}) {
    ScratchBuffer buffer(size);
    EXPECT_FALSE(buffer.is_mapped());
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(temp.FileCount(), 0);
  }
}

TEST(ScratchBufferTest, LargeBuffersAreMappedTemporaryFilesThatVanish) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  // The threshold is the smallest mapped size. The second, 3145735 bytes, is no multiple of a
  // page, so size() must report the request and not a rounded length.
  for (size_t size :
       {kMappedScratchThreshold, 3 * kMappedScratchThreshold + 7}) {
    SCOPED_TRACE(size);
    {
      ScratchBuffer buffer(size);
      ASSERT_TRUE(buffer.is_mapped());
      ASSERT_EQ(buffer.size(), size);
      EXPECT_EQ(temp.FileCount(), 1);
      // The whole mapping is zeroed and writable.
      EXPECT_EQ(buffer.data()[0], 0);
      EXPECT_EQ(buffer.data()[size - 1], 0);
      memset(buffer.data(), 0xA5, size);
      EXPECT_EQ(buffer.data()[size - 1], 0xA5);
    }
    // Leaving the inner scope destroyed the buffer and closed its file, so the count must be back
    // to zero.
    EXPECT_EQ(temp.FileCount(), 0);
  }
}

TEST(ScratchBufferTest, FallsBackToTheHeapWithoutATemporaryDirectory) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  base::FilePath missing = temp.path().AppendUTF8("missing");
  // Windows looks at TMP first when it picks the temporary directory, so creating the scratch file
  // fails. This has to come after ScopedTempEnv is set up.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", missing.value().c_str()));
  ScratchBuffer buffer(kMappedScratchThreshold);
  EXPECT_FALSE(buffer.is_mapped());
  EXPECT_EQ(buffer.size(), kMappedScratchThreshold);
}

// Memory the heap cannot give ends in an empty buffer the caller fails on,
// never in the end of the process.
TEST(ScratchBufferTest, HeapThatCannotGiveTheSizeLeavesAnEmptyBuffer) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  base::FilePath missing = temp.path().AppendUTF8("missing");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", missing.value().c_str()));
  // This is far above the threshold, so the file is tried first and fails for want of a directory;
  // then the heap refuses 2^50 bytes.
  ScratchBuffer buffer(size_t{1} << 50);
  EXPECT_FALSE(buffer.is_mapped());
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

// Bytes 0, 1, 2, ... from a stream that fails every read past `good`
// bytes, and notes the largest scratch file at each read.
class CountingStream : public ByteStream {
 public:
  CountingStream(uint64_t good, const test::ScopedTempEnv* temp)
      : good_(good), temp_(temp) {}
  bool GetSize(uint64_t* size) const override {
    *size = good_;
    return true;
  }
  bool GetOffset(uint64_t* offset) const override {
    *offset = offset_;
    return true;
  }
  bool Seek(uint64_t offset) override {
    offset_ = offset;
    return true;
  }
  bool Read(void* buffer, uint64_t length) override {
    // Sampled before the bounds check, so the failing read also records what earlier reads left on
    // disk.
    largest_file_ = std::max(largest_file_, temp_->LargestFileSize());
    // Testing `length` first keeps the subtraction from wrapping. With 327680 good bytes and reads
    // of 65536, offsets up to 262144 pass and the sixth read fails.
    if (length > good_ || offset_ > good_ - length)
      return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // 251 does not divide the chunk size: the second chunk of 65536 starts with 25, not 0, so a
    // repeated or misplaced chunk shows up.
    for (uint64_t i = 0; i < length; ++i)
      bytes[i] = static_cast<uint8_t>((offset_ + i) % 251);
    offset_ += length;
    return true;
  }
  bool Write(const void*, uint64_t) override { return false; }
  bool Close() override { return true; }

  uint64_t largest_file() const { return largest_file_; }

 private:
  const uint64_t good_;
  const test::ScopedTempEnv* const temp_;
  uint64_t offset_ = 0;
  uint64_t largest_file_ = 0;
};

bool HoldsCountedBytes(ScratchBuffer& buffer, size_t size) {
  if (buffer.size() != size)
    return false;
  for (size_t i = 0; i < size; ++i) {
    if (buffer.data()[i] != static_cast<uint8_t>(i % 251))
      return false;
  }
  return true;
}

TEST(ScratchBufferTest, ReadsWhatTheStreamGivesOnTheHeapOrMapped) {
  constexpr size_t kChunk = 65536;
  // The sizes cover an empty read, one growth step on the heap (65536 to 65539), both sides of the
  // threshold, and a large read forced onto the heap.
  const struct {
    size_t size;
    bool without_temp_dir;
    bool mapped;
  } kCases[] = {
      {0, false, false},
      {kChunk + 3, false, false},
      {kMappedScratchThreshold - 1, false, false},
      {kMappedScratchThreshold, false, true},
      {3 * kMappedScratchThreshold + 7, false, true},
      {3 * kMappedScratchThreshold + 7, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.without_temp_dir);
    test::ScopedTempEnv temp;
    ASSERT_TRUE(temp.ok());
    if (c.without_temp_dir) {
      base::FilePath missing = temp.path().AppendUTF8("missing");
      ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", missing.value().c_str()));
    }
    CountingStream stream(c.size, &temp);
    {
      std::unique_ptr<ScratchBuffer> buffer =
          ScratchBuffer::ReadFrom(&stream, c.size, kChunk);
      ASSERT_TRUE(buffer);
      EXPECT_EQ(buffer->is_mapped(), c.mapped);
      EXPECT_TRUE(HoldsCountedBytes(*buffer, c.size));
    }
    EXPECT_EQ(temp.FileCount(), 0);
  }
}

// A size that the stream does not back is never taken up front: the
// scratch file holds only what was read, and the failed read ends it all.
TEST(ScratchBufferTest, ClaimedSizeBeyondTheStreamIsNeverTakenUpFront) {
  constexpr size_t kChunk = 65536;
  constexpr uint64_t kClaimed = 64 * kMappedScratchThreshold;
  for (bool without_temp_dir : {false, true}) {
    SCOPED_TRACE(without_temp_dir);
    test::ScopedTempEnv temp;
    ASSERT_TRUE(temp.ok());
    if (without_temp_dir) {
      base::FilePath missing = temp.path().AppendUTF8("missing");
      ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", missing.value().c_str()));
    }
    CountingStream stream(5 * kChunk, &temp);
    EXPECT_FALSE(ScratchBuffer::ReadFrom(&stream, kClaimed, kChunk));
    // The file may hold the five chunks that were read, 327680 bytes, but nothing near the
    // 67108864 claimed. In the pass without a directory no file is made at all.
    EXPECT_LE(stream.largest_file(), 5 * kChunk);
    EXPECT_EQ(temp.FileCount(), 0);
  }
}

}  // namespace
}  // namespace puffin
