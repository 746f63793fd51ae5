/*
 * Exercises the guard with hand-made exception records and with one really raised, so no mapped
 * file is needed. The filter test passes records straight to Filter, while the Run test raises an
 * exception that reaches Filter through the vectored handler. The death tests drive each of
 * Register's range checks.
 */
#include "components/zucchini/mapped_file.h"

#include <windows.h>

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

constexpr DWORD kInPageError = 0xC0000006;
constexpr ULONG_PTR kDiskFull = 0xC000007F;
constexpr ULONG_PTR kNetworkGone = 0xC00000BE;  // STATUS_BAD_NETWORK_PATH

EXCEPTION_RECORD Record(DWORD code,
                        DWORD parameters,
                        ULONG_PTR write,
                        const void* address,
                        ULONG_PTR status) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.NumberParameters = parameters;
  record.ExceptionInformation[0] = write;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(address);
  record.ExceptionInformation[2] = status;
  return record;
}

TEST(MappedRegionGuardTest, FilterAcceptsInPageErrorsInsideRanges) {
  std::vector<uint8_t> a(100), b(100);
  MappedRegionGuard guard;
  guard.Register(ByteView(a.data(), a.size()));
  guard.Register(ByteView(b.data(), b.size()));

  // b[99] is the last byte of its range, so this also tests the upper edge.
  EXCEPTION_RECORD inside = Record(kInPageError, 3, 1, &b[99], kDiskFull);
  EXPECT_TRUE(guard.Filter(&inside));
  EXPECT_EQ(static_cast<int32_t>(kDiskFull), guard.status());
  EXPECT_TRUE(guard.is_write());

  EXCEPTION_RECORD read = Record(kInPageError, 3, 0, &a[0], kNetworkGone);
  EXPECT_TRUE(guard.Filter(&read));
  EXPECT_FALSE(guard.is_write());

  // In turn: one past the end of a, as range ends are exclusive; two parameters, too few to hold
  // the NTSTATUS at index 2; and a different exception code.
  const EXCEPTION_RECORD refused[] = {
      Record(kInPageError, 3, 0, a.data() + 100, kDiskFull),
      Record(kInPageError, 2, 0, &a[5], kDiskFull),
      Record(EXCEPTION_ACCESS_VIOLATION, 3, 0, &a[5], kDiskFull),
  };
  for (const EXCEPTION_RECORD& record : refused) {
    EXPECT_FALSE(guard.Filter(&record));
    // The accepted read left kNetworkGone behind, so 0 shows that a refusal clears the old status.
    EXPECT_EQ(0, guard.status());
  }
}

// An in-page error raised inside the guarded call ends it with a status;
// the caller goes on normally afterwards.
TEST(MappedRegionGuardTest, RunTurnsInPageErrorsIntoStatuses) {
  std::vector<uint8_t> view(64);
  const struct {
    ULONG_PTR write;
    ULONG_PTR status;
    int result;
    const char* line;
  } cases[] = {
      {1, kDiskFull, kApplyDiskFull,
       "EXCEPTION_IN_PAGE_ERROR while writing to mapped files; NTSTATUS = "
       "-1073741697"},
      {0, kNetworkGone, kApplyIoError,
       "EXCEPTION_IN_PAGE_ERROR while reading from mapped files; NTSTATUS = "
       "-1073741634"},
  };
  for (const auto& c : cases) {
    MappedRegionGuard guard;
    guard.Register(ByteView(view.data(), view.size()));
    bool finished = false;
    base::test::ScopedLogCapture log;
    std::optional<int> fault = guard.Run([&] {
      // Access kind, address and NTSTATUS, in the order Filter reads them. The flags argument of 0
      // below keeps the exception continuable, which the handler needs to resume the thread in
      // LeaveGuardedCall.
      ULONG_PTR parameters[3] = {
          c.write, reinterpret_cast<ULONG_PTR>(&view[10]), c.status};
      ::RaiseException(kInPageError, 0, 3, parameters);
      // Skipped on a fault: the thread resumes in RunImpl, not after the raise.
      finished = true;
    });
    EXPECT_EQ(c.result, fault);
    EXPECT_FALSE(finished);
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(c.line, log.lines[0].second);
  }
  MappedRegionGuard quiet;
  int value = 0;
  EXPECT_EQ(std::nullopt, quiet.Run([&] { value = 7; }));
  EXPECT_EQ(7, value);
}

TEST(MappedRegionGuardDeathTest, OverlappingRangesCrash) {
  MappedRegionGuard guard;
  guard.Register(100, 200);
  // Begin 150 falls inside [100, 200), which the check against the preceding range catches.
  EXPECT_DEATH(guard.Register(150, 250),
               "Check failed: std::prev\\(next\\)->second <= begin "
               "\\(200 vs\\. 150\\)");
  // Ends are exclusive, so 100 would merely touch the registered range; 101 overlaps it by one
  // byte.
  EXPECT_DEATH(guard.Register(50, 101),
               "Check failed: next->first >= end \\(100 vs\\. 101\\)");
  EXPECT_DEATH(guard.Register(20, 10),
               "Check failed: end >= begin \\(10 vs\\. 20\\)");
}

}  // namespace
}  // namespace zucchini
