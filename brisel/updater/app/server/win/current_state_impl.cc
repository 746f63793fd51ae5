/*
 * Turns the latest state report and result of an application into the numbers and texts a legacy
 * COM client reads. ComputeCurrentState maps the state, converts the texts and asks two progress
 * samplers for the remaining times; CurrentStateImpl copies the finished values at initialization,
 * and its getters hand out that copy. The samplers belong to the caller and carry progress from
 * one snapshot to the next, so the same pair must be passed each time for an estimate to form.
 */
#include "brisel/updater/app/server/win/current_state_impl.h"

#include <cstdint>
#include <limits>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"

namespace updater {
namespace {

using State = UpdateState::State;

// A report can arrive before its operation has ended, so has_result holds back the end states:
// kUpdated reads 13 and then 14, kNoUpdate 3 and then 16. kUpdateError reads 17 with or without a
// result.
LONG StateValue(const UpdateState& report,
                bool has_result,
                AppOperation operation,
                bool download_requested) {
  switch (report.state) {
    case State::kCheckingForUpdates:
      return 3;
    case State::kUpdateAvailable:
      // Tested before the operation, so a requested download reads 11 even while a check has no
      // result.
      if (download_requested) {
        return 11;
      }
      // A check reports an update before it has ended; it is available
      // to the client only once the check's result is in.
      if (operation == AppOperation::kCheck) {
        return has_result ? 4 : 3;
      }
      return 4;
    case State::kDownloading:
      return 7;
    case State::kInstalling:
      return 13;
    case State::kUpdated:
      return has_result ? 14 : 13;
    case State::kNoUpdate:
      return has_result ? 16 : 3;
    case State::kUpdateError:
      return 17;
    case State::kDecompressing:
      return 9;
    case State::kPatching:
      return 10;
    // These two, and a value that matches no label, reach the final return and read as 1.
    case State::kUnknown:
    case State::kNotStarted:
      break;
  }
  return 1;
}

// The whole milliseconds of an estimate, held in the property's range.
LONG RemainingMs(const std::optional<base::TimeDelta>& remaining) {
  // -1 means no estimate, which a client can tell from 0, no time left.
  if (!remaining) {
    return -1;
  }
  const int64_t ms = remaining->InMilliseconds();
  // Compared in 64 bits before the cast: LONG ends at 2147483647 ms, about 24.8 days, and a longer
  // estimate is held there instead of wrapping. A negative one becomes 0, so it cannot pass for
  // the -1 above.
  if (ms > std::numeric_limits<LONG>::max()) {
    return std::numeric_limits<LONG>::max();
  }
  return ms < 0 ? 0 : static_cast<LONG>(ms);
}

// A null output is refused here, so the getters need no check of their own.
template <typename T>
HRESULT WriteValue(T value, T* out) {
  if (!out) {
    return E_INVALIDARG;
  }
  *out = value;
  return S_OK;
}

HRESULT WriteText(const std::wstring& text, BSTR* out) {
  if (!out) {
    return E_INVALIDARG;
  }
  return WriteBstr(text, out);
}

}  // namespace

CurrentStateValues ComputeCurrentState(
    const std::optional<UpdateState>& state_update,
    const std::optional<UpdateService::Result>& result,
    AppOperation operation,
    bool download_requested,
    ProgressSampler& download_sampler,
    ProgressSampler& install_sampler,
    base::Time now) {
  // What is not assigned below keeps the struct's defaults. That holds in every snapshot for
  // next_retry_time, is_canceled, post_install_url and post_install_action.
  CurrentStateValues values;
  if (!state_update) {
    // Without a report neither sampler gets a sample, and a failed result has no code to pass on,
    // so -1 stands in for it.
    if (result) {
      if (*result == UpdateService::Result::kSuccess) {
        values.state_value = 16;
      } else {
        values.state_value = 17;
        values.error_code = -1;
      }
    }
  } else {
    const UpdateState& report = *state_update;
    values.state_value =
        StateValue(report, result.has_value(), operation, download_requested);
    values.available_version = base::ConvertUTF8ToWide(report.next_version);
    // The property has 32 bits, so only the low 32 bits of the count are kept; going through
    // unsigned types makes that well defined for negative counts too.
    values.bytes_downloaded = static_cast<ULONG>(
        static_cast<uint32_t>(static_cast<uint64_t>(report.downloaded_bytes)));
    values.total_bytes_to_download = static_cast<ULONG>(
        static_cast<uint32_t>(static_cast<uint64_t>(report.total_bytes)));
    values.install_progress = report.install_progress;

    // The sample goes in before the estimate is asked for, so the estimate already counts this
    // report.
    download_sampler.AddSampleAt(now, values.bytes_downloaded);
    values.download_time_remaining_ms = RemainingMs(
        download_sampler.EstimateRemaining(values.total_bytes_to_download));
    // Install progress is a percentage, hence the fixed total of 100.
    install_sampler.AddSampleAt(now, values.install_progress);
    values.install_time_remaining_ms =
        RemainingMs(install_sampler.EstimateRemaining(100));

    values.error_code = report.error_code;
    values.extra_code1 = report.extra_code1;
    values.completion_message = base::ConvertUTF8ToWide(report.installer_text);
    values.post_install_launch_command_line =
        base::ConvertUTF8ToWide(report.installer_cmd_line);
  }
  // Copied after both branches, so the -1 of a failure without a report shows in the installer's
  // result code as well.
  values.installer_result_code = values.error_code;
  values.installer_result_extra_code1 = values.extra_code1;
  return values;
}

HRESULT CurrentStateImpl::RuntimeClassInitialize(
    const CurrentStateValues& values) {
  VLOG(2) << "RuntimeClassInitialize";
  // A copy, so later reports do not change an object a client already holds; it has to ask for a
  // new snapshot.
  values_ = values;
  return S_OK;
}

IFACEMETHODIMP CurrentStateImpl::get_stateValue(LONG* value) {
  return WriteValue(values_.state_value, value);
}

IFACEMETHODIMP CurrentStateImpl::get_availableVersion(BSTR* value) {
  return WriteText(values_.available_version, value);
}

IFACEMETHODIMP CurrentStateImpl::get_bytesDownloaded(ULONG* value) {
  return WriteValue<ULONG>(values_.bytes_downloaded, value);
}

IFACEMETHODIMP CurrentStateImpl::get_totalBytesToDownload(ULONG* value) {
  return WriteValue<ULONG>(values_.total_bytes_to_download, value);
}

IFACEMETHODIMP CurrentStateImpl::get_downloadTimeRemainingMs(LONG* value) {
  return WriteValue(values_.download_time_remaining_ms, value);
}

IFACEMETHODIMP CurrentStateImpl::get_nextRetryTime(ULONGLONG* value) {
  return WriteValue<ULONGLONG>(values_.next_retry_time, value);
}

IFACEMETHODIMP CurrentStateImpl::get_installProgress(LONG* value) {
  return WriteValue(values_.install_progress, value);
}

IFACEMETHODIMP CurrentStateImpl::get_installTimeRemainingMs(LONG* value) {
  return WriteValue(values_.install_time_remaining_ms, value);
}

IFACEMETHODIMP CurrentStateImpl::get_isCanceled(VARIANT_BOOL* is_canceled) {
  return WriteValue<VARIANT_BOOL>(values_.is_canceled, is_canceled);
}

IFACEMETHODIMP CurrentStateImpl::get_errorCode(LONG* value) {
  return WriteValue(values_.error_code, value);
}

IFACEMETHODIMP CurrentStateImpl::get_extraCode1(LONG* value) {
  return WriteValue(values_.extra_code1, value);
}

IFACEMETHODIMP CurrentStateImpl::get_completionMessage(BSTR* value) {
  return WriteText(values_.completion_message, value);
}

IFACEMETHODIMP CurrentStateImpl::get_installerResultCode(LONG* value) {
  return WriteValue(values_.installer_result_code, value);
}

IFACEMETHODIMP CurrentStateImpl::get_installerResultExtraCode1(LONG* value) {
  return WriteValue(values_.installer_result_extra_code1, value);
}

IFACEMETHODIMP CurrentStateImpl::get_postInstallLaunchCommandLine(BSTR* value) {
  return WriteText(values_.post_install_launch_command_line, value);
}

IFACEMETHODIMP CurrentStateImpl::get_postInstallUrl(BSTR* value) {
  return WriteText(values_.post_install_url, value);
}

IFACEMETHODIMP CurrentStateImpl::get_postInstallAction(LONG* value) {
  return WriteValue(values_.post_install_action, value);
}

HRESULT AppVersionWebImpl::RuntimeClassInitialize(const std::wstring& version) {
  VLOG(2) << "RuntimeClassInitialize";
  version_ = version;
  return S_OK;
}

IFACEMETHODIMP AppVersionWebImpl::get_version(BSTR* version) {
  return WriteText(version_, version);
}

// The output is left unwritten, so a caller must look at the HRESULT before it reads the count.
IFACEMETHODIMP AppVersionWebImpl::get_packageCount(LONG* /*count*/) {
  return ReachedUnimplemented("get_packageCount");
}

IFACEMETHODIMP AppVersionWebImpl::get_packageWeb(LONG /*index*/,
                                                 IDispatch** /*package*/) {
  return ReachedUnimplemented("get_packageWeb");
}

}  // namespace updater
