#include "base/debug/dump_without_crashing.h"

#include <string>

#include "base/debug/crash_logging.h"
#include "base/location.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base::debug {
namespace {

int StatusCount(int sample) {
  HistogramBase* histogram =
      StatisticsRecorder::FindHistogram("Stability.DumpWithoutCrashingStatus");
  return histogram ? histogram->GetCount(sample) : 0;
}

int g_dumps = 0;

class DumpWithoutCrashingTest : public testing::Test {
 protected:
  void SetUp() override {
    g_dumps = 0;
    SetDumpWithoutCrashingFunction([] { ++g_dumps; });
  }
  void TearDown() override { SetDumpWithoutCrashingFunction(nullptr); }
};

TEST_F(DumpWithoutCrashingTest, SameLocationIsThrottledWithinTheInterval) {
  const int dumped = StatusCount(1);
  const int throttled = StatusCount(0);
  bool results[3];
  for (bool& result : results)
    result = DumpWithoutCrashing(FROM_HERE, Days(30));
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(g_dumps, 1);
  EXPECT_EQ(StatusCount(1) - dumped, 1);
  EXPECT_EQ(StatusCount(0) - throttled, 2);
}

TEST_F(DumpWithoutCrashingTest, OtherLocationsAndElapsedIntervalsDump) {
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, TimeDelta()));
  EXPECT_EQ(g_dumps, 4);
}

TEST_F(DumpWithoutCrashingTest, WithoutDumpFunctionStillReportsADump) {
  SetDumpWithoutCrashingFunction(nullptr);
  const int dumped = StatusCount(1);
  EXPECT_TRUE(DumpWithoutCrashing(FROM_HERE, Days(30)));
  EXPECT_EQ(StatusCount(1) - dumped, 1);
}

// In a fresh process, where the keys are made after the store is installed.
TEST_F(DumpWithoutCrashingTest, KeysNameTheLocationDuringTheDump) {
  EXPECT_EXIT(
      {
        InitCrashKeyImplementation();
        static std::string seen;
        SetDumpWithoutCrashingFunction([] {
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
