/*
 * Holds the out-of-line parts of the service's records and the helpers that turn their numbers
 * into text and percentages. The four name writers each own a table of names and share WriteName,
 * which picks the entry or falls back to a prefix and the number. ProgressPercent keeps no state
 * and works on the two byte counts alone.
 */
#include "brisel/updater/update_service.h"

#include <algorithm>

namespace updater {

// Defaulted members work field by field, so a field added to the record is copied and moved
// without a change here.
UpdateState::UpdateState() = default;
UpdateState::UpdateState(const UpdateState&) = default;
UpdateState::UpdateState(UpdateState&&) = default;
UpdateState& UpdateState::operator=(const UpdateState&) = default;
UpdateState& UpdateState::operator=(UpdateState&&) = default;
UpdateState::~UpdateState() = default;

AppState::AppState() = default;
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) = default;
AppState& AppState::operator=(const AppState&) = default;
AppState& AppState::operator=(AppState&&) = default;
AppState::~AppState() = default;

UpdaterState::UpdaterState() = default;
UpdaterState::UpdaterState(const UpdaterState&) = default;
UpdaterState::UpdaterState(UpdaterState&&) = default;
UpdaterState& UpdaterState::operator=(const UpdaterState&) = default;
UpdaterState& UpdaterState::operator=(UpdaterState&&) = default;
UpdaterState::~UpdaterState() = default;

namespace {

// N is deduced from the table, so the bound follows its length. With 16 names, 15 prints the last
// one, while 16 and -1 print the prefix followed by the number.
template <size_t N>
void WriteName(logging::LogStream& out,
               const char* const (&names)[N],
               int32_t value,
               const char* unknown_prefix) {
  if (value >= 0 && static_cast<size_t>(value) < N) {
    out << names[value];
  } else {
    out << unknown_prefix << value;
  }
}

}  // namespace

void WriteUpdateStateName(logging::LogStream& out, UpdateState::State state) {
  // The position in the table is the enumerator's value, here and in the tables below: a new name
  // goes where its number says, at the end for a new highest value. An enumerator without an entry
  // is printed in the unknown form.
  static constexpr const char* kNames[] = {
      "kUnknown",         "kNotStarted",  "kCheckingForUpdates",
      "kUpdateAvailable", "kDownloading", "kInstalling",
      "kUpdated",         "kNoUpdate",    "kUpdateError",
      "kDecompressing",   "kPatching",
  };
  WriteName(out, kNames, static_cast<int32_t>(state),
            "Unknown UpdateState_State value: ");
}

void WriteResultName(logging::LogStream& out, UpdateService::Result result) {
  static constexpr const char* kNames[] = {
      "kSuccess",
      "kUpdateInProgress",
      "kUpdateCanceled",
      "kRetryLater",
      "kServiceFailed",
      "kUpdateCheckFailed",
      "kAppNotFound",
      "kInvalidArgument",
      "kInactive",
      "kIPCConnectionFailed",
      "kInstallFailed",
      "kPermissionDenied",
      "kUnknown",
      "kServiceStopped",
      "kEulaRequiredOrOemMode",
      "kFetchPoliciesFailed",
  };
  WriteName(out, kNames, static_cast<int32_t>(result),
            "Unknown UpdateService_Result value: ");
}

void WriteErrorCategoryName(logging::LogStream& out,
                            UpdateService::ErrorCategory category) {
  // kUnknown is a category of its own with the value 6, not the form for values outside the table.
  static constexpr const char* kNames[] = {
      "kNone",    "kDownload",    "kUnpack",  "kInstall",
      "kService", "kUpdateCheck", "kUnknown", "kInstaller",
  };
  WriteName(out, kNames, static_cast<int32_t>(category),
            "Unknown UpdateService_ErrorCategory value: ");
}

void WritePolicySameVersionUpdateName(
    logging::LogStream& out,
    UpdateService::PolicySameVersionUpdate policy) {
  static constexpr const char* kNames[] = {"kNotAllowed", "kAllowed"};
  WriteName(out, kNames, static_cast<int32_t>(policy),
            "Unknown UpdateService_PolicySameVersionUpdate value: ");
}

int32_t ProgressPercent(int64_t done, int64_t total) {
  // Unknown counts are turned away before the division, which also keeps a zero total out of it.
  if (done == -1 || total == 0 || total == -1) {
    return -1;
  }
  // The clamp comes before the scaling: 300 of 200 gives 1.5, held to 1.0 and so 100; -5 of 200
  // gives a negative ratio, held to 0. Dividing as doubles avoids an integer product that could
  // overflow for large counts.
  const double ratio = std::clamp(
      static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  // The cast drops the fraction, so 999 of 1000 gives 99 and 100 is not shown early.
  return static_cast<int32_t>(ratio * 100);
}

}  // namespace updater
