/*
 * Records what the updater does as lines of JSON appended to one history file. An event object
 * collects its fields through chained setters; Write() or WriteAsync() then calls ToValue(), which
 * fills in the common fields and lets the class's BuildEvent() add its own. When BuildEvent()
 * returns nothing because a required field is missing, no line is written and a dump is requested
 * instead. OpenHistoryFile(), directly or through InitializeEventHistory(), has to run first, as
 * records that arrive without an open file are dropped. The file handle is shared by the whole
 * process, and opening, writing and IsOpenHistoryFile() use it under one lock.
 */
#include "brisel/updater/event_history.h"

#include <windows.h>

#include <accctrl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/system/sys_info.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/util/util.h"
#include "crypto/hash.h"

namespace updater {
namespace {

constexpr size_t kMaxJsonDepth = 200;
// 1 MiB (1,048,576 bytes). The size is compared only when the file is opened, so a file may grow
// past this until the next open.
constexpr uint64_t kMaxHistoryFileSize = 0x100000;

// Process-wide and never destroyed: writes may still be posted at exit.
base::Lock& HistoryFileLock() {
  static base::Lock* const lock = new base::Lock();
  return *lock;
}

// Guarded by HistoryFileLock().
base::win::ScopedHandle& HistoryFile() {
  static base::win::ScopedHandle* const file = new base::win::ScopedHandle();
  return *file;
}

// Atomic, so events can be created on different threads without taking the file lock. It starts
// from 0 in each process.
std::atomic<uint32_t> g_next_event_id{0};

// Written as text because the records' integers are 32-bit: 2^31 microseconds is only about 36
// minutes. A delta of 1.5 s gives "1500000".
std::string DecimalMicroseconds(base::TimeDelta delta) {
  return base::NumberToString(static_cast<long long>(delta.InMicroseconds()));
}

// Lets every user of the machine read the system scope's history.
void GrantEveryoneRead(const base::FilePath& path) {
  // The present DACL is read first so that the grant is merged into it. A failure at any step is
  // only logged; the history stays open and is written with the permissions it has.
  std::optional<base::win::SecurityDescriptorInfo> descriptor =
      base::win::SecurityDescriptorInfo::FromFile(path,
                                                  DACL_SECURITY_INFORMATION);
  if (!descriptor) {
    VPLOG(1) << "Failed to read security descriptor for " << path;
    return;
  }
  if (!descriptor->SetDaclEntry(base::win::KnownSid::kEveryone,
                                base::win::AceAccessMode::kGrant,
                                FILE_GENERIC_READ, NO_INHERITANCE)) {
    VPLOG(1) << "Failed to grant read access to " << path;
    return;
  }
  if (!descriptor->WriteToFile(path, DACL_SECURITY_INFORMATION)) {
    VPLOG(1) << "Failed to write security descriptor for " << path;
  }
}

// A byte count as a JSON number: the records' integers are 32-bit.
int JsonSize(int64_t size) {
  // Out-of-range sizes are pinned rather than wrapped: 3 GiB is recorded as 2147483647, and a
  // negative size as 0.
  return static_cast<int>(
      std::clamp<int64_t>(size, 0, std::numeric_limits<int32_t>::max()));
}

// Takes the caller's location, so a dump shows whether Write() or WriteAsync() met the incomplete
// record.
void ReportIncompleteRecord(const base::Location& location) {
  base::debug::DumpWithoutCrashing(location, base::Days(1));
}

}  // namespace

HistoryEvent::HistoryEvent() : event_id_(NewEventId()) {}

// A copy keeps the event id and the errors of its source; only the default constructor draws a new
// id.
HistoryEvent::HistoryEvent(const HistoryEvent&) = default;

HistoryEvent& HistoryEvent::operator=(const HistoryEvent&) = default;

HistoryEvent::~HistoryEvent() = default;

// Runs on the thread that calls Write() or WriteAsync(), so deviceUptime is the moment of that
// call, not of the event's construction or of the later file write.
std::optional<base::Value::Dict> HistoryEvent::ToValue() const {
  base::Value::Dict common;
  common.Set("eventId", event_id_);
  common.Set("deviceUptime", DecimalMicroseconds(base::GetSystemUptime()));
  common.Set("pid", static_cast<int>(::GetCurrentProcessId()));
  // Windows reuses process ids, and the file spans many runs; the random token tells two processes
  // with the same pid apart.
  common.Set("processToken", GetProcessToken());
  // Without errors the key is absent; readers do not get an empty list.
  if (!errors_.empty()) {
    base::Value::List errors;
    for (const HistoryEventError& error : errors_) {
      base::Value::Dict entry;
      entry.Set("category", error.category);
      entry.Set("code", error.code);
      entry.Set("extracode1", error.extracode1);
      errors.Append(base::Value(std::move(entry)));
    }
    common.Set("errors", std::move(errors));
  }
  // The dictionary is moved through BuildEvent(), which either adds its fields and returns it or
  // drops it and returns nothing.
  return BuildEvent(std::move(common));
}

// Serializes and writes on the calling thread, which may wait for the lock and the disk. When it
// returns, the attempt to write is over.
void HistoryEvent::Write() const {
  std::optional<base::Value::Dict> record = ToValue();
  if (!record) {
    ReportIncompleteRecord(FROM_HERE);
    return;
  }
  WriteHistoryEvent(std::move(*record));
}

// Spares the caller the disk access, but a task that has not started when the pool shuts down is
// skipped and its record lost. Records made at the very end of a process need Write().
void HistoryEvent::WriteAsync() const {
  // Built before posting, so the task owns a finished record and the event may be changed or
  // destroyed meanwhile.
  std::optional<base::Value::Dict> record = ToValue();
  if (!record) {
    ReportIncompleteRecord(FROM_HERE);
    return;
  }
  // One task per record: the lines need not keep the order of the calls,
  // eventId pairs them and deviceUptime orders them.
  base::PostTaskOnPool(
      FROM_HERE,
      base::TaskAttributes()
          .WithPriority(base::TaskPriority::kUserBlocking)
          .MayBlock()
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown),
      base::BindOnce(&WriteHistoryEvent, std::move(*record)));
}

void HistoryEvent::AddError(const HistoryEventError& error) {
  errors_.push_back(error);
}

namespace {

// Microseconds since the Windows epoch, the start of 1601 in UTC, as text for the same 32-bit
// reason. The Unix epoch gives "11644473600000000".
std::string TimeText(base::Time time) {
  return base::NumberToString(
      static_cast<long long>(time.ToDeltaSinceWindowsEpoch().InMicroseconds()));
}

// Sets the two keys that classify a record. START and END mark the two halves of a pair, INSTANT a
// record that stands alone. WriteHistoryEvent() reads the same keys back for its log line.
void SetKind(base::Value::Dict& record,
             std::string_view event_type,
             std::string_view bound) {
  record.Set("eventType", event_type);
  record.Set("bound", bound);
}

// Enumerators are recorded by name, so renumbering the enum does not change the file's format. The
// switch has no default, which lets the compiler warn when a new enumerator has no text; a value
// outside the enum ends in NOTREACHED().
std::string_view UninstallReasonName(UninstallReason reason) {
  switch (reason) {
    case UninstallReason::kUninstalled:
      return "UNINSTALLED";
    case UninstallReason::kUserNotAnOwner:
      return "USER_NOT_AN_OWNER";
    case UninstallReason::kNoAppsRemain:
      return "NO_APPS_REMAIN";
    case UninstallReason::kNeverHadApps:
      return "NEVER_HAD_APPS";
  }
  NOTREACHED();
}

std::string_view PriorityName(UpdateService::Priority priority) {
  switch (priority) {
    case UpdateService::Priority::kUnknown:
      return "UNKNOWN";
    case UpdateService::Priority::kBackground:
      return "BACKGROUND";
    case UpdateService::Priority::kForeground:
      return "FOREGROUND";
  }
  NOTREACHED();
}

std::string_view StateName(UpdateState::State state) {
  using State = UpdateState::State;
  switch (state) {
    case State::kUnknown:
      // Spelled as the history's readers expect it.
      return "UNKOWN";
    case State::kNotStarted:
      return "NOT_STARTED";
    case State::kCheckingForUpdates:
      return "CHECKING_FOR_UPDATES";
    case State::kUpdateAvailable:
      return "UPDATE_AVAILABLE";
    case State::kDownloading:
      return "DOWNLOADING";
    case State::kInstalling:
      return "INSTALLING";
    case State::kUpdated:
      return "UPDATED";
    case State::kNoUpdate:
      return "NO_UPDATE";
    case State::kUpdateError:
      return "UPDATE_ERROR";
    case State::kDecompressing:
      return "DECOMPRESSING";
    case State::kPatching:
      return "PATCHING";
  }
  NOTREACHED();
}

std::string_view ResultName(UpdateService::Result result) {
  using Result = UpdateService::Result;
  switch (result) {
    case Result::kSuccess:
      return "SUCCESS";
    case Result::kUpdateInProgress:
      return "UPDATE_IN_PROGRESS";
    case Result::kUpdateCanceled:
      return "UPDATE_CANCELED";
    case Result::kRetryLater:
      return "RETRY_LATER";
    case Result::kServiceFailed:
      return "SERVICE_FAILED";
    case Result::kUpdateCheckFailed:
      return "UPDATE_CHECK_FAILED";
    case Result::kAppNotFound:
      return "APP_NOT_FOUND";
    case Result::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case Result::kInactive:
      return "INACTIVE";
    case Result::kIPCConnectionFailed:
      return "IPC_CONNECTION_FAILED";
    case Result::kInstallFailed:
      return "INSTALL_FAILED";
    case Result::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Result::kUnknown:
      return "UNKNOWN";
    case Result::kServiceStopped:
      return "SERVICE_STOPPED";
    case Result::kEulaRequiredOrOemMode:
      return "EULA_REQUIRED_OR_OEM_MODE";
    case Result::kFetchPoliciesFailed:
      return "FETCH_POLICIES_FAILED";
  }
  NOTREACHED();
}

std::string_view ScopeName(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "SYSTEM" : "USER";
}

}  // namespace

InstallStartEvent& InstallStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

std::optional<base::Value::Dict> InstallStartEvent::BuildEvent(
    base::Value::Dict common) const {
  // The app id is required. Returning nothing here makes Write() and WriteAsync() skip the line
  // and report the incomplete record.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build InstallStartEvent, app_id is empty";
    return std::nullopt;
  }
  SetKind(common, "INSTALL", "START");
  common.Set("appId", app_id_);
  return common;
}

InstallEndEvent& InstallEndEvent::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

// Nothing is required for the end of an install: without a version the record is still written,
// just without that key.
std::optional<base::Value::Dict> InstallEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "INSTALL", "END");
  if (version_) {
    common.Set("version", *version_);
  }
  return common;
}

UninstallStartEvent& UninstallStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

UninstallStartEvent& UninstallStartEvent::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

UninstallStartEvent& UninstallStartEvent::SetReason(UninstallReason reason) {
  reason_ = reason;
  return *this;
}

std::optional<base::Value::Dict> UninstallStartEvent::BuildEvent(
    base::Value::Dict common) const {
  // All three fields are required and checked in turn, so the log names only the first one
  // missing: with an app id but neither version nor reason, it names the version.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build UninstallStartEvent, app_id is empty";
    return std::nullopt;
  }
  if (version_.empty()) {
    VLOG(1) << "Failed to build UninstallStartEvent, version is empty";
    return std::nullopt;
  }
  if (!reason_) {
    VLOG(1) << "Failed to build UninstallStartEvent, reason is empty";
    return std::nullopt;
  }
  SetKind(common, "UNINSTALL", "START");
  common.Set("appId", app_id_);
  common.Set("version", version_);
  common.Set("reason", UninstallReasonName(*reason_));
  return common;
}

// Carries no fields of its own; what was uninstalled stands in the START record with the same
// eventId.
std::optional<base::Value::Dict> UninstallEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "UNINSTALL", "END");
  return common;
}

std::optional<base::Value::Dict> QualifyStartEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "QUALIFY", "START");
  return common;
}

QualifyEndEvent& QualifyEndEvent::SetQualified(bool qualified) {
  qualified_ = qualified;
  return *this;
}

std::optional<base::Value::Dict> QualifyEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "QUALIFY", "END");
  // Not optional: the key is written even when SetQualified() was never called.
  common.Set("qualified", qualified_);
  return common;
}

std::optional<base::Value::Dict> ActivateStartEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "ACTIVATE", "START");
  return common;
}

ActivateEndEvent& ActivateEndEvent::SetActivated(bool activated) {
  activated_ = activated;
  return *this;
}

std::optional<base::Value::Dict> ActivateEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "ACTIVATE", "END");
  // Written in every such record, like the qualified flag above.
  common.Set("activated", activated_);
  return common;
}

PersistedDataEvent& PersistedDataEvent::SetEulaRequired(bool eula_required) {
  eula_required_ = eula_required;
  return *this;
}

PersistedDataEvent& PersistedDataEvent::SetLastChecked(
    base::Time last_checked) {
  last_checked_ = last_checked;
  return *this;
}

PersistedDataEvent& PersistedDataEvent::SetLastStarted(
    base::Time last_started) {
  last_started_ = last_started;
  return *this;
}

// Apps are listed in the order of the calls, and an app added twice appears twice.
PersistedDataEvent& PersistedDataEvent::AddRegisteredApp(
    RegisteredAppRecord app) {
  registered_apps_.push_back(std::move(app));
  return *this;
}

// A snapshot with no second half, hence INSTANT. The EULA flag is present in each record, while a
// time that was not set leaves out its key.
std::optional<base::Value::Dict> PersistedDataEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "PERSISTED_DATA", "INSTANT");
  common.Set("eulaRequired", eula_required_);
  if (last_checked_) {
    common.Set("lastChecked", TimeText(*last_checked_));
  }
  if (last_started_) {
    common.Set("lastStarted", TimeText(*last_started_));
  }
  // With no app added, the key is left out instead of holding an empty list.
  if (!registered_apps_.empty()) {
    base::Value::List apps;
    for (const RegisteredAppRecord& app : registered_apps_) {
      base::Value::Dict entry;
      entry.Set("appId", app.app_id);
      entry.Set("version", app.version);
      if (app.cohort) {
        entry.Set("cohort", *app.cohort);
      }
      if (app.brand_code) {
        entry.Set("brandCode", *app.brand_code);
      }
      apps.Append(base::Value(std::move(entry)));
    }
    common.Set("registeredApps", std::move(apps));
  }
  return common;
}

// Gives 64 lowercase hex digits for the 32-byte digest. A body held elsewhere can be matched to
// its record by size and digest.
std::string RequestBodyDigest(std::string_view body) {
  crypto::Hasher hasher(crypto::DigestKind::kSha256);
  hasher.Update(
      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  uint8_t digest[32];
  hasher.Finish(digest);
  return base::HexEncodeLower(digest);
}

// Keeps the size and the digest and not the body, so the view has to be valid only during this
// call. This is also what keeps a posted dump or log out of the history, and the history from
// growing with each upload.
PostRequestStartEvent& PostRequestStartEvent::SetRequest(
    std::string_view body) {
  request_size_ = static_cast<int64_t>(body.size());
  request_sha256_ = RequestBodyDigest(body);
  return *this;
}

std::optional<base::Value::Dict> PostRequestStartEvent::BuildEvent(
    base::Value::Dict common) const {
  // Asks whether SetRequest() was called, not how long the body was: an empty body has size 0 and
  // is still recorded.
  if (!request_size_) {
    VLOG(1) << "Failed to build PostRequestStartEvent, request is empty";
    return std::nullopt;
  }
  SetKind(common, "POST_REQUEST", "START");
  common.Set("requestSize", JsonSize(*request_size_));
  common.Set("requestSha256", request_sha256_);
  return common;
}

PostRequestEndEvent& PostRequestEndEvent::SetResponse(std::string response) {
  response_ = std::move(response);
  return *this;
}

PostRequestEndEvent& PostRequestEndEvent::SetResponseSize(int64_t size) {
  response_size_ = size;
  return *this;
}

// Both fields are optional, so a request that got no answer still closes its pair. The size has
// its own key because the response text may be only an excerpt of the answer.
std::optional<base::Value::Dict> PostRequestEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "POST_REQUEST", "END");
  if (response_) {
    common.Set("response", *response_);
  }
  if (response_size_) {
    common.Set("responseSize", JsonSize(*response_size_));
  }
  return common;
}

std::optional<base::Value::Dict> LoadPolicyStartEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "LOAD_POLICY", "START");
  return common;
}

LoadPolicyEvent& LoadPolicyEvent::SetPolicySet(base::Value::Dict policy_set) {
  policy_set_ = std::move(policy_set);
  return *this;
}

// Writes the END half of the pair that LoadPolicyStartEvent opens. An empty dictionary counts as
// missing and yields no record.
std::optional<base::Value::Dict> LoadPolicyEvent::BuildEvent(
    base::Value::Dict common) const {
  if (policy_set_.empty()) {
    VLOG(1) << "Failed to build LoadPolicyEvent, policy_set is empty";
    return std::nullopt;
  }
  SetKind(common, "LOAD_POLICY", "END");
  // Cloned because a Dict can only be moved, and this const method must leave the event able to
  // build its record again.
  common.Set("policySet", policy_set_.Clone());
  return common;
}

UpdateStartEvent& UpdateStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

UpdateStartEvent& UpdateStartEvent::SetConnectionMetered(
    bool connection_metered) {
  connection_metered_ = connection_metered;
  return *this;
}

UpdateStartEvent& UpdateStartEvent::SetPriority(
    UpdateService::Priority priority) {
  priority_ = priority;
  return *this;
}

// Unlike the install and uninstall starts, this one has no required field: without an app id the
// record is written and the key left out.
std::optional<base::Value::Dict> UpdateStartEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "UPDATE", "START");
  if (app_id_) {
    common.Set("appId", *app_id_);
  }
  if (connection_metered_) {
    common.Set("connectionMetered", *connection_metered_);
  }
  if (priority_) {
    common.Set("priority", PriorityName(*priority_));
  }
  return common;
}

UpdateEndEvent& UpdateEndEvent::SetNextVersion(std::string next_version) {
  next_version_ = std::move(next_version);
  return *this;
}

// Stamps the state with the uptime of this call, so call it when the state is entered. States keep
// the order of the calls, and repeated ones are kept too.
UpdateEndEvent& UpdateEndEvent::AddUpdateState(UpdateState::State state) {
  update_states_.push_back({base::GetSystemUptime(), state});
  return *this;
}

UpdateEndEvent& UpdateEndEvent::SetResult(UpdateService::Result result) {
  result_ = result;
  return *this;
}

std::optional<base::Value::Dict> UpdateEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "UPDATE", "END");
  if (next_version_) {
    common.Set("nextVersion", *next_version_);
  }
  if (!update_states_.empty()) {
    base::Value::List states;
    for (const UpdateStateEntry& entry : update_states_) {
      base::Value::Dict state;
      // Uses the same clock as the record's own deviceUptime, so the two compare directly: a state
      // added at 5 s in a record built at 9 s shows "5000000" beside "9000000".
      state.Set("deviceUptime", DecimalMicroseconds(entry.uptime));
      state.Set("state", StateName(entry.state));
      states.Append(base::Value(std::move(state)));
    }
    common.Set("updateStates", std::move(states));
  }
  if (result_) {
    common.Set("result", ResultName(*result_));
  }
  return common;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetCommandLine(
    std::string command_line) {
  command_line_ = std::move(command_line);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetTimestamp(
    base::Time timestamp) {
  timestamp_ = timestamp;
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetUpdaterVersion(
    std::string updater_version) {
  updater_version_ = std::move(updater_version);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetScope(
    UpdaterScope scope) {
  scope_ = scope;
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetOsPlatform(
    std::string os_platform) {
  os_platform_ = std::move(os_platform);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetOsVersion(
    std::string os_version) {
  os_version_ = std::move(os_version);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetOsArchitecture(
    std::string os_architecture) {
  os_architecture_ = std::move(os_architecture);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetUpdaterArchitecture(
    std::string updater_architecture) {
  updater_architecture_ = std::move(updater_architecture);
  return *this;
}

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetParentPid(
    int32_t parent_pid) {
  parent_pid_ = parent_pid;
  return *this;
}

// Each field is optional and simply left out when not set, so a caller that cannot find out, say,
// its parent's pid still gets a START record.
std::optional<base::Value::Dict> UpdaterProcessStartEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "UPDATER_PROCESS", "START");
  if (command_line_) {
    // The tag on the command line may carry an enrollment token and
    // installer data; the history is readable by every user.
    common.Set("commandLine", MaskSecretTagValues(*command_line_));
  }
  // Calendar time, where deviceUptime counts from boot. If the caller passes the current time, a
  // reader can use the two values to place this process's other records on the calendar.
  if (timestamp_) {
    common.Set("timestamp", TimeText(*timestamp_));
  }
  if (updater_version_) {
    common.Set("updaterVersion", *updater_version_);
  }
  if (scope_) {
    common.Set("scope", ScopeName(*scope_));
  }
  if (os_platform_) {
    common.Set("osPlatform", *os_platform_);
  }
  if (os_version_) {
    common.Set("osVersion", *os_version_);
  }
  if (os_architecture_) {
    common.Set("osArchitecture", *os_architecture_);
  }
  if (updater_architecture_) {
    common.Set("updaterArchitecture", *updater_architecture_);
  }
  if (parent_pid_) {
    common.Set("parentPid", *parent_pid_);
  }
  return common;
}

UpdaterProcessEndEvent& UpdaterProcessEndEvent::SetExitCode(int32_t exit_code) {
  exit_code_ = exit_code;
  return *this;
}

std::optional<base::Value::Dict> UpdaterProcessEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "UPDATER_PROCESS", "END");
  // Tests whether a code was set, not its value: exit code 0 is recorded as 0, and a missing key
  // means that none was given.
  if (exit_code_) {
    common.Set("exitCode", *exit_code_);
  }
  return common;
}

AppCommandStartEvent& AppCommandStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

AppCommandStartEvent& AppCommandStartEvent::SetCommandLine(
    std::string command_line) {
  command_line_ = std::move(command_line);
  return *this;
}

std::optional<base::Value::Dict> AppCommandStartEvent::BuildEvent(
    base::Value::Dict common) const {
  // The app id is the one field an app command's START cannot do without.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build AppCommandStartEvent, app_id is empty";
    return std::nullopt;
  }
  SetKind(common, "APP_COMMAND", "START");
  common.Set("appId", app_id_);
  if (command_line_) {
    common.Set("commandLine", *command_line_);
  }
  return common;
}

AppCommandEndEvent& AppCommandEndEvent::SetExitCode(int32_t exit_code) {
  exit_code_ = exit_code;
  return *this;
}

AppCommandEndEvent& AppCommandEndEvent::SetOutput(std::string output) {
  output_ = std::move(output);
  return *this;
}

std::optional<base::Value::Dict> AppCommandEndEvent::BuildEvent(
    base::Value::Dict common) const {
  SetKind(common, "APP_COMMAND", "END");
  if (exit_code_) {
    common.Set("exitCode", *exit_code_);
  }
  // An empty output is recorded as an empty string, which differs from no output having been set.
  if (output_) {
    common.Set("output", *output_);
  }
  return common;
}

// Call it before the first event is written. Without a path no file is opened, and
// WriteHistoryEvent() then drops each record with a log line.
void InitializeEventHistory(UpdaterScope scope) {
  const std::optional<base::FilePath> path = GetHistoryFilePath(scope);
  if (!path) {
    VLOG(1) << "Failed to get history event log file path. History event "
               "logging will be disabled.";
    return;
  }
  OpenHistoryFile(*path, kMaxHistoryFileSize, scope);
}

// Holds the lock from closing the old handle to opening the new one, so a writer on another thread
// waits and never meets the file halfway through a rotation. A second call replaces the file in
// use.
void OpenHistoryFile(const base::FilePath& path,
                     uint64_t max_size,
                     UpdaterScope scope) {
  base::AutoLock lock(HistoryFileLock());
  HistoryFile().Close();

  const std::optional<int64_t> size = base::QueryFileSize(path);
  // A file of exactly max_size stays; one byte more moves it aside. With a limit of 1,048,576,
  // rotation starts at 1,048,577. A file that does not exist has no size and is not rotated.
  if (size && static_cast<uint64_t>(*size) > max_size) {
    const base::FilePath old_path(path.value() + L".old");
    // MoveFileW() fails when the target exists, so the previous ".old" file goes first. Only one
    // earlier file is kept as a result.
    base::DeleteFile(old_path);
    // If the move fails, the open below carries on appending to the oversized file, and the next
    // open tries again.
    if (!::MoveFileW(path.value().c_str(), old_path.value().c_str())) {
      VPLOG(1) << "Failed to rotate event history log";
    }
  }

  // Append access without general write access puts each write at the end of the file, so
  // processes sharing it do not overwrite each other's lines. Sharing for delete lets another
  // process rename the file while this handle is open; this process then goes on writing to the
  // renamed file.
  HistoryFile().Set(
      ::CreateFileW(path.value().c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Done at each open, not just the first, because a rotation leaves a newly created file without
  // the grant.
  if (HistoryFile().IsValid() && scope == UpdaterScope::kSystem) {
    GrantEveryoneRead(path);
  }
}

// The lock is held from the validity check to the end of the write, so OpenHistoryFile() cannot
// close the handle in between and lines from different threads do not mix.
void WriteHistoryEvent(base::Value::Dict record) {
  base::AutoLock lock(HistoryFileLock());
  if (!HistoryFile().IsValid()) {
    VLOG(1) << "Failed to write history event: logging not initialized";
    return;
  }
  std::optional<std::string> json = base::WriteJson(record, kMaxJsonDepth);
  if (!json) {
    VLOG(1) << "Failed to write history event: JSON serialization failed";
    return;
  }
  // The line break joins the JSON in one buffer and so in one write; written separately, another
  // process's record could land between the two.
  json->push_back('\n');
  DWORD written = 0;
  if (!::WriteFile(HistoryFile().Get(), json->data(),
                   static_cast<DWORD>(json->size()), &written, nullptr)) {
    VPLOG(1) << "Failed to write history event";
    return;
  }
  if (written < json->size()) {
    VLOG(1) << "Failed to write history event: unable to write complete JSON "
               "message. Wrote "
            << written << " out of " << json->size() << " bytes";
    return;
  }
  // This function also accepts records that were not built by an event class, so either key may be
  // missing; the fallbacks serve the log line only.
  const std::string* type = record.FindString("eventType");
  const std::string* bound = record.FindString("bound");
  VLOG(2) << "Emitted a " << (type ? *type : "(unknown)") << " "
          << (bound ? *bound : "INSTANT") << " event to the history log";
}

// Compares the files themselves, not their paths, so another letter case, a relative path or a
// hard link to the open history still matches. Returns false when the path cannot be opened or no
// history is open.
bool IsOpenHistoryFile(const base::FilePath& path) {
  // Opened for no access: the file may be held by writers of any sharing.
  base::win::ScopedHandle other(::CreateFileW(
      path.value().c_str(), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // The handle stays open until the function returns: Windows vouches for a file index only while
  // the file is open.
  BY_HANDLE_FILE_INFORMATION other_info = {};
  if (!other.IsValid() ||
      !::GetFileInformationByHandle(other.Get(), &other_info)) {
    return false;
  }
  // Taken only now, so that writers do not wait while the path is being opened.
  base::AutoLock lock(HistoryFileLock());
  BY_HANDLE_FILE_INFORMATION info = {};
  // A file index is unique within its volume only, so the volume's serial number has to match as
  // well as both halves of the index.
  return HistoryFile().IsValid() &&
         ::GetFileInformationByHandle(HistoryFile().Get(), &info) &&
         info.dwVolumeSerialNumber == other_info.dwVolumeSerialNumber &&
         info.nFileIndexHigh == other_info.nFileIndexHigh &&
         info.nFileIndexLow == other_info.nFileIndexLow;
}

// fetch_add() returns the value before the addition, so the first id is "0" and the next "1". Ids
// repeat from process to process; together with processToken they tell events apart across the
// file.
std::string NewEventId() {
  return base::NumberToString(g_next_event_id.fetch_add(1));
}

const std::string& GetProcessToken() {
  // Made on the first call and the same from then on; the language runs this initializer once even
  // when threads race to it. The 16 bytes become 24 base64 characters. The string is never freed,
  // so events built late at exit can still read it.
  static const std::string* const token = [] {
    uint8_t bytes[16];
    base::FillRandomBytes(bytes);
    return new std::string(base::Base64Encode(bytes));
  }();
  return *token;
}

}  // namespace updater
