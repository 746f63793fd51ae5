/*
 * Tests the per-location throttle of `DumpWithoutCrashing`, its outcome samples and the crash keys
 * present during a dump. A `ScopedDumpCapture` counts dumps and outcomes, so a test can tell a
 * call that was let through from one that really ran a dump function. The key test needs a process
 * of its own, because the keys are created once per process.
 */
#include "base/debug/dump_without_crashing.h"

#include <string>

#include "base/debug/crash_logging.h"
#include "base/location.h"
#include "base/test/scoped_dump_capture.h"
#include "gtest/gtest.h"

namespace base::debug {
namespace {

// Each test starts with every location free to dump and counts only its own
// dumps and outcomes.
class DumpWithoutCrashingTest : public testing::Test {
 protected:
  base::test::ScopedDumpCapture dumps_;
};

TEST_F(DumpWithoutCrashingTest, SameLocationIsThrottledWithinTheInterval) {
  bool results[3];
  // The loop passes through one `FROM_HERE`, so all three calls share a throttle. Written out as
  // three calls, they would be three locations.
  for (bool& result : results)
    result = DumpWithoutCrashing(FROM_HERE, Days(30));
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(dumps_.dump_count(), 1);
  EXPECT_EQ(dumps_.uploaded_count(), 1);
  EXPECT_EQ(dumps_.throttled_count(), 2);
}

TEST_F(DumpWithoutCrashingTest, OtherLocationsAndElapsedIntervalsDump) {
  // This line and the next look alike but are separate locations, so the second isn't throttled.
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  // One location twice, but with a zero interval: the elapsed time is never less than zero, so
  // both calls dump. With the two above that makes 4.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, TimeDelta()));
  EXPECT_EQ(dumps_.dump_count(), 4);
  EXPECT_EQ(dumps_.throttled_count(), 0);
}

TEST_F(DumpWithoutCrashingTest, WithoutDumpFunctionStillReportsADump) {
  // The outcome is recorded even when no function is there to write a dump.
  SetDumpWithoutCrashingFunction(nullptr);
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  EXPECT_EQ(dumps_.uploaded_count(), 1);
  EXPECT_EQ(dumps_.dump_count(), 0);
}

// Holds the one `FROM_HERE` that both rounds of the next test share; the second round passes only
// if the throttle was cleared in between.
bool DumpAtOneLocation() {
  return DumpWithoutCrashing(FROM_HERE, Days(30));
}

TEST(DumpCaptureTest, EachCaptureStartsWithEveryLocationFreeToDump) {
  for (int round = 0; round < 2; ++round) {
    base::test::ScopedDumpCapture dumps;
    EXPECT_TRUE(DumpAtOneLocation()) << round;
    EXPECT_FALSE(DumpAtOneLocation()) << round;
    EXPECT_EQ(dumps.dump_count(), 1) << round;
    EXPECT_EQ(dumps.throttled_count(), 1) << round;
  }
}

// In a fresh process, where the keys are made after the store is installed.
TEST_F(DumpWithoutCrashingTest, KeysNameTheLocationDuringTheDump) {
  // The keys are function statics, made by the first dump let through. Made without a store, they
  // would stay null for the rest of the process.
  EXPECT_EXIT(
      {
        InitCrashKeyImplementation();
        static std::string seen;
        SetDumpWithoutCrashingFunction([] {
          // The walk starts at the newest annotation. The file key is set first and the line key
          // second, so the line comes first in the expected text.
          for (auto* a = CrashAnnotationList::Get()->head(); a;
               a = a->link_node()) {
            seen +=
                std::string(a->name()) + "=" +
                std::string(static_cast<const char*>(a->value()), a->size()) +
                ";";
          }
        });
        DumpWithoutCrashing(Location("Function", "../../base/debug/x.cc", 77),
                            Days(1));
        fprintf(stderr, "%s\n", seen.c_str());
        fflush(stderr);
        bool cleared = true;
        for (auto* a = CrashAnnotationList::Get()->head(); a;
             a = a->link_node()) {
          // Cleared keys stay in the list, so their size is checked, not their absence.
          cleared = cleared && a->size() == 0;
        }
        _exit(cleared ? 3 : 4);
      },
      testing::ExitedWithCode(3),
      "DumpWithoutCrashing-line=77;DumpWithoutCrashing-file=base/debug/"
      "x\\.cc;");
}

}  // namespace
}  // namespace base::debug
