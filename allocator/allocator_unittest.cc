/*
 * Checks that LastErrorSaver restores the thread's error values and that the address space counter
 * rounds, limits and returns what it is given.
 */
#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "allocator/last_error_saver.h"
#include "allocator/mapped_address_space.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

TEST(LastErrorSaverTest, ClearsBothValuesInsideAndRestoresThemAfter) {
  ::SetLastError(0x77);
  errno = 12;
  {
    LastErrorSaver saver;
    EXPECT_EQ(::GetLastError(), 0u);
    EXPECT_EQ(errno, 0);
    ::SetLastError(5);
    errno = 3;
  }
  // Both values are copied out first, because the assertion macros may themselves change them.
  const DWORD last_error = ::GetLastError();
  const int error_number = errno;
  EXPECT_EQ(last_error, 0x77u);
  EXPECT_EQ(error_number, 12);
}

TEST(MappedAddressSpaceTest, CountsInAllocationGranularityBelowTheLimit) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const uint64_t granularity = info.dwAllocationGranularity;
  const uint64_t start = GetMappedAddressSpaceForTesting();

  ASSERT_TRUE(ReserveMappedAddressSpace(1));
  EXPECT_EQ(GetMappedAddressSpaceForTesting() - start, granularity);
  // One byte over a granule counts as two, so with the first byte's granule the total is 3.
  // Releases take the same sizes and round the same way.
  ASSERT_TRUE(ReserveMappedAddressSpace(granularity + 1));
  EXPECT_EQ(GetMappedAddressSpaceForTesting() - start, 3 * granularity);
  ReleaseMappedAddressSpace(granularity + 1);
  ReleaseMappedAddressSpace(1);
  EXPECT_EQ(GetMappedAddressSpaceForTesting(), start);

  EXPECT_FALSE(ReserveMappedAddressSpace(SIZE_MAX));
  // Reaching the limit exactly is refused. One granule less is accepted, after which even 1 byte,
  // rounded up, would reach it.
  const size_t to_limit = kMaxMappedAddressSpace - start;
  EXPECT_FALSE(ReserveMappedAddressSpace(to_limit));
  ASSERT_TRUE(ReserveMappedAddressSpace(to_limit - granularity));
  EXPECT_FALSE(ReserveMappedAddressSpace(1));
  ReleaseMappedAddressSpace(to_limit - granularity);
  EXPECT_EQ(GetMappedAddressSpaceForTesting(), start);
}

}  // namespace
}  // namespace partition_alloc
