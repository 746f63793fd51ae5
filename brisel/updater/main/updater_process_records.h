// The UPDATER_PROCESS pair of the event history: what started this process
// and how it ended. Temporary stand-ins, private to the main function, until
// the shared event-history records provide UpdaterProcessStartEvent and
// UpdaterProcessEndEvent with the same fields.
#ifndef BRISEL_UPDATER_MAIN_UPDATER_PROCESS_RECORDS_H_
#define BRISEL_UPDATER_MAIN_UPDATER_PROCESS_RECORDS_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/time/time.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/updater_scope.h"

namespace updater::main_records {

class ProcessStartRecord : public HistoryEvent {
 public:
  ProcessStartRecord();
  ~ProcessStartRecord() override;

  std::string command_line;
  base::Time timestamp;
  std::string updater_version;
  UpdaterScope scope = UpdaterScope::kUser;
  std::string os_platform;
  std::string os_architecture;
  std::string updater_architecture;
  int32_t parent_pid = 0;

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

class ProcessEndRecord : public HistoryEvent {
 public:
  // Carries the event id of its start record.
  explicit ProcessEndRecord(const ProcessStartRecord& start);
  ~ProcessEndRecord() override;

  int32_t exit_code = 0;

 private:
  std::optional<base::Value::Dict> BuildEvent(
      base::Value::Dict common) const override;
};

}  // namespace updater::main_records

#endif  // BRISEL_UPDATER_MAIN_UPDATER_PROCESS_RECORDS_H_
