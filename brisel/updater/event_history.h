// The event history: one JSON object per line in the scope's history file,
// each line one record of what this process did. Records come in START/END
// pairs that share an event id, and INSTANT records of a state. This file
// holds the mechanism (the file, the common fields, synchronous and posted
// writes) and every record type.
#ifndef BRISEL_UPDATER_EVENT_HISTORY_H_
#define BRISEL_UPDATER_EVENT_HISTORY_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"

namespace base {
class FilePath;
}

namespace updater {

struct HistoryEventError {
  int32_t category = 0;
  int32_t code = 0;
  int32_t extracode1 = 0;
};

class HistoryEvent {
 public:
  virtual ~HistoryEvent();

  // The finished record: the common fields, then the type's own, or nothing
  // when the type refuses an incomplete record.
  std::optional<base::Value::Dict> ToValue() const;

  // Writes the record before returning.
  void Write() const;
  // Builds the record here and appends it to the file off this sequence.
  void WriteAsync() const;

  void AddError(const HistoryEventError& error);

  const std::string& event_id() const { return event_id_; }
  // For a pair whose id was taken before its records were built
  // (NewEventId), and for the END record of a START record.
  void SetEventId(std::string event_id) { event_id_ = std::move(event_id); }

 protected:
  // Takes the next event id of the process.
  HistoryEvent();
  HistoryEvent(const HistoryEvent&);
  HistoryEvent& operator=(const HistoryEvent&);

  // Adds "eventType", "bound" and the type's own fields to `common`.
  virtual std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const = 0;

 private:
  std::string event_id_;
  std::vector<HistoryEventError> errors_;
};

// A START record whose END record is `EndEvent`.
template <typename EndEvent>
class HistoryStartEvent : public HistoryEvent {
 public:
  // Writes this record with WriteAsync and returns its END record, which
  // carries this record's event id.
  EndEvent WriteStartAndCreateEnd() const {
    WriteAsync();
    EndEvent end;
    end.SetEventId(event_id());
    return end;
  }
};

// Why an application (or the updater itself) is uninstalled.
enum class UninstallReason : int32_t {
  kUninstalled = 0,
  kUserNotAnOwner = 1,
  kNoAppsRemain = 2,
  kNeverHadApps = 3,
};

class InstallEndEvent : public HistoryEvent {
 public:
  InstallEndEvent& SetVersion(std::string version);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> version_;
};

// Refused without an app id.
class InstallStartEvent : public HistoryStartEvent<InstallEndEvent> {
 public:
  InstallStartEvent& SetAppId(std::string app_id);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::string app_id_;
};

class UninstallEndEvent : public HistoryEvent {
 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

// Refused without an app id, a version or a reason.
class UninstallStartEvent : public HistoryStartEvent<UninstallEndEvent> {
 public:
  UninstallStartEvent& SetAppId(std::string app_id);
  UninstallStartEvent& SetVersion(std::string version);
  UninstallStartEvent& SetReason(UninstallReason reason);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::string app_id_;
  std::string version_;
  std::optional<UninstallReason> reason_;
};

class QualifyEndEvent : public HistoryEvent {
 public:
  QualifyEndEvent& SetQualified(bool qualified);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  bool qualified_ = false;
};

class QualifyStartEvent : public HistoryStartEvent<QualifyEndEvent> {
 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

class ActivateEndEvent : public HistoryEvent {
 public:
  ActivateEndEvent& SetActivated(bool activated);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  bool activated_ = false;
};

class ActivateStartEvent : public HistoryStartEvent<ActivateEndEvent> {
 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

// One registered application of a PERSISTED_DATA record.
struct RegisteredAppRecord {
  std::string app_id;
  std::string version;
  std::optional<std::string> cohort;
  std::optional<std::string> brand_code;
};

// What the persisted data held when it was opened.
class PersistedDataEvent : public HistoryEvent {
 public:
  PersistedDataEvent& SetEulaRequired(bool eula_required);
  PersistedDataEvent& SetLastChecked(base::Time last_checked);
  PersistedDataEvent& SetLastStarted(base::Time last_started);
  PersistedDataEvent& AddRegisteredApp(RegisteredAppRecord app);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  bool eula_required_ = false;
  std::optional<base::Time> last_checked_;
  std::optional<base::Time> last_started_;
  std::vector<RegisteredAppRecord> registered_apps_;
};

// The end of a network POST: "response" is the base64 of the response body
// or of a bounded excerpt of it, "responseSize" the body's whole size, when
// one arrived.
class PostRequestEndEvent : public HistoryEvent {
 public:
  PostRequestEndEvent& SetResponse(std::string response);
  PostRequestEndEvent& SetResponseSize(int64_t size);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> response_;
  std::optional<int64_t> response_size_;
};

// What a POST_REQUEST START record keeps to tell a body: its SHA-256 in
// lower-case hex.
std::string RequestBodyDigest(std::string_view body);

// The start of a network POST: "requestSize" is the posted body's size and
// "requestSha256" its SHA-256 in lower-case hex. The body itself is never
// kept: the system scope's history is readable by every user, and a crash
// upload's body holds the log and the dump. It must be set, possibly to an
// empty body.
class PostRequestStartEvent : public HistoryStartEvent<PostRequestEndEvent> {
 public:
  // Keeps the size and the digest of `body`, not `body`.
  PostRequestStartEvent& SetRequest(std::string_view body);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<int64_t> request_size_;
  std::string request_sha256_;
};

// The policies the policy service loaded; refused when there are none.
class LoadPolicyEvent : public HistoryEvent {
 public:
  LoadPolicyEvent& SetPolicySet(base::Value::Dict policy_set);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  base::Value::Dict policy_set_;
};

class LoadPolicyStartEvent : public HistoryStartEvent<LoadPolicyEvent> {
 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

// One state an update went through, stamped with the system uptime.
struct UpdateStateEntry {
  base::TimeDelta uptime;
  UpdateState::State state = UpdateState::State::kUnknown;
};

class UpdateEndEvent : public HistoryEvent {
 public:
  UpdateEndEvent& SetNextVersion(std::string next_version);
  // Stamped with the current system uptime.
  UpdateEndEvent& AddUpdateState(UpdateState::State state);
  UpdateEndEvent& SetResult(UpdateService::Result result);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> next_version_;
  std::vector<UpdateStateEntry> update_states_;
  std::optional<UpdateService::Result> result_;
};

class UpdateStartEvent : public HistoryStartEvent<UpdateEndEvent> {
 public:
  UpdateStartEvent& SetAppId(std::string app_id);
  UpdateStartEvent& SetConnectionMetered(bool connection_metered);
  UpdateStartEvent& SetPriority(UpdateService::Priority priority);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> app_id_;
  std::optional<bool> connection_metered_;
  std::optional<UpdateService::Priority> priority_;
};

class UpdaterProcessEndEvent : public HistoryEvent {
 public:
  UpdaterProcessEndEvent& SetExitCode(int32_t exit_code);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<int32_t> exit_code_;
};

// The start of an updater process. The command line is written with the
// values of the tag's secret attributes masked.
class UpdaterProcessStartEvent
    : public HistoryStartEvent<UpdaterProcessEndEvent> {
 public:
  UpdaterProcessStartEvent& SetCommandLine(std::string command_line);
  UpdaterProcessStartEvent& SetTimestamp(base::Time timestamp);
  UpdaterProcessStartEvent& SetUpdaterVersion(std::string updater_version);
  UpdaterProcessStartEvent& SetScope(UpdaterScope scope);
  UpdaterProcessStartEvent& SetOsPlatform(std::string os_platform);
  UpdaterProcessStartEvent& SetOsVersion(std::string os_version);
  UpdaterProcessStartEvent& SetOsArchitecture(std::string os_architecture);
  UpdaterProcessStartEvent& SetUpdaterArchitecture(
      std::string updater_architecture);
  UpdaterProcessStartEvent& SetParentPid(int32_t parent_pid);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<std::string> command_line_;
  std::optional<base::Time> timestamp_;
  std::optional<std::string> updater_version_;
  std::optional<UpdaterScope> scope_;
  std::optional<std::string> os_platform_;
  std::optional<std::string> os_version_;
  std::optional<std::string> os_architecture_;
  std::optional<std::string> updater_architecture_;
  std::optional<int32_t> parent_pid_;
};

class AppCommandEndEvent : public HistoryEvent {
 public:
  AppCommandEndEvent& SetExitCode(int32_t exit_code);
  AppCommandEndEvent& SetOutput(std::string output);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::optional<int32_t> exit_code_;
  std::optional<std::string> output_;
};

// Refused without an app id.
class AppCommandStartEvent : public HistoryStartEvent<AppCommandEndEvent> {
 public:
  AppCommandStartEvent& SetAppId(std::string app_id);
  AppCommandStartEvent& SetCommandLine(std::string command_line);

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;

  std::string app_id_;
  std::optional<std::string> command_line_;
};

// Opens the history of `scope` for this process: the file of
// GetHistoryFilePath, rotated above 1 MiB. Without a path nothing is
// written.
void InitializeEventHistory(UpdaterScope scope);

// Opens (creating it when missing) the history file at `path` for appending,
// first moving a file larger than `max_size` bytes to the ".old" name. In
// the system scope every user of the machine may then read the file.
void OpenHistoryFile(const base::FilePath& path,
                     uint64_t max_size,
                     UpdaterScope scope);

// Appends one record as one line; blocking.
void WriteHistoryEvent(base::Value::Dict record);

// Whether `path` names the file this process appends its records to, by
// the file's identity (so any spelling of the path counts). False while no
// history is open, and when `path` names no file.
bool IsOpenHistoryFile(const base::FilePath& path);

// The decimal text of the next event id of the process.
std::string NewEventId();

// 16 random bytes, base64: the same for every record of the process.
const std::string& GetProcessToken();

}  // namespace updater

#endif  // BRISEL_UPDATER_EVENT_HISTORY_H_
