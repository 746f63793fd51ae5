/*
 * Answers update checks from a scripted controller instead of a server. The factory from
 * MakeFactory builds checkers that all point at the one controller, so a test sets `answer` there
 * beforehand and reads `checks` and `checkers_made` afterwards. A check is recorded at once, while
 * its answer arrives in a later task on the same sequence.
 */
#include "components/update_client/test/fake_update_checker.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/weak_ref.h"
#include "base/task/current_task_runner.h"
#include "components/update_client/update_engine.h"

namespace update_client {
namespace {

class FakeUpdateChecker : public UpdateChecker {
 public:
  explicit FakeUpdateChecker(FakeUpdateCheckerController* controller)
      : controller_(controller) {}

  void CheckForUpdates(
      base::SharedRef<UpdateContext> context,
      const std::map<std::string, std::string>& additional_attributes,
      UpdateCheckCallback update_check_callback) override {
    controller_->checks.push_back({context->components_to_check_for_updates,
                                   additional_attributes, context->session_id});
    // BindOnce copies the fields out of this reference when the task is posted. Changing `answer`
    // after CheckForUpdates returns therefore affects the next check, not the one in flight.
    const FakeUpdateCheckerController::Answer& answer = controller_->answer;
    // Like the real checker, nothing runs once the checker is gone.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&FakeUpdateChecker::Answer, weak_factory_.GetWeakRef(),
                       std::move(update_check_callback), answer.results,
                       answer.error_category, answer.error,
                       answer.retry_after_sec));
  }

 private:
  // Takes the results by value, since the bound copy belongs to this one task and can be moved on
  // into the callback.
  void Answer(UpdateCheckCallback callback,
              std::optional<ProtocolResults> results,
              ErrorCategory error_category,
              int error,
              int retry_after_sec) {
    std::move(callback).Run(std::move(results), error_category, error,
                            retry_after_sec);
  }

  FakeUpdateCheckerController* const controller_;
  // Declared last so that it is destroyed first: the weak refs are invalidated before any other
  // member goes away.
  base::WeakRefFactory<FakeUpdateChecker> weak_factory_{this};
};

}  // namespace

FakeUpdateCheckerController::FakeUpdateCheckerController() = default;
FakeUpdateCheckerController::~FakeUpdateCheckerController() = default;

UpdateChecker::Factory FakeUpdateCheckerController::MakeFactory() {
  return base::BindRepeating(
      [](FakeUpdateCheckerController* controller,
         base::SharedRef<Configurator> config)
          -> std::unique_ptr<UpdateChecker> {
        // Counts when a checker is built, not when it checks, so a checker that is never asked
        // still shows up here.
        ++controller->checkers_made;
        return std::make_unique<FakeUpdateChecker>(controller);
      },
      base::Unretained(this));
}

// Keeps the order given and doesn't merge duplicates. For example, {{"a", "ok"}, {"b",
// "noupdate"}} gives two entries, where "a" has next version 2.0 and "b" keeps its default
// next_version.
ProtocolResults FakeUpdateCheckerController::MakeResults(
    const std::vector<std::pair<std::string, std::string>>& statuses) {
  ProtocolResults results;
  for (const auto& [app_id, status] : statuses) {
    ProtocolResult result;
    result.app_id = app_id;
    result.status = status;
    if (status == "ok") {
      result.next_version = base::Version("2.0");
    }
    results.list.push_back(std::move(result));
  }
  return results;
}

}  // namespace update_client
