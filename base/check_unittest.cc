#include "base/check.h"

#include <stdint.h>

#include <string>

#include "base/check_op.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

TEST(CheckDeathTest, BareCheckCrashesWithoutMessage) {
  int value = 1;
  EXPECT_DEATH(CHECK(value == 2) << "never formatted", "");
}

TEST(CheckDeathTest, PassingChecksDoNotCrash) {
  int value = 1;
  CHECK(value == 1);
  CHECK(value == 1, base::NotFatalUntil::M138) << "text";
  CHECK_EQ(value, 1);
  CHECK_LT(value, 2u);
  CHECK_GE(static_cast<uint64_t>(value), 1);
  DCHECK(value == 1);
  DCHECK_NE(value, 0);
  PCHECK(value == 1);
}

TEST(CheckDeathTest, MilestoneBeforeThisReleaseWritesConditionAndCrashes) {
  int value = 1;
  EXPECT_DEATH(CHECK(value == 2, base::NotFatalUntil::M138) << "extra text",
               "Check failed: value == 2\\. extra text");
}

TEST(CheckDeathTest, ComparisonCheckWritesBothValues) {
  uint64_t three = 3;
  uint64_t four = 4;
  EXPECT_DEATH(CHECK_EQ(three, four),
               "Check failed: three == four \\(3 vs\\. 4\\)\\. ");
}

TEST(CheckDeathTest, NotReachedCrashes) {
  EXPECT_DEATH(NOTREACHED(), "");
  EXPECT_DEATH(NOTREACHED(base::NotFatalUntil::M138),
               "Check failed: false\\. ");
}

TEST(CheckDeathTest, FatalLogCrashes) {
  EXPECT_DEATH(LOG(FATAL) << "fatal text", "FATAL:.*\\] fatal text");
}

}  // namespace
}  // namespace logging
