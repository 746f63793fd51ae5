/*
 * Runs the page allocator on the real Windows address space, through a layer that can fail chosen
 * calls and records what was asked. The fixtures install a table of injected functions in SetUp
 * and put the real one back in TearDown; most tests steer that layer through g_injection. Cases
 * that must end the process are death tests, whose child process runs the test again up to the
 * death statement. Blocking of the low 4 GiB is tested on LowSpace, which only pretends to
 * reserve.
 */
#include "allocator/page_allocator.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

constexpr size_t k64K = kPageAllocationGranularity;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInvalidAddress = 487;

MEMORY_BASIC_INFORMATION Query(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  EXPECT_EQ(
      ::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)),
      sizeof(info));
  return info;
}

// Records without allocating: the injected calls run inside the allocator,
// which a record must not enter again.
template <typename T, size_t kCapacity>
struct Record {
  // Items past the capacity are dropped but still counted, so size() gives the true number of
  // calls. With 64 places, a 65th item leaves size() at 65 and ToVector() with 64 entries.
  void push_back(const T& item) {
    if (count < kCapacity)
      items[count] = item;
    ++count;
  }
  size_t size() const { return count; }
  void clear() { count = 0; }
  const T& operator[](size_t index) const {
    EXPECT_LT(index, std::min(count, kCapacity));
    return items[index];
  }
  std::vector<T> ToVector() const {
    return std::vector<T>(items, items + std::min(count, kCapacity));
  }

  T items[kCapacity] = {};
  size_t count = 0;
};

// What the injected system does and saw. Calls it does not fail go to the
// real VirtualAlloc and VirtualFree.
struct Injection {
  // Commits (MEM_COMMIT in the type) fail this many times with this error.
  int commit_failures = 0;
  DWORD commit_error = 0;
  // Reservations at a requested address fail this many times.
  int placed_reserve_failures = 0;
  // VirtualFree fails with this error when set.
  bool fail_free = false;
  DWORD free_error = 0;
  // The placement hint when set; the real, random one otherwise.
  uintptr_t hint = 0;
  int commit_attempts = 0;
  Record<DWORD, 64> sleeps;
  struct Call {
    uintptr_t address;
    size_t length;
    DWORD type;
  };
  Record<Call, 64> allocs;
};
// Shared by the tests and the injected functions, whose signatures leave no room to pass state.
// SetUp replaces it, so one test's leftover failures do not reach the next.
Injection g_injection;

LPVOID WINAPI InjectedAlloc(LPVOID address,
                            SIZE_T length,
                            DWORD type,
                            DWORD protection) {
  g_injection.allocs.push_back(
      {reinterpret_cast<uintptr_t>(address), length, type});
  // A call that reserves and commits at once counts as a commit, so placed_reserve_failures
  // affects only pure reservations at a set address.
  if (type & MEM_COMMIT) {
    ++g_injection.commit_attempts;
    if (g_injection.commit_failures > 0) {
      --g_injection.commit_failures;
      ::SetLastError(g_injection.commit_error);
      return nullptr;
    }
  } else if (address && g_injection.placed_reserve_failures > 0) {
    --g_injection.placed_reserve_failures;
    ::SetLastError(kErrorInvalidAddress);
    return nullptr;
  }
  return ::VirtualAlloc(address, length, type, protection);
}

BOOL WINAPI InjectedFree(LPVOID address, SIZE_T length, DWORD type) {
  if (g_injection.fail_free) {
    ::SetLastError(g_injection.free_error);
    return FALSE;
  }
  return ::VirtualFree(address, length, type);
}

void WINAPI InjectedSleep(DWORD milliseconds) {
  // Only records the pause, so a test of 25 retries does not wait 1.25 seconds.
  g_injection.sleeps.push_back(milliseconds);
}

uintptr_t InjectedHint() {
  return g_injection.hint ? g_injection.hint
                          : GetRealPageAllocatorSystem().placement_hint();
}

const PageAllocatorSystem kInjectedSystem = {&InjectedAlloc, &InjectedFree,
                                             &::VirtualQuery, &InjectedSleep,
                                             &InjectedHint};

class PageAllocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    g_injection = Injection();
    SetPageAllocatorSystemForTesting(&kInjectedSystem);
  }
  void TearDown() override {
    // The table, the retry mode and the out-of-memory function are process-wide and would
    // otherwise carry over to later tests.
    SetPageAllocatorSystemForTesting(nullptr);
    SetRetryOnCommitFailure(false);
    SetOutOfMemoryFunction(nullptr);
  }

  // A reservation of `length` inaccessible bytes, released by the caller.
  uintptr_t Reserve(size_t length) {
    const uintptr_t base =
        SystemAllocPages(0, length, PageAccessibility::kInaccessible);
    EXPECT_NE(base, 0u);
    return base;
  }
};

using PageAllocatorDeathTest = PageAllocatorTest;

// Checks values 0 to 8 through both the lookup and a real allocation. Reserved pages have no
// protection to compare, so Protect is read just for committed ones.
TEST_F(PageAllocatorTest, EachAccessibilityMapsToItsProtection) {
  struct Case {
    int value;
    bool committed;
    DWORD protection;
  } cases[] = {
      {0, false, PAGE_NOACCESS},         {1, false, PAGE_NOACCESS},
      {2, true, PAGE_READONLY},          {3, true, PAGE_READWRITE},
      {4, true, PAGE_READWRITE},         {5, true, PAGE_EXECUTE_READ},
      {6, true, PAGE_EXECUTE_READ},      {7, true, PAGE_EXECUTE_READWRITE},
      {8, true, PAGE_EXECUTE_READWRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto accessibility = static_cast<PageAccessibility>(c.value);
    EXPECT_EQ(GetAccessFlags(accessibility), c.protection);
    const uintptr_t base = SystemAllocPages(0, k64K, accessibility);
    ASSERT_NE(base, 0u);
    const MEMORY_BASIC_INFORMATION info = Query(base);
    EXPECT_EQ(info.State, c.committed ? MEM_COMMIT : MEM_RESERVE);
    if (c.committed) {
      EXPECT_EQ(info.Protect, c.protection);
    }
    FreePages(base, k64K);
    EXPECT_EQ(Query(base).State, MEM_FREE);
  }
}

// The enum has a fixed underlying type, so 9 can be held in it; it matches no case in
// GetAccessFlags and reaches the check after the switch.
TEST_F(PageAllocatorDeathTest, AccessibilityAboveEightTraps) {
  EXPECT_DEATH(SystemAllocPages(0, k64K, static_cast<PageAccessibility>(9)),
               "Check failed: accessibility <= 8");
}

TEST_F(PageAllocatorTest, CommitDecommitAndRecommitInsideAReservation) {
  const uintptr_t base = Reserve(4 * k64K);
  const uintptr_t page = base + k64K;
  ASSERT_TRUE(SetSystemPagesAccess(page, k64K, PageAccessibility::kReadWrite));
  EXPECT_EQ(Query(page).State, MEM_COMMIT);
  EXPECT_EQ(Query(base).State, MEM_RESERVE);
  // Filled with non-zero bytes, so the zero read after the recommit shows that the old contents
  // are gone.
  memset(reinterpret_cast<void*>(page), 0x5A, k64K);

  EXPECT_TRUE(DecommitAndZeroSystemPages(page, k64K));
  EXPECT_EQ(Query(page).State, MEM_RESERVE);
  ASSERT_TRUE(
      TrySetSystemPagesAccess(page, k64K, PageAccessibility::kReadWrite));
  // Decommitted pages come back zeroed.
  EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(page)[100], 0);

  // SetSystemPagesAccess, TrySetSystemPagesAccess and DecommitSystemPages must each leave the
  // pages uncommitted but still reserved; the commits in between give each of them something to
  // undo.
  EXPECT_TRUE(
      SetSystemPagesAccess(page, k64K, PageAccessibility::kInaccessible));
  EXPECT_EQ(Query(page).State, MEM_RESERVE);
  ASSERT_TRUE(TrySetSystemPagesAccess(page, k64K, PageAccessibility::kRead));
  EXPECT_EQ(Query(page).Protect, static_cast<DWORD>(PAGE_READONLY));
  EXPECT_TRUE(
      TrySetSystemPagesAccess(page, k64K, PageAccessibility::kInaccessible));
  EXPECT_EQ(Query(page).State, MEM_RESERVE);
  ASSERT_TRUE(TrySetSystemPagesAccess(page, k64K, PageAccessibility::kRead));
  DecommitSystemPages(page, k64K);
  EXPECT_EQ(Query(page).State, MEM_RESERVE);
  FreePages(base, 4 * k64K);
  EXPECT_EQ(Query(base).State, MEM_FREE);
}

// `failures` is how many commits are refused. With 24, the 25th attempt succeeds after 24 sleeps;
// with 25 the limit is reached, and 25 sleeps are seen because the pause comes before the limit
// check. With retry mode off, or with an error outside the commit-charge group, there is one
// attempt and no sleep.
TEST_F(PageAllocatorTest, CommitRetriesOnlyCommitChargeErrorsInRetryMode) {
  struct Case {
    bool retry;
    DWORD error;
    int failures;
    bool succeeds;
    int attempts;
    size_t sleeps;
  } cases[] = {
      {false, kErrorCommitmentLimit, 1, false, 1, 0},
      {false, kErrorNotEnoughMemory, 100, false, 1, 0},
      {true, kErrorNotEnoughMemory, 3, true, 4, 3},
      {true, kErrorCommitmentMinimum, 3, true, 4, 3},
      {true, kErrorPagefileQuota, 3, true, 4, 3},
      {true, kErrorCommitmentLimit, 3, true, 4, 3},
      {true, kErrorCommitmentLimit, 24, true, 25, 24},
      {true, kErrorCommitmentLimit, 25, false, 25, 25},
      {true, kErrorPagefileQuota, 100, false, 25, 25},
      {true, kErrorInvalidParameter, 100, false, 1, 0},
  };
  const uintptr_t base = Reserve(k64K);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.retry << " " << c.error << " " << c.failures);
    g_injection.commit_attempts = 0;
    g_injection.sleeps.clear();
    g_injection.commit_failures = c.failures;
    g_injection.commit_error = c.error;
    SetRetryOnCommitFailure(c.retry);
    EXPECT_EQ(
        TrySetSystemPagesAccess(base, k64K, PageAccessibility::kReadWrite),
        c.succeeds);
    EXPECT_EQ(g_injection.commit_attempts, c.attempts);
    EXPECT_EQ(g_injection.sleeps.ToVector(), std::vector<DWORD>(c.sleeps, 50));
    EXPECT_EQ(Query(base).State, c.succeeds ? MEM_COMMIT : MEM_RESERVE);
    // Back to reserved for the next case. Windows also accepts this for pages that a failed case
    // left uncommitted.
    DecommitSystemPages(base, k64K);
  }
  FreePages(base, k64K);
}

TEST_F(PageAllocatorTest, FailedReserveAndCommitStoresTheLastError) {
  SetRetryOnCommitFailure(true);
  g_injection.commit_failures = 100;
  g_injection.commit_error = kErrorPagefileQuota;
  EXPECT_EQ(SystemAllocPages(0, k64K, PageAccessibility::kReadWrite), 0u);
  EXPECT_EQ(GetAllocPageErrorCode(), kErrorPagefileQuota);
  EXPECT_EQ(g_injection.commit_attempts, kCommitRetryLimit);

  // Two refusals, then success on the third attempt. The errors met on the way are not stored,
  // since only a final failure is.
  g_injection.commit_failures = 2;
  g_injection.commit_error = kErrorCommitmentLimit;
  const uintptr_t base =
      SystemAllocPages(0, k64K, PageAccessibility::kReadWrite);
  ASSERT_NE(base, 0u);
  reinterpret_cast<volatile uint8_t*>(base)[0] = 1;
  // A success leaves the stored error alone.
  EXPECT_EQ(GetAllocPageErrorCode(), kErrorPagefileQuota);
  FreePages(base, k64K);
}

// Writes the size and the number of commit attempts for the death tests to match, flushes the line
// and ends the process. The exit code is not 0 because a death test takes a zero exit as a failure
// to die.
void ReportOutOfMemory(size_t size) {
  char line[96];
  snprintf(line, sizeof(line), "out of memory for %zu bytes after %d\n", size,
           g_injection.commit_attempts);
  fputs(line, stderr);
  fflush(stderr);
  ::ExitProcess(3);
}

// Two times 64 KiB gives the 131072 bytes, and 1000 refusals outlast the 25 attempts. Errors 1455
// and 635 end in the installed function; 8 and 1454, though retried, end in the failed check, as
// does 87, which is not retried.
TEST_F(PageAllocatorDeathTest, CommitFailureEndsAsTheErrorSays) {
  struct Case {
    DWORD error;
    const char* expected;
  } cases[] = {
      {kErrorCommitmentLimit, "out of memory for 131072 bytes after 25"},
      {kErrorCommitmentMinimum, "out of memory for 131072 bytes after 25"},
      {kErrorNotEnoughMemory, "Check failed: commit of pages"},
      {kErrorPagefileQuota, "Check failed: commit of pages"},
      {kErrorInvalidParameter, "Check failed: commit of pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_DEATH(
        {
          SetRetryOnCommitFailure(true);
          SetOutOfMemoryFunction(&ReportOutOfMemory);
          const uintptr_t base = Reserve(2 * k64K);
          g_injection.commit_failures = 1000;
          g_injection.commit_error = c.error;
          SetSystemPagesAccess(base, 2 * k64K, PageAccessibility::kReadWrite);
        },
        c.expected);
  }
}

// Without retry mode the first refusal is final, so the count is 1. The newline in the pattern
// keeps a count such as 10 from matching.
TEST_F(PageAllocatorDeathTest, RefusedCommitWithoutRetryIsFinal) {
  EXPECT_DEATH(
      {
        SetOutOfMemoryFunction(&ReportOutOfMemory);
        const uintptr_t base = Reserve(k64K);
        g_injection.commit_failures = 1000;
        g_injection.commit_error = kErrorCommitmentLimit;
        SetSystemPagesAccess(base, k64K, PageAccessibility::kReadWrite);
      },
      "out of memory for 65536 bytes after 1\n");
}

// SetSystemPagesAccess and DecommitSystemPages let a failure pass without a trap when its code is
// 0. TrySetSystemPagesAccess returns false whatever the code, shown here with error 87.
TEST_F(PageAllocatorTest, FailuresWithoutAnErrorCodeReturnFalse) {
  const uintptr_t base = Reserve(k64K);
  g_injection.commit_failures = 1;
  g_injection.commit_error = 0;
  EXPECT_FALSE(SetSystemPagesAccess(base, k64K, PageAccessibility::kReadWrite));
  g_injection.fail_free = true;
  g_injection.free_error = 0;
  EXPECT_FALSE(
      SetSystemPagesAccess(base, k64K, PageAccessibility::kInaccessible));
  DecommitSystemPages(base, k64K);
  g_injection.free_error = kErrorInvalidParameter;
  EXPECT_FALSE(
      TrySetSystemPagesAccess(base, k64K, PageAccessibility::kInaccessible));
  // FreePages traps when VirtualFree fails, so the injection must stop before the range is
  // released.
  g_injection.fail_free = false;
  FreePages(base, k64K);
}

// Operations 0 and 1 trap because the error code is not 0. Operations 2 and 3 check the result
// itself, so they trap even with code 0.
TEST_F(PageAllocatorDeathTest, FailedDecommitOrReleaseTraps) {
  struct Case {
    DWORD error;
    int operation;
    const char* expected;
  } cases[] = {
      {kErrorInvalidParameter, 0, "Check failed: error == 0"},
      {kErrorInvalidParameter, 1, "Check failed: error == 0"},
      {0, 2, "Check failed: decommitted"},
      {0, 3, "Check failed: released"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_DEATH(
        {
          const uintptr_t base = Reserve(k64K);
          g_injection.fail_free = true;
          g_injection.free_error = c.error;
          if (c.operation == 0)
            DecommitSystemPages(base, k64K);
          else if (c.operation == 1)
            SetSystemPagesAccess(base, k64K, PageAccessibility::kInaccessible);
          else if (c.operation == 2)
            DecommitAndZeroSystemPages(base, k64K);
          else
            FreePages(base, k64K);
        },
        c.expected);
  }
}

// The hints are random, so an allocation may take the direct or the over-reserving path, and the
// start must fit on either. An offset of 5 * 64 KiB with 32 MiB alignment asks for a start whose
// remainder is 0x50000.
TEST_F(PageAllocatorTest, AlignedAllocationsStartAtTheirOffset) {
  struct Case {
    size_t length;
    size_t alignment;
    size_t offset;
  } cases[] = {
      {k64K, k64K, 0},
      {3 * k64K, 1 << 20, 0},
      {k64K, 1 << 20, k64K},
      {2 << 20, 2 << 20, 0},
      {4 * k64K, 32 << 20, 5 * k64K},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alignment << " " << c.offset);
    const uintptr_t base = AllocPagesWithAlignOffset(
        0, c.length, c.alignment, c.offset, PageAccessibility::kReadWrite);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(base % c.alignment, c.offset);
    EXPECT_GE(Query(base).RegionSize, c.length);
    reinterpret_cast<volatile uint8_t*>(base)[c.length - 1] = 1;
    FreePages(base, c.length);
  }
  const uintptr_t base = AllocPages(k64K, 1 << 20, PageAccessibility::kRead);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % (1 << 20), 0u);
  FreePages(base, k64K);
}

// The hint is 96 GiB plus 320 KiB, so the first attempt goes to 96 GiB and the next two, rounded
// up, to 128 GiB; all three are refused. The fourth call asks for 64 GiB less 64 KiB at any place,
// and the fifth takes back the aligned 32 GiB. Trimming is needed wherever the base lands, because
// the slack before and after adds up to 32 GiB less 64 KiB.
TEST_F(PageAllocatorTest,
       FailedPlacedAttemptsOverReserveAndKeepTheAlignedPart) {
  constexpr size_t k32G = size_t{32} << 30;
  // A random hint below 32 GiB rounds down to 0, which asks for the
  // system's choice in place of a placed attempt.
  g_injection.hint = 3 * k32G + 5 * k64K;
  // Exactly three: a fourth refusal would hit the placed call that takes the aligned part back.
  g_injection.placed_reserve_failures = 3;
  const uintptr_t base =
      AllocPages(k32G, k32G, PageAccessibility::kInaccessible);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % k32G, 0u);
  ASSERT_EQ(g_injection.allocs.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(g_injection.allocs[i].address, 0u);
    EXPECT_EQ(g_injection.allocs[i].address % k32G, 0u);
    EXPECT_EQ(g_injection.allocs[i].length, k32G);
  }
  EXPECT_EQ(g_injection.allocs[3].address, 0u);
  EXPECT_EQ(g_injection.allocs[3].length, 2 * k32G - k64K);
  EXPECT_EQ(g_injection.allocs[4].address, base);
  EXPECT_EQ(g_injection.allocs[4].length, k32G);
  const MEMORY_BASIC_INFORMATION info = Query(base);
  EXPECT_EQ(info.State, MEM_RESERVE);
  EXPECT_EQ(info.RegionSize, k32G);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.AllocationBase), base);
  FreePages(base, k32G);
}

TEST_F(PageAllocatorDeathTest, OverReserveLengthOverflowTraps) {
  // A hint that rounds down to 0 (a random one below 1 TiB, about one in
  // 128) asks for the system's choice, whose refusal of the length returns
  // null before the over-reserve step is reached.
  g_injection.hint = (size_t{5} << 40) + 7 * k64K;
  // The placed attempts, one at 5 TiB and two at 6 TiB, must fail to reach the padding step. There
  // the length, 64 KiB short of 2^64, overflows once the alignment less 64 KiB is added.
  g_injection.placed_reserve_failures = 3;
  EXPECT_DEATH(AllocPages(SIZE_MAX - k64K + 1, size_t{1} << 40,
                          PageAccessibility::kInaccessible),
               "Check failed: !overflow");
}

// A hint below the alignment rounds down to 0: the attempt is left to the
// system, tried twice, and its refusal ends the request.
TEST_F(PageAllocatorTest, AHintRoundingToZeroLeavesThePlaceToTheSystem) {
  g_injection.hint = 0x80000000;
  constexpr size_t kLength = SIZE_MAX - k64K + 1;
  EXPECT_EQ(
      AllocPages(kLength, size_t{1} << 40, PageAccessibility::kInaccessible),
      0u);
  // The two calls are the first try and its repeat. No over-reservation follows; with this length
  // its overflow check would trap.
  ASSERT_EQ(g_injection.allocs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(g_injection.allocs[i].address, 0u);
    EXPECT_EQ(g_injection.allocs[i].length, kLength);
  }
}

TEST_F(PageAllocatorTest, TrimMappingKeepsTheWantedPart) {
  const uintptr_t untouched = Reserve(k64K);
  EXPECT_EQ(TrimMapping(untouched, k64K, k64K, PageAccessibility::kInaccessible,
                        0, 0),
            untouched);
  FreePages(untouched, k64K);

  const uintptr_t base = Reserve(4 * k64K);
  // The range was only reserved and is asked back as read-write, so finding it committed shows
  // that it was allocated anew. Of the four 64 KiB parts the middle two stay, and the first and
  // last become free.
  const uintptr_t kept = TrimMapping(base, 4 * k64K, 2 * k64K,
                                     PageAccessibility::kReadWrite, k64K, k64K);
  ASSERT_EQ(kept, base + k64K);
  EXPECT_EQ(Query(base).State, MEM_FREE);
  EXPECT_EQ(Query(kept).State, MEM_COMMIT);
  EXPECT_EQ(Query(kept).RegionSize, 2 * k64K);
  EXPECT_EQ(Query(base + 3 * k64K).State, MEM_FREE);
  FreePages(kept, 2 * k64K);
}

// Draws from the real system, as no fixture installs the injected table. The last check leaves
// room for up to nine repeats among the 1000 random hints.
TEST(PageAllocatorHintTest, HintsAreAlignedAndInTheUserRange) {
  std::set<uintptr_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const uintptr_t hint = RandomPlacementHint();
    EXPECT_EQ(hint % k64K, 0u);
    EXPECT_GE(hint, 0x80000000u);
    EXPECT_LE(hint, 0x7FFFFFFF0000ull + 0x80000000ull);
    seen.insert(hint);
  }
  EXPECT_GT(seen.size(), 990u);
}

// Retry mode is off, so one refusal makes SystemAllocPages fail and store the code that
// HandlePoolReservationFailure then reads.
TEST_F(PageAllocatorDeathTest, PoolReservationFailureNamesTheCause) {
  struct Case {
    DWORD error;
    const char* expected;
  } cases[] = {
      {kErrorNotEnoughMemory, "Out of address space reserving the pools"},
      {kErrorCommitmentMinimum, "Out of commit charge reserving the pools"},
      {kErrorCommitmentLimit, "Out of commit charge reserving the pools"},
      {kErrorInvalidParameter, "Pool reservation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_DEATH(
        {
          g_injection.commit_failures = 1;
          g_injection.commit_error = c.error;
          SystemAllocPages(0, k64K, PageAccessibility::kReadWrite);
          HandlePoolReservationFailure();
        },
        c.expected);
  }
}

// A pretend address space for blocking the low region: the reservations it
// grants are recorded, never made, so the test process keeps its low 4 GiB.
struct LowSpace {
  bool shared_user_data = true;
  std::vector<uintptr_t> granted_at;
  // A reservation placed elsewhere when the requested place is refused.
  uintptr_t elsewhere = 0;
  std::vector<std::pair<uintptr_t, size_t>> reserves;
  std::vector<uintptr_t> frees;
};
LowSpace g_low;

LPVOID WINAPI LowAlloc(LPVOID address, SIZE_T length, DWORD, DWORD) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  g_low.reserves.push_back({at, length});
  for (uintptr_t granted : g_low.granted_at) {
    if (granted == at)
      return address;
  }
  // Address 0 means the allocator leaves the place to the system; an `elsewhere` of 0 refuses that
  // request too.
  if (g_low.elsewhere && at == 0)
    return reinterpret_cast<LPVOID>(g_low.elsewhere);
  ::SetLastError(kErrorInvalidAddress);
  return nullptr;
}

BOOL WINAPI LowFree(LPVOID address, SIZE_T, DWORD) {
  g_low.frees.push_back(reinterpret_cast<uintptr_t>(address));
  return TRUE;
}

SIZE_T WINAPI LowQuery(LPCVOID address,
                       PMEMORY_BASIC_INFORMATION info,
                       SIZE_T size) {
  if (!g_low.shared_user_data ||
      reinterpret_cast<uintptr_t>(address) != 0x7FFE0000)
    return 0;
  memset(info, 0, size);
  info->BaseAddress = const_cast<LPVOID>(address);
  info->State = MEM_COMMIT;
  info->Protect = PAGE_READONLY;
  info->RegionSize = 0x1000;
  return sizeof(*info);
}

// Refuses every random placement, so only the requested address counts.
uintptr_t NoHint() {
  // With a hint of 0, the second attempt in AllocPagesWithAlignOffset asks at address 0, which
  // ends in `elsewhere` or, after two refusals, in a result of 0.
  return 0;
}

const PageAllocatorSystem kLowSystem = {&LowAlloc, &LowFree, &LowQuery,
                                        &InjectedSleep, &NoHint};

class BlockLowAddressSpaceTest : public testing::Test {
 protected:
  void SetUp() override {
    g_low = LowSpace();
    SetPageAllocatorSystemForTesting(&kLowSystem);
  }
  void TearDown() override { SetPageAllocatorSystemForTesting(nullptr); }
};

// The granted addresses are where the two gaps start: after the first 64 KiB, and after the 64 KiB
// counted for the shared page. The gaps are 0x7FFD0000 and 0x80110000 bytes long. The second call
// must reserve nothing, because the stored end is no longer 0.
TEST_F(BlockLowAddressSpaceTest, ReservesTheGapsAroundTheKnownRegionsOnce) {
  g_low.granted_at = {0x10000, 0x7FFF0000};
  EXPECT_EQ(GetLowRegionEnd(), 0u);
  BlockLowAddressSpace();
  EXPECT_EQ(GetLowRegionEnd(), kLowRegionLimit);
  const std::vector<std::pair<uintptr_t, size_t>> expected = {
      {0x10000, 0x7FFE0000 - 0x10000},
      {0x7FFF0000, kLowRegionLimit - 0x7FFF0000}};
  EXPECT_EQ(g_low.reserves, expected);
  EXPECT_TRUE(g_low.frees.empty());

  g_low.reserves.clear();
  BlockLowAddressSpace();
  EXPECT_TRUE(g_low.reserves.empty());
  EXPECT_EQ(GetLowRegionEnd(), kLowRegionLimit);
}

// Without the shared page the loop reserves nothing and leaves `end` at 0x10000, so the final step
// takes the rest up to the limit in one call.
TEST_F(BlockLowAddressSpaceTest, WithoutSharedUserDataOneRangeIsReserved) {
  g_low.shared_user_data = false;
  g_low.granted_at = {0x10000};
  BlockLowAddressSpace();
  EXPECT_EQ(GetLowRegionEnd(), kLowRegionLimit);
  ASSERT_EQ(g_low.reserves.size(), 1u);
  EXPECT_EQ(g_low.reserves[0].first, 0x10000u);
  EXPECT_EQ(g_low.reserves[0].second, kLowRegionLimit - 0x10000);
}

// No address is granted, so the gap is refused at 0x10000 and the next attempt, at address 0, gets
// 0x300000000. That is not the wanted start, so it is given back, and the blocked region ends
// after the first 64 KiB.
TEST_F(BlockLowAddressSpaceTest, ARangeLandingElsewhereIsReleasedAndEndsIt) {
  g_low.elsewhere = 0x300000000;
  BlockLowAddressSpace();
  // The first gap was refused in place and granted elsewhere.
  EXPECT_EQ(GetLowRegionEnd(), 0x10000u);
  EXPECT_EQ(g_low.frees, std::vector<uintptr_t>{0x300000000});
}

// The first gap is granted and kept. The last one is refused at 0x7FFF0000 and then twice at
// address 0, so there is nothing to release, and the end falls back to 0x7FFE0000 + 0x10000.
TEST_F(BlockLowAddressSpaceTest, TheLastRangeRefusedEndsAtTheKnownRegion) {
  g_low.granted_at = {0x10000};
  BlockLowAddressSpace();
  EXPECT_EQ(GetLowRegionEnd(), 0x7FFF0000u);
  EXPECT_TRUE(g_low.frees.empty());
}

}  // namespace
}  // namespace partition_alloc
