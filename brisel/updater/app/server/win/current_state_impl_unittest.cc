// The state snapshot of a legacy application: the mapping of stored state
// reports and results to state values, the fields it carries, and the
// remaining-time estimates over samples taken at set times; the snapshot
// and version objects in process, late-bound too.
#include "brisel/updater/app/server/win/current_state_impl.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "base/time/time.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using test::TakeBstr;
using State = UpdateState::State;
using Result = UpdateService::Result;

// The window and minimum range that the header gives for ComputeCurrentState; the expected
// estimates below depend on both.
ProgressSampler MakeSampler() {
  return ProgressSampler(base::Seconds(5), base::Seconds(1));
}

// Sets just the id and the state. Other fields keep the defaults of UpdateState until a test
// assigns them.
UpdateState StateReport(State state) {
  UpdateState report;
  report.app_id = "{app}";
  report.state = state;
  return report;
}

// Each call makes new samplers, which see one sample at most, so the remaining times stay at -1.
// Tests of the estimates keep their own samplers and call ComputeCurrentState directly.
CurrentStateValues Compute(const std::optional<UpdateState>& report,
                           const std::optional<Result>& result,
                           AppOperation operation = AppOperation::kCheck,
                           bool download_requested = false) {
  ProgressSampler download = MakeSampler();
  ProgressSampler install = MakeSampler();
  return ComputeCurrentState(report, result, operation, download_requested,
                             download, install, base::Time::Now());
}

TEST(CurrentStateTest, DefaultsBeforeAnyOperation) {
  // With neither a report nor a result no branch of ComputeCurrentState assigns a field, so this
  // pins the initializers of CurrentStateValues.
  const CurrentStateValues values = Compute(std::nullopt, std::nullopt);
  EXPECT_EQ(values.state_value, 1);
  EXPECT_EQ(values.available_version, L"");
  EXPECT_EQ(values.bytes_downloaded, 0u);
  EXPECT_EQ(values.total_bytes_to_download, 0u);
  EXPECT_EQ(values.download_time_remaining_ms, -1);
  // 2 to the power of 64, less 1: the default ~0ULL written out.
  EXPECT_EQ(values.next_retry_time, 18446744073709551615ULL);
  EXPECT_EQ(values.install_progress, -1);
  EXPECT_EQ(values.install_time_remaining_ms, -1);
  EXPECT_EQ(values.is_canceled, VARIANT_FALSE);
  EXPECT_EQ(values.error_code, 0);
  EXPECT_EQ(values.completion_message, L"");
  EXPECT_EQ(values.post_install_launch_command_line, L"");
  EXPECT_EQ(values.post_install_url, L"");
  EXPECT_EQ(values.post_install_action, 0);
}

TEST(CurrentStateTest, StateValues) {
  struct Case {
    // An empty state means that no report is passed at all, which is not the same as a report of
    // kUnknown.
    std::optional<State> state;
    std::optional<Result> result;
    AppOperation operation;
    bool download_requested;
    LONG expected;
    // Compared with both error_code and installer_result_code, since the second is a copy of the
    // first.
    LONG expected_error;
  };
  // The rows reach every case label of StateValue, and for kUpdateAvailable, kUpdated and
  // kNoUpdate both sides of the test for a result. kNotStarted and kInstalling come with a success
  // to show that a result does not move them. The cast value 11 shows that a state without a case
  // of its own reads as 1.
  const Case cases[] = {
      // No report: an error result reads as 17 with error -1, a success
      // as 16.
      {std::nullopt, Result::kServiceStopped, AppOperation::kCheck, false, 17,
       -1},
      {std::nullopt, Result::kSuccess, AppOperation::kUpdateOrInstall, false,
       16, 0},
      {State::kUnknown, std::nullopt, AppOperation::kCheck, false, 1, 0},
      {State::kNotStarted, Result::kSuccess, AppOperation::kCheck, false, 1, 0},
      {static_cast<State>(11), std::nullopt, AppOperation::kCheck, false, 1, 0},
      {State::kCheckingForUpdates, std::nullopt, AppOperation::kCheck, false, 3,
       0},
      // A check's update is available only once the check has ended.
      {State::kUpdateAvailable, std::nullopt, AppOperation::kCheck, false, 3,
       0},
      {State::kUpdateAvailable, Result::kSuccess, AppOperation::kCheck, false,
       4, 0},
      {State::kUpdateAvailable, std::nullopt, AppOperation::kUpdateOrInstall,
       false, 4, 0},
      {State::kUpdateAvailable, std::nullopt, AppOperation::kNone, false, 4, 0},
      {State::kUpdateAvailable, std::nullopt, AppOperation::kCheck, true, 11,
       0},
      {State::kDownloading, std::nullopt, AppOperation::kUpdateOrInstall, false,
       7, 0},
      {State::kDecompressing, std::nullopt, AppOperation::kUpdateOrInstall,
       false, 9, 0},
      {State::kPatching, std::nullopt, AppOperation::kUpdateOrInstall, false,
       10, 0},
      {State::kInstalling, Result::kSuccess, AppOperation::kUpdateOrInstall,
       false, 13, 0},
      {State::kUpdated, std::nullopt, AppOperation::kUpdateOrInstall, false, 13,
       0},
      // A result still stored from an earlier check counts too.
      {State::kUpdated, Result::kSuccess, AppOperation::kUpdateOrInstall, false,
       14, 0},
      {State::kNoUpdate, std::nullopt, AppOperation::kCheck, false, 3, 0},
      {State::kNoUpdate, Result::kSuccess, AppOperation::kCheck, false, 16, 0},
      {State::kUpdateError, std::nullopt, AppOperation::kCheck, false, 17, 0},
  };
  for (const Case& c : cases) {
    // The expectations below are the same lines for all rows, so the trace tells which row failed.
    // A -1 here marks an absent state or result.
    SCOPED_TRACE(testing::Message()
                 << "state " << (c.state ? static_cast<int>(*c.state) : -1)
                 << " result " << (c.result ? static_cast<int>(*c.result) : -1)
                 << " operation " << static_cast<int>(c.operation)
                 << " download " << c.download_requested);
    // Left empty for a row without a state, which leads to the branch that looks at the result
    // alone.
    std::optional<UpdateState> report;
    if (c.state) {
      report = StateReport(*c.state);
    }
    const CurrentStateValues values =
        Compute(report, c.result, c.operation, c.download_requested);
    EXPECT_EQ(values.state_value, c.expected);
    EXPECT_EQ(values.error_code, c.expected_error);
    EXPECT_EQ(values.installer_result_code, c.expected_error);
  }
}

TEST(CurrentStateTest, FieldsOfAReport) {
  // The scalar fields get values that differ from one another, so a mix-up between two of them
  // would show.
  UpdateState report = StateReport(State::kUpdateError);
  report.next_version = "2.0.1";
  report.downloaded_bytes = 0x100000005LL;  // Wraps to 5.
  report.total_bytes = -1;                  // Not reported.
  report.install_progress = 40;
  // No field of the snapshot carries the category, so nothing below checks it.
  report.error_category = UpdateService::ErrorCategory::kInstaller;
  report.error_code = 1603;
  report.extra_code1 = 7;
  // The two escaped bytes are the UTF-8 form of U+00E4. The wide text must hold that single
  // character, which a byte by byte copy would not give.
  report.installer_text = "Fehler \xC3\xA4";
  report.installer_cmd_line = "\"C:\\app.exe\" --run";
  // The report decides here: the error stays 1603 although the result is a failure too. The -1 for
  // a failed result applies only when there is no report.
  const CurrentStateValues values = Compute(report, Result::kInstallFailed);
  EXPECT_EQ(values.state_value, 17);
  EXPECT_EQ(values.available_version, L"2.0.1");
  EXPECT_EQ(values.bytes_downloaded, 5u);
  // -1 has all bits set, and its low 32 bits read as 2 to the power of 32, less 1.
  EXPECT_EQ(values.total_bytes_to_download, 4294967295u);
  EXPECT_EQ(values.install_progress, 40);
  EXPECT_EQ(values.error_code, 1603);
  EXPECT_EQ(values.extra_code1, 7);
  // The installer fields repeat error_code and extra_code1.
  EXPECT_EQ(values.installer_result_code, 1603);
  EXPECT_EQ(values.installer_result_extra_code1, 7);
  EXPECT_EQ(values.completion_message, L"Fehler \u00e4");
  EXPECT_EQ(values.post_install_launch_command_line, L"\"C:\\app.exe\" --run");
  // Never reported by this updater.
  EXPECT_EQ(values.post_install_url, L"");
  EXPECT_EQ(values.post_install_action, 0);
  EXPECT_EQ(values.next_retry_time, ~0ULL);
}

// Samples fed through successive snapshots at set times.
TEST(CurrentStateTest, RemainingTimeEstimates) {
  // One snapshot for each row: the time since the start, the progress reported then, and the two
  // estimates expected from this and the earlier rows.
  struct Sample {
    int64_t at_ms;
    int64_t downloaded;
    int64_t total;
    int8_t install_progress;
    LONG download_remaining;
    LONG install_remaining;
  };
  // The install column follows the same formula. At 1500 the rate is 7/1500, and (93 + 7/1500 - 1)
  // / (7/1500) gives 19715. At 2000 it is 13/2000 with 87 left, giving 13231; at 2500 it is
  // 14/2500 with 86 left, giving 15179. The download at 2500 has reached its total, so 0 is left.
  // In the last row only the download starts over, as the install progress has not gone back: it
  // stands at 100, so its answer is 0 and not -1.
  const Sample samples[] = {
      // One sample: no estimate.
      {0, 1000, 11000, 0, -1, -1},
      // The span must exceed the minimum range of one second.
      {1000, 2000, 11000, 4, -1, -1},
      // 2000 bytes in 1500 ms, 8000 left: (8000 + 4/3 - 1) / (4/3) ms;
      // 7 percent in 1500 ms, 93 left.
      {1500, 3000, 11000, 7, 6000, 19715},
      // The same count again is a sample too: the rate falls to 1 per ms.
      {2000, 3000, 11000, 13, 8000, 13231},
      {2500, 11000, 11000, 14, 0, 15179},
      // A count going back clears the samples.
      {3000, 100, 11000, 100, -1, 0},
  };
  // Made outside the loop because each row builds on the samples before it. New samplers for each
  // row would answer -1 throughout.
  ProgressSampler download = MakeSampler();
  ProgressSampler install = MakeSampler();
  // Read once, with the rows set as offsets from it, so the estimates do not depend on how fast
  // the test runs.
  const base::Time start = base::Time::Now();
  for (const Sample& sample : samples) {
    SCOPED_TRACE(testing::Message() << "at " << sample.at_ms);
    UpdateState report = StateReport(State::kDownloading);
    report.downloaded_bytes = sample.downloaded;
    report.total_bytes = sample.total;
    report.install_progress = sample.install_progress;
    const CurrentStateValues values = ComputeCurrentState(
        report, std::nullopt, AppOperation::kUpdateOrInstall, false, download,
        install, start + base::Milliseconds(sample.at_ms));
    EXPECT_EQ(values.download_time_remaining_ms, sample.download_remaining);
    EXPECT_EQ(values.install_time_remaining_ms, sample.install_remaining);
  }
}

TEST(CurrentStateTest, UnknownTotalGivesNoEstimate) {
  ProgressSampler download = MakeSampler();
  ProgressSampler install = MakeSampler();
  const base::Time start = base::Time::Now();
  // The samples at 2 and 3 seconds span more than the minimum range, so the -1 there comes from
  // the total of 0 and not from a lack of samples.
  for (int i = 0; i < 4; ++i) {
    UpdateState report = StateReport(State::kDownloading);
    report.downloaded_bytes = 1000 * (i + 1);
    report.total_bytes = 0;
    const CurrentStateValues values = ComputeCurrentState(
        report, std::nullopt, AppOperation::kUpdateOrInstall, false, download,
        install, start + base::Seconds(i));
    EXPECT_EQ(values.download_time_remaining_ms, -1);
  }
}

TEST(CurrentStateImplTest, GettersAnswerTheSnapshot) {
  // The fields not set here keep their defaults, which the checks of the retry time and the
  // canceled flag rely on.
  CurrentStateValues values;
  values.state_value = 13;
  values.available_version = L"3.1";
  // The largest ULONG, which would show a getter that passes the count through a signed or
  // narrower type.
  values.bytes_downloaded = 4294967295u;
  values.install_progress = 55;
  values.error_code = -5;
  values.completion_message = L"done";
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(MakeDualObject<CurrentStateImpl>(&dispatch, values), S_OK);
  ComPtr<ICurrentState> state;
  // Asserted rather than expected, as the calls below go through this pointer.
  ASSERT_EQ(dispatch.As(&state), S_OK);

  LONG number = 0;
  EXPECT_EQ(state->get_stateValue(&number), S_OK);
  EXPECT_EQ(number, 13);
  EXPECT_EQ(state->get_installProgress(&number), S_OK);
  EXPECT_EQ(number, 55);
  EXPECT_EQ(state->get_errorCode(&number), S_OK);
  EXPECT_EQ(number, -5);
  ULONG bytes = 0;
  EXPECT_EQ(state->get_bytesDownloaded(&bytes), S_OK);
  EXPECT_EQ(bytes, 4294967295u);
  ULONGLONG retry = 0;
  EXPECT_EQ(state->get_nextRetryTime(&retry), S_OK);
  EXPECT_EQ(retry, ~0ULL);
  BSTR text = nullptr;
  EXPECT_EQ(state->get_availableVersion(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"3.1");
  EXPECT_EQ(state->get_completionMessage(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"done");
  // Starts as the opposite of the expected answer, so the check fails if the getter writes
  // nothing.
  VARIANT_BOOL canceled = VARIANT_TRUE;
  EXPECT_EQ(state->get_isCanceled(&canceled), S_OK);
  EXPECT_EQ(canceled, VARIANT_FALSE);

  // Null outputs.
  EXPECT_EQ(state->get_stateValue(nullptr), E_INVALIDARG);
  // Together these calls cover WriteValue for LONG, ULONG, ULONGLONG and VARIANT_BOOL, and
  // WriteText twice.
  EXPECT_EQ(state->get_availableVersion(nullptr), E_INVALIDARG);
  EXPECT_EQ(state->get_bytesDownloaded(nullptr), E_INVALIDARG);
  EXPECT_EQ(state->get_nextRetryTime(nullptr), E_INVALIDARG);
  EXPECT_EQ(state->get_isCanceled(nullptr), E_INVALIDARG);
  EXPECT_EQ(state->get_postInstallUrl(nullptr), E_INVALIDARG);

  // Late bound, as a script reads it.
  VARIANT result;
  ::VariantInit(&result);
  ASSERT_EQ(test::GetPropertyByName(dispatch.Get(), L"stateValue", &result),
            S_OK);
  // The type is checked before the value, because V_I4 reads a union member that is valid only for
  // VT_I4.
  EXPECT_EQ(V_VT(&result), VT_I4);
  EXPECT_EQ(V_I4(&result), 13);
  ::VariantClear(&result);
}

TEST(AppVersionWebImplTest, VersionAndUnimplementedMembers) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(MakeDualObject<AppVersionWebImpl>(&dispatch, std::wstring(L"1.2")),
            S_OK);
  ComPtr<IAppVersionWeb> version;
  ASSERT_EQ(dispatch.As(&version), S_OK);
  BSTR text = nullptr;
  EXPECT_EQ(version->get_version(&text), S_OK);
  EXPECT_EQ(TakeBstr(text), L"1.2");
  // A null output is refused just as in the snapshot's text getters, since both go through
  // WriteText.
  EXPECT_EQ(version->get_version(nullptr), E_INVALIDARG);
  LONG count = 0;
  // Only the HRESULT is checked, as the method leaves the count alone.
  EXPECT_EQ(version->get_packageCount(&count), E_NOTIMPL);
  ComPtr<IDispatch> package;
  EXPECT_EQ(version->get_packageWeb(0, &package), E_NOTIMPL);
  // The variant of the process's scope (user here) maps onto the object.
  ComPtr<IUnknown> scoped;
  // Asks by the user variant's own IID, where the query above used that of the plain interface;
  // the same object must answer both.
  EXPECT_EQ(dispatch->QueryInterface(IID_IAppVersionWebUser, &scoped), S_OK);
}

}  // namespace
}  // namespace updater
