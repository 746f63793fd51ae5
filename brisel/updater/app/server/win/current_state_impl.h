// The snapshots a legacy client polls: the state of one application in a
// bundle as seventeen fixed values (CurrentStateImpl), and a version text
// (AppVersionWebImpl). Both never change after creation; the snapshot is
// computed from the latest state report and result stored for the
// application, with remaining times estimated from the progress seen so far.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_CURRENT_STATE_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_CURRENT_STATE_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time/time.h"
#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/progress_sampler.h"
#include "brisel/updater/update_service.h"

namespace updater {

// The latest kind of operation of an application.
enum class AppOperation : int32_t {
  kNone = 0,
  kCheck = 1,
  kUpdateOrInstall = 2,
};

struct CurrentStateValues {
  LONG state_value = 1;
  std::wstring available_version;
  ULONG bytes_downloaded = 0;
  ULONG total_bytes_to_download = 0;
  LONG download_time_remaining_ms = -1;
  ULONGLONG next_retry_time = ~0ULL;
  LONG install_progress = -1;
  LONG install_time_remaining_ms = -1;
  VARIANT_BOOL is_canceled = VARIANT_FALSE;
  LONG error_code = 0;
  LONG extra_code1 = 0;
  std::wstring completion_message;
  LONG installer_result_code = 0;
  LONG installer_result_extra_code1 = 0;
  std::wstring post_install_launch_command_line;
  std::wstring post_install_url;
  LONG post_install_action = 0;
};

// The snapshot of an application at `now`, which also feeds the two
// samplers (window 5 seconds, minimum range 1 second). An operation that
// ended with kSuccess without any state report reads as 16 (no update): it
// ended without error and reported nothing to install, and a client polling
// for an end state must see one.
CurrentStateValues ComputeCurrentState(
    const std::optional<UpdateState>& state_update,
    const std::optional<UpdateService::Result>& result,
    AppOperation operation,
    bool download_requested,
    ProgressSampler& download_sampler,
    ProgressSampler& install_sampler,
    base::Time now);

class CurrentStateImpl : public DualObjectImpl<ICurrentState,
                                               IID_ICurrentStateUser,
                                               IID_ICurrentStateSystem> {
 public:
  HRESULT RuntimeClassInitialize(const CurrentStateValues& values);

  IFACEMETHODIMP get_stateValue(LONG* value) override;
  IFACEMETHODIMP get_availableVersion(BSTR* value) override;
  IFACEMETHODIMP get_bytesDownloaded(ULONG* value) override;
  IFACEMETHODIMP get_totalBytesToDownload(ULONG* value) override;
  IFACEMETHODIMP get_downloadTimeRemainingMs(LONG* value) override;
  IFACEMETHODIMP get_nextRetryTime(ULONGLONG* value) override;
  IFACEMETHODIMP get_installProgress(LONG* value) override;
  IFACEMETHODIMP get_installTimeRemainingMs(LONG* value) override;
  IFACEMETHODIMP get_isCanceled(VARIANT_BOOL* is_canceled) override;
  IFACEMETHODIMP get_errorCode(LONG* value) override;
  IFACEMETHODIMP get_extraCode1(LONG* value) override;
  IFACEMETHODIMP get_completionMessage(BSTR* value) override;
  IFACEMETHODIMP get_installerResultCode(LONG* value) override;
  IFACEMETHODIMP get_installerResultExtraCode1(LONG* value) override;
  IFACEMETHODIMP get_postInstallLaunchCommandLine(BSTR* value) override;
  IFACEMETHODIMP get_postInstallUrl(BSTR* value) override;
  IFACEMETHODIMP get_postInstallAction(LONG* value) override;

 private:
  ~CurrentStateImpl() override = default;

  CurrentStateValues values_;
};

class AppVersionWebImpl : public DualObjectImpl<IAppVersionWeb,
                                                IID_IAppVersionWebUser,
                                                IID_IAppVersionWebSystem> {
 public:
  HRESULT RuntimeClassInitialize(const std::wstring& version);

  IFACEMETHODIMP get_version(BSTR* version) override;
  IFACEMETHODIMP get_packageCount(LONG* count) override;
  IFACEMETHODIMP get_packageWeb(LONG index, IDispatch** package) override;

 private:
  ~AppVersionWebImpl() override = default;

  std::wstring version_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_CURRENT_STATE_IMPL_H_
