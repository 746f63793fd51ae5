/*
 * Tests how the time parameter is read and how bad text is reported. Most checks feed text
 * straight to TimeDeltaFromParamText and then look at the captured dumps, histogram samples and
 * log. The crash keys are checked in a child process, through its exit code and error output.
 */
#include "base/metrics/field_trial_params.h"

#include <string>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/metrics_hashes.h"
#include "base/test/crash_key_text.h"
#include "base/test/scoped_dump_capture.h"
#include "base/test/scoped_feature_state.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

BASE_FEATURE(kTimeParamFeature,
             "TestTimeParamFeature",
             FEATURE_ENABLED_BY_DEFAULT);
// The default differs from the values parsed in the table below, so a fallback cannot be mistaken
// for a successful parse.
const TimeDeltaFeatureParam kTimeParam{&kTimeParamFeature, "delay",
                                       Milliseconds(1500)};

TEST(FieldTrialParamsTest, AnAbsentValueGivesTheDefault) {
  EXPECT_EQ(GetTimeDeltaFeatureParam(kTimeParam), Milliseconds(1500));
  EXPECT_EQ(kTimeParam.Get(), Milliseconds(1500));
}

TEST(FieldTrialParamsTest, TextsParseOrFallBackWithAReport) {
  // `reported` is separate from `expected` because empty text also gives the default, but
  // silently.
  struct Case {
    const char* text;
    TimeDelta expected;
    bool reported;
  } cases[] = {
      {"5s", Seconds(5), false},
      {"2m", Minutes(2), false},
      {"", Milliseconds(1500), false},
      {"five seconds", Milliseconds(1500), true},
      {"5", Milliseconds(1500), true},
  };
  // The captures are created anew for each case, so the counts start from zero and one case cannot
  // affect the next.
  for (const Case& c : cases) {
    test::ScopedDumpCapture dumps;
    test::ScopedHistogramCapture histograms;
    test::ScopedLogCapture log;
    EXPECT_EQ(internal::TimeDeltaFromParamText(kTimeParam, c.text), c.expected)
        << c.text;
    EXPECT_EQ(dumps.dump_count(), c.reported ? 1 : 0) << c.text;
    EXPECT_EQ(
        histograms.GetTotalCount("Variations.FieldTriamParamsLogInvalidValue"),
        c.reported ? 1 : 0)
        << c.text;
    const std::string line =
        std::string(
            "Failed to parse field trial param delay with string "
            "value ") +
        c.text +
        " under feature TestTimeParamFeature into a base::TimeDelta. "
        "Falling back to default value of 1.5 s";
    // Checks both ways: the line must appear for a reported case and be missing for the others.
    EXPECT_EQ(log.Contains(line), c.reported) << c.text;
  }
}

// In a fresh process, so the keys are made after the store is installed.
TEST(FieldTrialParamsTest, TheReportCarriesItsCrashKeys) {
  // The dump callback copies the keys while LogInvalidValue still holds them; `seen` is static so
  // that a lambda without captures can reach it. After the call the keys must be cleared, which
  // exit code 3 confirms and 4 denies. The expected text is a regular expression, hence the
  // escaped dot.
  EXPECT_EXIT(
      {
        debug::InitCrashKeyImplementation();
        static std::string seen;
        debug::SetDumpWithoutCrashingFunction(
            [] { seen = test::CrashKeysText("FieldTrialParams-"); });
        LogInvalidValue(kTimeParamFeature, "a base::TimeDelta", "delay",
                        "five seconds", "1.5 s");
        fprintf(stderr, "%s\n", seen.c_str());
        fflush(stderr);
        _exit(test::AllCrashKeysCleared() ? 3 : 4);
      },
      testing::ExitedWithCode(3),
      "FieldTrialParams-feature_name=TestTimeParamFeature;"
      "FieldTrialParams-param_name=delay;FieldTrialParams-value=five "
      "seconds;FieldTrialParams-default=1\\.5 s;");
}

}  // namespace
}  // namespace base
