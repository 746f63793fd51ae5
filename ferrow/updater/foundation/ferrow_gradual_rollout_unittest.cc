/*
 * Runs the track lookup against a real preference service on a temporary file, supplied by the
 * FlagPrefsTest fixture. The first test reads untouched defaults and probes ids at the edge of the
 * accepted form. The second stores flag values directly and checks both the returned track and the
 * warning.
 */
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"

#include <optional>
#include <string>

#include "base/test/scoped_log_capture.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/foundation/test/flag_prefs.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

constexpr char kApp1[] = "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}";

using GradualRolloutTest = test::FlagPrefsTest;

TEST_F(GradualRolloutTest, FourApplicationsHaveTracksAndNoOtherDoes) {
  // Before any pull every rollout application is on "stable".
  for (const char* app : {kApp1, "{8f14c175-58ba-4ec1-a678-c50ebec2f6ee}",
                          "{14d1d7f6-c0c8-4c12-bbbc-02a3261150a4}",
                          "{c797701e-036c-423a-87f0-6a19451a0848}",
                          "{DFEF2477-4F0E-454B-BC0D-03CE61074E4C}"}) {
    EXPECT_EQ(GetGradualRolloutTrack(prefs_->get(), app), "stable") << app;
  }
  // In turn: a well-formed id absent from the table, a known id without braces (36 characters), an
  // empty id, and a known id with one character too many (39).
  for (const char* app : {"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}",
                          "dfef2477-4f0e-454b-bc0d-03ce61074e4c", "",
                          "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}x"}) {
    EXPECT_EQ(GetGradualRolloutTrack(prefs_->get(), app), std::nullopt) << app;
  }
}

TEST_F(GradualRolloutTest, FlagValuesBecomeTracksOrStable) {
  struct Case {
    const char* stored;
    const char* track;
    bool warned;
  } kCases[] = {
      {"canary", "canary", false}, {"stable", "stable", false},
      {"Canary", "stable", true},  {"", "stable", true},
      {"beta", "stable", true},
  };
  for (const Case& c : kCases) {
    prefs_->get()->SetString(FeatureFlagValuePref(kRolloutTrackFlag1),
                             c.stored);
    // A new capture for each case keeps a warning of an earlier case out of `log.lines`.
    base::test::ScopedLogCapture log;
    EXPECT_EQ(GetGradualRolloutTrack(prefs_->get(),
                                     "{DFEF2477-4F0E-454B-BC0D-03CE61074E4C}"),
              c.track)
        << c.stored;
    // The call passes the id in upper case, but the message carries the lowered one, hence kApp1.
    const std::string warning =
        std::string("Unexpected gradual rollout track \"") + c.stored +
        "\" for " + kApp1 + ", using stable";
    bool found = false;
    for (const auto& [severity, text] : log.lines) {
      found |= severity == logging::LOGGING_WARNING && text == warning;
    }
    // Checked both ways: a value accepted as a track must not log this warning.
    EXPECT_EQ(found, c.warned) << c.stored;
  }
  // The other applications keep their own flags.
  EXPECT_EQ(GetGradualRolloutTrack(prefs_->get(),
                                   "{c797701e-036c-423a-87f0-6a19451a0848}"),
            "stable");
}

}  // namespace
}  // namespace ferrow
