// Runs the action program that an update response names for an application:
// the program starts hidden, without arguments, and the reply says whether
// it ended within ten minutes and with which exit code.
#ifndef BRISEL_UPDATER_WIN_ACTION_HANDLER_H_
#define BRISEL_UPDATER_WIN_ACTION_HANDLER_H_

#include <cstdint>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "components/update_client/action_handler.h"

namespace updater {

// How long an action program may run before it counts as failed.
inline constexpr base::TimeDelta kActionTimeLimit = base::Seconds(600);

class ActionHandler : public update_client::ActionHandler {
 public:
  ActionHandler() = default;

  // Never replies inside the call: the reply comes on the calling sequence
  // once the program has ended, failed to start or run out of time.
  void Handle(const base::FilePath& action,
              const std::string& session_id,
              Callback callback) override;

 private:
  ~ActionHandler() override = default;
};

base::SharedRef<update_client::ActionHandler> MakeActionHandler();

// The reply of one action run.
struct ActionResult {
  // Started, ended within the time limit, and its exit code read.
  bool succeeded = false;
  // The exit code when `succeeded`, else 0.
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
};

// Starts `action` and waits for it; blocks up to `time_limit`.
ActionResult RunCommand(const base::FilePath& action,
                        base::TimeDelta time_limit = kActionTimeLimit);

// Replaces the time limit of the programs that Handle starts, for tests; a
// zero delta restores it.
void SetActionTimeLimitForTesting(base::TimeDelta time_limit);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_ACTION_HANDLER_H_
