/*
 * Drives InPageErrorGuard with exceptions raised by software, so no failing device or mapped file
 * is needed. RaiseAt builds the same three-parameter record the guard's handler reads, and each
 * test checks the returned status together with flags that show whether code after the fault ran.
 */
#include "third_party/lzma_sdk/zembla/in_page_error_guard.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace seven_zip {
namespace {

struct Raise {
  const uint8_t* address;
  int32_t status;
  DWORD code = static_cast<DWORD>(STATUS_IN_PAGE_ERROR);
  bool finished = false;
};

// Runs as a guard body. When a guard takes the exception, control goes to its recovery point and
// RaiseException does not return, so `finished` stays false.
void RaiseAt(void* context) {
  auto* raise = static_cast<Raise*>(context);
  // The cast through uint32_t stops sign extension: 0xC000007F widens to 0x00000000C000007F on
  // 64-bit, not to 0xFFFFFFFFC000007F.
  const ULONG_PTR info[3] = {
      0, reinterpret_cast<ULONG_PTR>(raise->address),
      static_cast<ULONG_PTR>(static_cast<uint32_t>(raise->status))};
  ::RaiseException(raise->code, 0, 3, info);
  raise->finished = true;
}

TEST(InPageErrorGuardTest, CatchesInPageErrorsInsideItsRanges) {
  uint8_t buffer[64] = {};
  const std::vector<std::span<const uint8_t>> ranges = {
      std::span(buffer + 16, 16)};
  struct Case {
    size_t offset;
    bool caught;
  };
  // The range covers offsets 16 to 31, so these are its first and last bytes.
  for (const Case c : {Case{16, true}, Case{31, true}}) {
    Raise raise = {buffer + c.offset, static_cast<int32_t>(0xC000007F)};
    const std::optional<int32_t> status =
        InPageErrorGuard::Run(ranges, &RaiseAt, &raise);
    ASSERT_TRUE(status) << c.offset;
    EXPECT_EQ(static_cast<uint32_t>(*status), 0xC000007Fu);
    EXPECT_FALSE(raise.finished);
  }
  int calls = 0;
  EXPECT_FALSE(InPageErrorGuard::Run(
      ranges, [](void* c) { ++*static_cast<int*>(c); }, &calls));
  EXPECT_EQ(calls, 1);
}

struct Nested {
  std::vector<std::span<const uint8_t>> inner_ranges;
  Raise raise;
  std::optional<int32_t> inner_status;
  bool inner_returned = false;
};

TEST(InPageErrorGuardTest, LeavesOtherAddressesToTheGuardsOutside) {
  uint8_t outer[16] = {}, inner[16] = {};
  Nested nested;
  nested.inner_ranges = {std::span(inner, 16)};
  // Just past the inner range: the inner guard must pass it on.
  nested.raise = {outer + 3, static_cast<int32_t>(0xC0000185)};
  const std::vector<std::span<const uint8_t>> outer_ranges = {
      std::span(outer, 16)};
  const std::optional<int32_t> status = InPageErrorGuard::Run(
      outer_ranges,
      [](void* c) {
        auto* n = static_cast<Nested*>(c);
        n->inner_status =
            InPageErrorGuard::Run(n->inner_ranges, &RaiseAt, &n->raise);
        // Reached only if the inner Run returns. Here the outer guard takes the error and abandons
        // the inner call, so the flag stays false.
        n->inner_returned = true;
      },
      &nested);
  ASSERT_TRUE(status);
  EXPECT_EQ(static_cast<uint32_t>(*status), 0xC0000185u);
  EXPECT_FALSE(nested.inner_returned);

  // After the abandoned inner guard, a new guard still works.
  Raise again = {inner + 1, 5};
  EXPECT_EQ(InPageErrorGuard::Run(nested.inner_ranges, &RaiseAt, &again), 5);
}

}  // namespace
}  // namespace seven_zip
