#include "third_party/puffin/scratch_buffer.h"

#include <cstring>

#include "gtest/gtest.h"
#include "third_party/puffin/test/scoped_temp_env.h"

namespace puffin {
namespace {

TEST(ScratchBufferTest, SmallBuffersLiveOnTheHeap) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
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
  for (size_t size : {kMappedScratchThreshold, 3 * kMappedScratchThreshold + 7}) {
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
    EXPECT_EQ(temp.FileCount(), 0);
  }
}

TEST(ScratchBufferTest, FallsBackToTheHeapWithoutATemporaryDirectory) {
  test::ScopedTempEnv temp;
  ASSERT_TRUE(temp.ok());
  base::FilePath missing = temp.path().AppendUTF8("missing");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", missing.value().c_str()));
  ScratchBuffer buffer(kMappedScratchThreshold);
  EXPECT_FALSE(buffer.is_mapped());
  EXPECT_EQ(buffer.size(), kMappedScratchThreshold);
}

}  // namespace
}  // namespace puffin
