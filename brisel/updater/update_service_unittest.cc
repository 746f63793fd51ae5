/*
 * Pins down what the service's records and helpers promise to their users: the values of a fresh
 * record, the numbers behind the enumerators, the text of the name writers, the rounding and
 * limits of the percentage, and copies that keep unset fields unset. The tests share no state and
 * need no service, as they work on plain values.
 */
#include "brisel/updater/update_service.h"

#include <stdint.h>

#include <sstream>
#include <string>

#include "brisel/updater/registration_data.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The byte counts and the install progress start at -1, not 0, so that "not reported" stays
// distinct from "nothing done yet".
TEST(UpdateRecordsTest, DefaultUpdateStateReportsNothing) {
  const UpdateState state;
  EXPECT_TRUE(state.app_id.empty());
  EXPECT_EQ(state.state, UpdateState::State::kUnknown);
  EXPECT_EQ(static_cast<int32_t>(state.state), 0);
  EXPECT_TRUE(state.next_version.empty());
  EXPECT_EQ(state.downloaded_bytes, -1);
  EXPECT_EQ(state.total_bytes, -1);
  EXPECT_EQ(state.install_progress, -1);
  EXPECT_EQ(state.error_category, UpdateService::ErrorCategory::kNone);
  EXPECT_EQ(state.error_code, 0);
  EXPECT_EQ(state.extra_code1, 0);
  EXPECT_TRUE(state.installer_text.empty());
  EXPECT_TRUE(state.installer_cmd_line.empty());
}

TEST(UpdateRecordsTest, EnumerationValuesAreStable) {
  // Peers and stored records carry the numbers.
  EXPECT_EQ(static_cast<int32_t>(UpdateState::State::kPatching), 10);
  // These values follow kUpdateError although the steps they name come before an update ends;
  // sorting the enumeration by progress would change the numbers.
  EXPECT_EQ(static_cast<int32_t>(UpdateState::State::kDecompressing), 9);
  EXPECT_EQ(static_cast<int32_t>(UpdateState::State::kUpdateError), 8);
  EXPECT_EQ(static_cast<int32_t>(UpdateService::ErrorCategory::kInstaller), 7);
  EXPECT_EQ(static_cast<int32_t>(UpdateService::ErrorCategory::kUpdateCheck),
            5);
}

TEST(UpdateRecordsTest, NameWritersGiveEnumeratorNamesOrTheUnknownForm) {
  // Generic in both parameters because each writer takes an enumeration of its own. A fresh stream
  // for each call keeps one result out of the next.
  auto name = [](auto writer, auto value) {
    logging::LogStream out;
    writer(out, value);
    return out.TakeText();
  };
  using Result = UpdateService::Result;
  using Category = UpdateService::ErrorCategory;
  using Policy = UpdateService::PolicySameVersionUpdate;
  EXPECT_EQ(name(WriteResultName, Result::kSuccess), "kSuccess");
  EXPECT_EQ(name(WriteResultName, Result::kEulaRequiredOrOemMode),
            "kEulaRequiredOrOemMode");
  EXPECT_EQ(name(WriteResultName, Result::kFetchPoliciesFailed),
            "kFetchPoliciesFailed");
  // 16 is the first value past the last name and -1 lies below the first, so both ends of the
  // range are tried.
  EXPECT_EQ(name(WriteResultName, static_cast<Result>(16)),
            "Unknown UpdateService_Result value: 16");
  EXPECT_EQ(name(WriteResultName, static_cast<Result>(-1)),
            "Unknown UpdateService_Result value: -1");
  // A named kUnknown prints its plain name; only a number without a name gets the long form.
  EXPECT_EQ(name(WriteErrorCategoryName, Category::kUnknown), "kUnknown");
  EXPECT_EQ(name(WriteErrorCategoryName, Category::kInstaller), "kInstaller");
  EXPECT_EQ(name(WriteErrorCategoryName, static_cast<Category>(8)),
            "Unknown UpdateService_ErrorCategory value: 8");
  EXPECT_EQ(name(WriteUpdateStateName, UpdateState::State::kPatching),
            "kPatching");
  EXPECT_EQ(name(WriteUpdateStateName, static_cast<UpdateState::State>(11)),
            "Unknown UpdateState_State value: 11");
  EXPECT_EQ(name(WritePolicySameVersionUpdateName, Policy::kNotAllowed),
            "kNotAllowed");
  EXPECT_EQ(name(WritePolicySameVersionUpdateName, Policy::kAllowed),
            "kAllowed");
  EXPECT_EQ(name(WritePolicySameVersionUpdateName, static_cast<Policy>(2)),
            "Unknown UpdateService_PolicySameVersionUpdate value: 2");
}

TEST(UpdateRecordsTest, ProgressPercent) {
  struct Case {
    int64_t done;
    int64_t total;
    int32_t expected;
  };
  // Covers a plain ratio, clamping at both ends, each marker of an unknown count, truncation (1 of
  // 3 is 33) and counts too large for 32 bits. Of the negative values of `done`, only -1 means
  // unknown: -5 is clamped to 0.
  const Case kCases[] = {
      {50, 200, 25}, {300, 200, 100}, {-5, 200, 0},
      {10, 0, -1},   {10, -1, -1},    {-1, 200, -1},
      {1, 3, 33},    {0, 1, 0},       {200, 200, 100},
      {-1, 0, -1},   {999, 1000, 99}, {int64_t{1} << 40, int64_t{1} << 41, 50},
  };
  for (const Case& c : kCases) {
    // The counts are printed on failure, as the line number is the same for every case.
    EXPECT_EQ(ProgressPercent(c.done, c.total), c.expected)
        << c.done << " of " << c.total;
  }
}

TEST(UpdateRecordsTest, CopiesKeepWhatIsSetAndWhatIsNot) {
  RegistrationRequest request;
  EXPECT_FALSE(request.dla);
  EXPECT_FALSE(request.install_id);
  request.app_id = "{app}";
  request.existence_checker_path = base::FilePath(L"C:\\App\\app.exe");
  // -1 and the empty string are chosen because they are easily mistaken for "not set": a copy must
  // keep them as values, apart from the fields that hold nothing.
  request.dlrc = -1;
  request.cohort_hint = "";
  const RegistrationRequest copy = request;
  EXPECT_EQ(copy.app_id, "{app}");
  EXPECT_EQ(copy.existence_checker_path.value(), L"C:\\App\\app.exe");
  EXPECT_FALSE(copy.dla);
  // Asserted rather than expected, because the next line reads the value and must not do so on an
  // empty optional.
  ASSERT_TRUE(copy.dlrc);
  EXPECT_EQ(*copy.dlrc, -1);
  ASSERT_TRUE(copy.cohort_hint);
  EXPECT_TRUE(copy.cohort_hint->empty());

  RegistrationRequest moved = std::move(request);
  // Comparing the optional with a number also fails when it is empty, so no separate check is
  // needed.
  EXPECT_EQ(moved.dlrc, -1);
  EXPECT_FALSE(moved.dla);

  AppState app;
  EXPECT_FALSE(app.ap_path);
  app.version_key = "pv";
  const AppState app_copy = app;
  EXPECT_EQ(app_copy.version_key, "pv");
  EXPECT_FALSE(app_copy.cohort);
}

TEST(UpdateRecordsTest, DefaultUpdaterState) {
  const UpdaterState state;
  EXPECT_TRUE(state.updater_version.empty());
  EXPECT_TRUE(state.installed_versions.empty());
  // A null time stands for "not yet recorded", which a reader must tell from a real time.
  EXPECT_TRUE(state.last_checked.is_null());
  EXPECT_TRUE(state.last_started.is_null());
}

}  // namespace
}  // namespace updater
