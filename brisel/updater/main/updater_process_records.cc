/*
 * Turns the start and the end of one updater process into dictionaries for the event history. Both
 * overrides add their own keys to the common dictionary they are handed and always return a value.
 */
#include "brisel/updater/main/updater_process_records.h"

#include "base/strings/string_number_conversions.h"

namespace updater::main_records {

ProcessStartRecord::ProcessStartRecord() = default;
ProcessStartRecord::~ProcessStartRecord() = default;

std::optional<base::Value::Dict> ProcessStartRecord::BuildEvent(
    base::Value::Dict common) const {
  common.Set("eventType", "UPDATER_PROCESS");
  common.Set("bound", "START");
  common.Set("commandLine", command_line);
  // Written as decimal text because a base::Value integer has only 32 bits; one second after the
  // Windows epoch (1601) becomes "1000000".
  common.Set("timestamp",
             base::NumberToString(
                 timestamp.ToDeltaSinceWindowsEpoch().InMicroseconds()));
  common.Set("updaterVersion", updater_version);
  common.Set("scope", scope == UpdaterScope::kSystem ? "SYSTEM" : "USER");
  common.Set("osPlatform", os_platform);
  common.Set("osArchitecture", os_architecture);
  common.Set("updaterArchitecture", updater_architecture);
  common.Set("parentPid", parent_pid);
  return common;
}

// Copies only the HistoryEvent part of the start record; its command line, versions and other
// fields stay behind.
ProcessEndRecord::ProcessEndRecord(const ProcessStartRecord& start)
    : HistoryEvent(start) {}
ProcessEndRecord::~ProcessEndRecord() = default;

std::optional<base::Value::Dict> ProcessEndRecord::BuildEvent(
    base::Value::Dict common) const {
  common.Set("eventType", "UPDATER_PROCESS");
  common.Set("bound", "END");
  common.Set("exitCode", exit_code);
  return common;
}

}  // namespace updater::main_records
