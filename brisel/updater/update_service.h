// The records that cross the update service's interface in every process
// and over both transports: the progress of one application, the state of a
// registered one, and the updater's own state. The field order is the order
// in which they are copied and in which the transports list them.
#ifndef BRISEL_UPDATER_UPDATE_SERVICE_H_
#define BRISEL_UPDATER_UPDATE_SERVICE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace updater {

// For now the enumerations that progress reports and history records carry;
// the service's operations come with the modes that run them.
class UpdateService {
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

// `done` of `total` as a percentage from 0 to 100, truncated; -1 when either
// count is not known (done -1, total 0 or -1).
int32_t ProgressPercent(int64_t done, int64_t total);

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATE_SERVICE_H_
