#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <new>

#include "allocator/allocator_shim.h"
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
  const DWORD last_error = ::GetLastError();
  const int error_number = errno;
  EXPECT_EQ(last_error, 0x77u);
  EXPECT_EQ(error_number, 12);
}

TEST(AllocatorShimTest, UncheckedAllocationReportsFailure) {
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(AllocateUnchecked(SIZE_MAX / 2, &block));
  EXPECT_EQ(block, nullptr);
  EXPECT_TRUE(AllocateUnchecked(64, &block));
  ASSERT_NE(block, nullptr);
  AllocatorShimFree(block);
}

int g_handler_calls = 0;

TEST(AllocatorShimDeathTest, FailedAllocationRetriesThroughNewHandler) {
  EXPECT_EXIT(
      {
        std::set_new_handler([] {
          fprintf(stderr, "handler call %d\n", ++g_handler_calls);
          // The next failure finds no handler and ends the process.
          if (g_handler_calls == 2)
            std::set_new_handler(nullptr);
        });
        AllocatorShimMalloc(SIZE_MAX / 2);
      },
      [](int exit_code) {
        // Ended by a trap, not by a normal exit.
        return exit_code != 0 && exit_code != 1;
      },
      "handler call 1\nhandler call 2\n");
}

TEST(AllocatorShimTest, ReservationIsReleasedOnce) {
  EXPECT_FALSE(ReleaseReservation());
  ASSERT_TRUE(ReserveAddressSpace(1 << 20));
  EXPECT_FALSE(ReserveAddressSpace(1 << 20));
  EXPECT_TRUE(ReleaseReservation());
  EXPECT_FALSE(ReleaseReservation());
}

// The observer must not allocate: its own frees would call it again.
void* g_observed[8];
int g_observed_count = 0;
void* g_kept = nullptr;

TEST(AllocatorShimTest, ReleasePathConsultsHooksOnlyWhileEnabled) {
  g_observed_count = 0;
  InstallFreeHooks(
      [](const FreeNotification& n) {
        if (g_observed_count < 8)
          g_observed[g_observed_count++] = n.address;
      },
      [](void* address) { return address == g_kept; });

  // The deallocation operator goes through the shim's release path too;
  // called by name, so the compiler cannot leave the pair out.
  void* freed = ::operator new(sizeof(int));
  const uintptr_t freed_address = reinterpret_cast<uintptr_t>(freed);
  auto* kept = static_cast<char*>(AllocatorShimMalloc(16));
  kept[0] = 'k';
  g_kept = kept;
  SetFreeHooksEnabled(true);
  ::operator delete(freed);
  AllocatorShimFree(kept);
  SetFreeHooksEnabled(false);
  ::operator delete(::operator new(sizeof(int)));
  InstallFreeHooks(nullptr, nullptr);

  ASSERT_EQ(g_observed_count, 2);
  // Compared as a number: the block is gone.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_observed[0]), freed_address);
  EXPECT_EQ(g_observed[1], kept);
  // The override took over the second release; the block is still ours.
  EXPECT_EQ(kept[0], 'k');
  g_kept = nullptr;
  AllocatorShimFree(kept);
}

uintptr_t g_reported = 0;

TEST(AllocatorShimTest, DanglingPointerReportGoesToInstalledFunction) {
  RunGlobalHookC(0x1000);
  SetDanglingPointerReportFunction([](uintptr_t slot) { g_reported = slot; });
  RunGlobalHookC(0x2000);
  SetDanglingPointerReportFunction(nullptr);
  EXPECT_EQ(g_reported, 0x2000u);
}

TEST(MappedAddressSpaceTest, CountsInAllocationGranularityBelowTheLimit) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const uint64_t granularity = info.dwAllocationGranularity;
  const uint64_t start = GetMappedAddressSpaceForTesting();

  ASSERT_TRUE(ReserveMappedAddressSpace(1));
  EXPECT_EQ(GetMappedAddressSpaceForTesting() - start, granularity);
  ASSERT_TRUE(ReserveMappedAddressSpace(granularity + 1));
  EXPECT_EQ(GetMappedAddressSpaceForTesting() - start, 3 * granularity);
  ReleaseMappedAddressSpace(granularity + 1);
  ReleaseMappedAddressSpace(1);
  EXPECT_EQ(GetMappedAddressSpaceForTesting(), start);

  EXPECT_FALSE(ReserveMappedAddressSpace(SIZE_MAX));
  const size_t to_limit = kMaxMappedAddressSpace - start;
  EXPECT_FALSE(ReserveMappedAddressSpace(to_limit));
  ASSERT_TRUE(ReserveMappedAddressSpace(to_limit - granularity));
  EXPECT_FALSE(ReserveMappedAddressSpace(1));
  ReleaseMappedAddressSpace(to_limit - granularity);
  EXPECT_EQ(GetMappedAddressSpaceForTesting(), start);
}

}  // namespace
}  // namespace partition_alloc
