/*
 * Checks how PolicyStatus sorts answers into effective, conflicting and recorded values, how those
 * values are rendered, and how UpdatesSuppressedTimes judges validity and containment. Each status
 * test feeds its answers in a chosen order, since the order of the AddPolicyIfNeeded calls decides
 * the outcome. JSON is compared as whole strings, so key order counts as well.
 */
#include "brisel/updater/policy/policy_status.h"

#include <string>
#include <vector>

#include "base/json/json_writer.h"
#include "brisel/updater/policy/updates_suppressed_times.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(PolicyStatusTest, EmptyStatus) {
  PolicyStatus<int> status;
  EXPECT_FALSE(status.effective_policy());
  EXPECT_FALSE(status.conflict_policy());
  EXPECT_TRUE(status.all_policies().empty());
}

TEST(PolicyStatusTest, FirstActiveAnswerWinsAndFirstDifferenceConflicts) {
  PolicyStatus<int> status;
  // A is inactive and nothing is in force yet, so its 5 is only recorded. B then becomes effective
  // with 7, and C's 5 conflicts because it differs from that 7.
  status.AddPolicyIfNeeded(false, "A", 5);
  status.AddPolicyIfNeeded(true, "B", 7);
  status.AddPolicyIfNeeded(true, "C", 5);
  ASSERT_TRUE(status.effective_policy());
  EXPECT_EQ(status.effective_policy()->source, "B");
  EXPECT_EQ(status.effective_policy()->policy, 7);
  ASSERT_TRUE(status.conflict_policy());
  EXPECT_EQ(status.conflict_policy()->source, "C");
  EXPECT_EQ(status.conflict_policy()->policy, 5);
  status.AddPolicyIfNeeded(true, "D", 9);
  EXPECT_EQ(status.conflict_policy()->source, "C");
  ASSERT_EQ(status.all_policies().size(), 4u);
  EXPECT_EQ(status.all_policies()[0].source, "A");
  EXPECT_EQ(status.all_policies()[3].policy, 9);
}

TEST(PolicyStatusTest, EqualValuesDoNotConflict) {
  PolicyStatus<std::string> same;
  same.AddPolicyIfNeeded(true, "A", "x");
  same.AddPolicyIfNeeded(true, "B", "x");
  EXPECT_FALSE(same.conflict_policy());

  // Values are compared with operator==, so a difference in letter case alone is a conflict.
  PolicyStatus<std::string> cased;
  cased.AddPolicyIfNeeded(true, "A", "cacheable");
  cased.AddPolicyIfNeeded(true, "B", "Cacheable");
  ASSERT_TRUE(cased.conflict_policy());
  EXPECT_EQ(cased.conflict_policy()->source, "B");

  PolicyStatus<std::vector<std::string>> lists;
  lists.AddPolicyIfNeeded(true, "A", {"a", "b"});
  lists.AddPolicyIfNeeded(true, "B", {"a", "b"});
  EXPECT_FALSE(lists.conflict_policy());
  // Vector equality is positional: the same two elements in another order disagree.
  lists.AddPolicyIfNeeded(true, "C", {"b", "a"});
  EXPECT_TRUE(lists.conflict_policy());
}

TEST(PolicyStatusTest, InactiveAnswerBeforeAnyEffectiveValueNeverConflicts) {
  PolicyStatus<bool> status;
  // An answer is compared on arrival only, so A's true is not held against B's later false.
  status.AddPolicyIfNeeded(false, "A", true);
  status.AddPolicyIfNeeded(true, "B", false);
  EXPECT_EQ(status.effective_policy()->source, "B");
  EXPECT_FALSE(status.conflict_policy());
}

TEST(PolicyStatusTest, DictionaryAndTextForms) {
  PolicyStatus<base::TimeDelta> period;
  period.AddPolicyIfNeeded(true, "Default", base::Minutes(270));
  std::string json;
  json = base::WriteJson(PolicyStatusToDict(period)).value_or("");
  EXPECT_EQ(json,
            R"({"prevailingSource":"Default",)"
            R"("valuesBySource":{"Default":"16200000000"}})");
  EXPECT_EQ(PolicyValueToText(base::Minutes(270)), "16200 s");
  // 20000 minutes is 1200000 seconds, seven digits, and the stream's default precision of six
  // turns that into scientific notation.
  EXPECT_EQ(PolicyValueToText(base::Minutes(20000)), "1.2e+06 s");
  EXPECT_EQ(PolicyValueToText(true), "true");
  EXPECT_EQ(PolicyValueToText(-3), "-3");

  PolicyStatus<UpdatesSuppressedTimes> window;
  window.AddPolicyIfNeeded(true, "Group Policy", {1, 30, 60});
  window.AddPolicyIfNeeded(false, "Device Management", {2, 0, 10});
  // Dictionaries keep their keys sorted, so Device Management precedes Group Policy although it
  // was added second.
  json = base::WriteJson(PolicyStatusToDict(window)).value_or("");
  EXPECT_EQ(json,
            R"({"prevailingSource":"Group Policy","valuesBySource":{)"
            R"("Device Management":{"Duration":10,"StartHour":2,)"
            R"("StartMinute":0},"Group Policy":{"Duration":60,)"
            R"("StartHour":1,"StartMinute":30}}})");
  EXPECT_EQ(PolicyValueToText(UpdatesSuppressedTimes{1, 30, 60}), "1, 30, 60");
}

TEST(UpdatesSuppressedTimesTest, Validity) {
  EXPECT_FALSE(UpdatesSuppressedTimes().IsValid());
  EXPECT_FALSE((UpdatesSuppressedTimes{-1, 0, 10}.IsValid()));
  EXPECT_FALSE((UpdatesSuppressedTimes{1, -1, 10}.IsValid()));
  EXPECT_FALSE((UpdatesSuppressedTimes{1, 0, -1}.IsValid()));
  // Out of range values are kept as they are.
  EXPECT_TRUE((UpdatesSuppressedTimes{30, 0, 2000}.IsValid()));
}

TEST(UpdatesSuppressedTimesTest, Contains) {
  struct Case {
    UpdatesSuppressedTimes window;
    int hour;
    int minute;
    bool contained;
  } cases[] = {
      {{22, 0, 120}, 22, 0, true},   {{22, 0, 120}, 23, 59, true},
      {{22, 0, 120}, 0, 0, false},   {{22, 0, 120}, 21, 59, false},
      {{23, 0, 120}, 0, 30, true},   {{23, 0, 120}, 1, 0, false},
      {{5, 0, 1440}, 4, 59, true},   {{5, 0, 0}, 5, 0, false},
      {{5, 0, -5}, 5, 0, false},     {{0, 0, 60}, 0, 59, true},
      // Values far out of range wrap as 32-bit numbers (0x80000000 * 60).
      {{INT32_MIN, 0, 10}, 0, 0, true},
  };
  // For the 23:00 window, 0:30 counts as -1350 minutes, and adding 1440 gives 90, below 120; 1:00
  // gives exactly 120, so the end is exclusive. For the 5:00 window, 4:59 gives 1439, below 1440,
  // so a full-day window has no gap.
  for (const Case& c : cases) {
    EXPECT_EQ(c.window.Contains(c.hour, c.minute), c.contained)
        << c.window.ToString() << " at " << c.hour << ":" << c.minute;
  }
}

}  // namespace
}  // namespace updater
