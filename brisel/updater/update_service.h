// The update service: the one interface through which every client of the
// updater asks it to act, with the records that cross it in every process
// and over both transports (the progress of one application, the state of a
// registered one, the updater's own state). The field order is the order in
// which they are copied and in which the transports list them.
#ifndef BRISEL_UPDATER_UPDATE_SERVICE_H_
#define BRISEL_UPDATER_UPDATE_SERVICE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/log_stream.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"

namespace updater {

struct AppState;
struct RegistrationRequest;
struct UpdateState;
struct UpdaterState;

// Every operation is called on the main sequence and completes exactly
// once, later than the call unless its description says otherwise.
class UpdateService : public base::ThreadSafeRefCounted<UpdateService> {
 public:
  // The outcome of a service call.
  enum class Result : int32_t {
    kSuccess = 0,
    kUpdateInProgress = 1,
    kUpdateCanceled = 2,
    kRetryLater = 3,
    kServiceFailed = 4,
    kUpdateCheckFailed = 5,
    kAppNotFound = 6,
    kInvalidArgument = 7,
    kInactive = 8,
    kIPCConnectionFailed = 9,
    kInstallFailed = 10,
    kPermissionDenied = 11,
    kUnknown = 12,
    kServiceStopped = 13,
    kEulaRequiredOrOemMode = 14,
    kFetchPoliciesFailed = 15,
  };

  // Whether the user waits for an update.
  enum class Priority : int32_t {
    kUnknown = 0,
    kBackground = 1,
    kForeground = 2,
  };

  enum class ErrorCategory : int32_t {
    kNone = 0,
    kDownload = 1,
    kUnpack = 2,
    kInstall = 3,
    kService = 4,
    kUpdateCheck = 5,
    kUnknown = 6,
    kInstaller = 7,
  };

  // Whether an update to the version already installed may be offered.
  enum class PolicySameVersionUpdate : int32_t {
    kNotAllowed = 0,
    kAllowed = 1,
  };

  // Policy-fetch reasons this service uses: the periodic run (and Update),
  // and the fetch before an on-demand check, install or installer run.
  static constexpr int kFetchReasonPeriodicTasks = 18;
  static constexpr int kFetchReasonOnDemand = 22;

  using StateChangeCallback = base::RepeatingCallback<void(const UpdateState&)>;
  using Callback = base::OnceCallback<void(Result)>;

  UpdateService() = default;
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // In slot order.
  virtual void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) = 0;
  // `reason` goes unchanged to the policy service; the status is 0 on
  // success.
  virtual void FetchPolicies(int reason,
                             base::OnceCallback<void(int)> callback) = 0;
  // 0 registered, 1 refused.
  virtual void RegisterApp(const RegistrationRequest& request,
                           base::OnceCallback<void(int)> callback) = 0;
  virtual void GetAppStates(
      base::OnceCallback<void(const std::vector<AppState>&)> callback) = 0;
  virtual void RunPeriodicTasks(base::OnceClosure callback) = 0;
  virtual void CheckForUpdate(
      const std::string& app_id,
      Priority priority,
      PolicySameVersionUpdate policy_same_version_update,
      const std::string& language,
      StateChangeCallback state_update,
      Callback callback) = 0;
  virtual void Update(const std::string& app_id,
                      const std::string& install_data_index,
                      Priority priority,
                      PolicySameVersionUpdate policy_same_version_update,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) = 0;
  virtual void UpdateAll(StateChangeCallback state_update,
                         Callback callback) = 0;
  virtual void Install(const RegistrationRequest& registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index,
                       Priority priority,
                       const std::string& language,
                       StateChangeCallback state_update,
                       Callback callback) = 0;
  // No completion.
  virtual void CancelInstalls(const std::string& app_id) = 0;
  virtual void RunInstaller(const std::string& app_id,
                            const base::FilePath& installer_path,
                            const std::string& install_args,
                            const std::string& install_data,
                            const std::string& install_settings,
                            const std::string& language,
                            StateChangeCallback state_update,
                            Callback callback) = 0;
  // The maker's operations: preferences given as a dictionary, log messages
  // as a list of dictionaries.
  virtual void FerrowSetPrefs(base::Value prefs,
                              base::OnceCallback<void(int)> callback) = 0;
  virtual void FerrowSendLogMessages(
      base::Value messages,
      base::OnceCallback<void(int)> callback) = 0;
  virtual void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) = 0;
  virtual void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateService>;
  virtual ~UpdateService() = default;
};

struct UpdateState {
  enum class State : int32_t {
    kUnknown = 0,
    kNotStarted = 1,
    kCheckingForUpdates = 2,
    kUpdateAvailable = 3,
    kDownloading = 4,
    kInstalling = 5,
    kUpdated = 6,
    kNoUpdate = 7,
    kUpdateError = 8,
    kDecompressing = 9,
    kPatching = 10,
  };

  UpdateState();
  UpdateState(const UpdateState&);
  UpdateState(UpdateState&&);
  UpdateState& operator=(const UpdateState&);
  UpdateState& operator=(UpdateState&&);
  ~UpdateState();

  std::string app_id;
  State state = State::kUnknown;
  std::string next_version;
  // -1: not reported.
  int64_t downloaded_bytes = -1;
  int64_t total_bytes = -1;
  // A percentage; -1: not reported.
  int8_t install_progress = -1;
  UpdateService::ErrorCategory error_category =
      UpdateService::ErrorCategory::kNone;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::string installer_text;
  std::string installer_cmd_line;
};

// One registered application.
struct AppState {
  AppState();
  AppState(const AppState&);
  AppState(AppState&&);
  AppState& operator=(const AppState&);
  AppState& operator=(AppState&&);
  ~AppState();

  std::string app_id;
  std::string version;
  std::string ap;
  std::string brand_code;
  base::FilePath brand_path;
  // The existence-checker path.
  base::FilePath ecp;
  std::optional<base::FilePath> ap_path;
  std::optional<std::string> ap_key;
  std::optional<base::FilePath> version_path;
  std::optional<std::string> version_key;
  std::optional<std::string> cohort;
};

struct UpdaterState {
  UpdaterState();
  UpdaterState(const UpdaterState&);
  UpdaterState(UpdaterState&&);
  UpdaterState& operator=(const UpdaterState&);
  UpdaterState& operator=(UpdaterState&&);
  ~UpdaterState();

  std::string updater_version;
  // Names of the versioned directories of the installed versions.
  std::vector<std::string> installed_versions;
  base::Time last_checked;
  base::Time last_started;
};

// The enumerator names ("kSuccess", ...) that logs print; a value outside
// the enumeration is written as "Unknown UpdateService_Result value: N" and
// the like.
void WriteUpdateStateName(logging::LogStream& out, UpdateState::State state);
void WriteResultName(logging::LogStream& out, UpdateService::Result result);
void WriteErrorCategoryName(logging::LogStream& out,
                            UpdateService::ErrorCategory category);
void WritePolicySameVersionUpdateName(
    logging::LogStream& out,
    UpdateService::PolicySameVersionUpdate policy);

// `done` of `total` as a percentage from 0 to 100, truncated; -1 when either
// count is not known (done -1, total 0 or -1).
int32_t ProgressPercent(int64_t done, int64_t total);

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATE_SERVICE_H_
