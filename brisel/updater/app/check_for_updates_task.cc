/*
 * Works out whether an update check is due and, if so, posts a one-shot action. Run asks
 * ShouldSkip, which weighs the configured delay, the stored time of the last check and the policy
 * service, in that order. The completion closure travels with the action and runs once the action
 * reports a result; after a skip it is posted by itself.
 */
#include "brisel/updater/app/check_for_updates_task.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/policy/policy_service.h"

namespace updater {
namespace {

base::Location Here(const char* function) {
  return base::Location(function, __FILE__, __LINE__);
}

std::string ResultName(UpdateService::Result result) {
  logging::LogStream name;
  WriteResultName(name, result);
  return name.TakeText();
}

}  // namespace

// Hands base::RandomDouble to the other constructor, where a fixed number can take its place.
CheckForUpdatesTask::CheckForUpdatesTask(base::SharedRef<Configurator> config,
                                         const std::string& task_name,
                                         Action action)
    : CheckForUpdatesTask(std::move(config),
                          task_name,
                          std::move(action),
                          base::BindRepeating(&base::RandomDouble)) {}

CheckForUpdatesTask::CheckForUpdatesTask(base::SharedRef<Configurator> config,
                                         const std::string& task_name,
                                         Action action,
                                         RandomSource random)
    : config_(std::move(config)),
      task_name_(task_name),
      action_(std::move(action)),
      random_(std::move(random)) {}

CheckForUpdatesTask::~CheckForUpdatesTask() = default;

bool CheckForUpdatesTask::ShouldSkip() {
  // Now and then a check waits a little longer, so that machines that
  // started together drift apart.
  const double factor = random_.Run() < 0.1 ? 1.2 : 1.0;
  // Zero stays zero under either factor, and a draw below 0.1 turns 270 minutes into 324.
  const base::TimeDelta check_delay =
      base::Microseconds(config_->NextCheckDelay().InMicrosecondsF() * factor);
  if (check_delay.is_zero()) {
    LOG(INFO) << "Skipping " << task_name_ << ": NextCheckDelay is 0.";
    return true;
  }
  const base::Time now = base::Time::Now();
  const base::Time last_checked =
      config_->GetUpdaterPersistedData()->GetLastChecked();
  // With a null last-checked time this spans centuries, so the check is due.
  const base::TimeDelta since = now - last_checked;
  // A last check in the future (a clock set back) never delays one.
  if (last_checked < now && since < check_delay) {
    if (since < base::Days(1)) {
      FERROW_VLOG(2) << "Skipping " << task_name_ << ": last update was "
                     << since.InMinutes() << " minutes ago. check_delay == "
                     << check_delay.InMinutes();
    } else {
      FERROW_LOG(INFO) << "Skipping " << task_name_ << ": last update was "
                       << since.InMinutes() << " minutes ago. check_delay == "
                       << check_delay.InMinutes();
    }
    return true;
  }
  // Reached only when the check is due by time. A skip for suppression writes no log line here.
  return config_->GetPolicyService()->AreUpdatesSuppressedNow(now);
}

void CheckForUpdatesTask::Run(base::OnceClosure done) {
  // Run moves the action out below, which leaves it null, so a second Run on the same object just
  // posts `done`.
  if (ShouldSkip() || !action_) {
    base::CurrentSequencedTaskRunner()->PostTask(Here("Run"), std::move(done));
    return;
  }
  // The closure owns the action, a copy of the name and `done`, but not the task, so the task may
  // be destroyed before it runs.
  base::CurrentSequencedTaskRunner()->PostTask(
      Here("Run"),
      base::BindOnce(
          [](Action action, const std::string& task_name,
             base::OnceClosure done) {
            // `done` runs whatever the result is; the result itself goes no further than the log.
            std::move(action).Run(base::BindOnce(
                [](const std::string& task_name, base::OnceClosure done,
                   UpdateService::Result result) {
                  LOG(INFO)
                      << task_name << " task complete: " << ResultName(result);
                  std::move(done).Run();
                },
                task_name, std::move(done)));
          },
          std::move(action_), task_name_, std::move(done)));
}

}  // namespace updater
