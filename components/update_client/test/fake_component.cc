/*
 * Stands in for a real component by walking the update states without downloading or installing
 * anything, and records what happened in a FakeComponentLog shared by the components of a test.
 * Each Handle call picks the next state from the current one and posts the change, and ApplyChange
 * then enters it, notifies and runs the caller's completion. A full update passes through kNew,
 * kChecking, kCanUpdate, kUpdating and kUpdated, and one more Handle marks it handled.
 * SetUpdateCheckResult must come before the Handle call made in kChecking.
 */
#include "components/update_client/test/fake_component.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "components/update_client/update_engine.h"

namespace update_client {

FakeComponentLog::FakeComponentLog() = default;
FakeComponentLog::~FakeComponentLog() = default;

// The factory holds the log unretained, as do the components it makes, so the log must outlive
// them all.
ComponentFactory FakeComponentLog::MakeFactory() {
  return base::BindRepeating(
      [](FakeComponentLog* log, const UpdateContext& context,
         const std::string& id) -> std::unique_ptr<Component> {
        ++log->components_made;
        return std::make_unique<FakeComponent>(context, id, log);
      },
      base::Unretained(this));
}

FakeComponent::FakeComponent(const UpdateContext& context,
                             const std::string& id,
                             FakeComponentLog* log)
    : Component(context, id), log_(log) {
  // The starting state is logged here because ApplyChange logs only the states entered later.
  log_->states[id].push_back(state_);
}

FakeComponent::~FakeComponent() = default;

void FakeComponent::Handle(base::OnceClosure callback_handle_complete) {
  CHECK(!is_handled());
  // Kept until ApplyChange runs it, so the caller must wait for that before calling Handle again.
  callback_handle_complete_ = std::move(callback_handle_complete);
  switch (state_) {
    case ComponentState::kNew:
      if (!crx_component()) {
        error_ = {ErrorCategory::kService,
                  static_cast<int>(ServiceError::CRX_NOT_FOUND), 0};
        ChangeState(ComponentState::kUpdateError);
      } else {
        ChangeState(ComponentState::kChecking);
      }
      return;
    case ComponentState::kChecking:
      CHECK(has_check_result_);
      // An error outranks the result. Without one, only the status "ok" leads to an update;
      // another status, or no result at all, ends as up to date.
      if (error_.category != ErrorCategory::kNone) {
        AppendCompletionEvent(false);
        ChangeState(ComponentState::kUpdateError);
      } else if (result_ && result_->status == "ok") {
        set_is_update_available(true);
        ChangeState(ComponentState::kCanUpdate);
      } else {
        ChangeState(ComponentState::kUpToDate);
      }
      return;
    case ComponentState::kCanUpdate:
      // A check-only run ends here as an error although an update was found. No completion event
      // is added, since no update was attempted.
      if (update_context().is_update_check_only) {
        error_ = {ErrorCategory::kService,
                  static_cast<int>(ServiceError::CHECK_FOR_UPDATE_ONLY), 0};
        ChangeState(ComponentState::kUpdateError);
        return;
      }
      // Running this action only counts the cancel in the log. What ends the update is
      // is_cancelled in the context, read at the next Handle. It binds the log and a copy of the
      // id, so it does not depend on the component's lifetime.
      cancel_action_ = base::BindOnce(
          [](FakeComponentLog* log, std::string id) { ++log->cancels[id]; },
          base::Unretained(log_), id());
      ChangeState(ComponentState::kUpdating);
      return;
    case ComponentState::kUpdating:
      // The step is over, so a cancel action nobody took is dropped and cannot be counted later.
      cancel_action_.Reset();
      if (update_context().is_cancelled) {
        error_ = {ErrorCategory::kService,
                  static_cast<int>(ServiceError::CANCELLED), 0};
        AppendCompletionEvent(false);
        ChangeState(ComponentState::kUpdateError);
      } else {
        AppendCompletionEvent(true);
        ChangeState(ComponentState::kUpdated);
      }
      return;
    case ComponentState::kUpdated:
    case ComponentState::kUpToDate:
    case ComponentState::kUpdateError:
      // No next state: ApplyChange leaves state_ at its final value and only marks the component
      // handled.
      ChangeState(std::nullopt);
      return;
    default:
      CHECK(false) << "a state the fake never enters";
  }
}

void FakeComponent::SetUpdateCheckResult(
    const std::optional<ProtocolResult>& result,
    ErrorCategory error_category,
    int error,
    base::OnceCallback<void(bool)> callback) {
  CHECK(!has_check_result_);
  has_check_result_ = true;
  result_ = result;
  error_ = {error_category, error, 0};
  // The error is logged even when its category is kNone, while a status is logged only if there is
  // a result.
  log_->check_results[id()] = error_;
  if (result) {
    log_->check_statuses[id()] = result->status;
  }
  // Posted, so the callback never runs inside this call. It gets true even when the check failed;
  // the failure travels in error_.
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), true));
}

CrxUpdateItem FakeComponent::GetCrxUpdateItem() const {
  CrxUpdateItem item;
  item.state = state_;
  item.id = id();
  item.component = crx_component();
  if (result_) {
    item.next_version = result_->next_version;
  }
  item.error_category = error_.category;
  item.error_code = error_.code;
  item.extra_code1 = error_.extra;
  return item;
}

base::TimeDelta FakeComponent::GetUpdateDuration() const {
  return base::TimeDelta();
}

std::vector<base::Value::Dict> FakeComponent::GetEvents() const {
  std::vector<base::Value::Dict> events;
  // Dictionaries can be moved but not copied implicitly, so each is cloned and events_ stays
  // intact for further calls.
  for (const base::Value::Dict& event : events_) {
    events.push_back(event.Clone());
  }
  return events;
}

ComponentState FakeComponent::state() const {
  return state_;
}

// Hands the action over: a second call returns a null closure until another is set.
base::OnceClosure FakeComponent::TakeStateCancelAction() {
  return std::move(cancel_action_);
}

// state_ keeps its old value until the posted task runs. The weak reference drops the change if
// the component is destroyed first, and the completion callback then does not run.
void FakeComponent::ChangeState(std::optional<ComponentState> next) {
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(&FakeComponent::ApplyChange,
                                weak_factory_.GetWeakRef(), next));
}

void FakeComponent::ApplyChange(std::optional<ComponentState> next) {
  if (next) {
    state_ = *next;
    log_->states[id()].push_back(*next);
    update_context().item_changed_callback.Run(GetCrxUpdateItem());
  } else {
    set_is_handled(true);
    log_->ended.push_back(id());
  }
  // Comes last, so the new state, the log and the handled flag are in place before the caller
  // reacts.
  std::move(callback_handle_complete_).Run();
}

// Reads error_, so a failing caller must set it first. A successful install gives eventtype 2 and
// eventresult 1 with no error keys; a failed check in an update gives 3 and 0 plus errorcat, and
// errorcode if the code is not zero.
void FakeComponent::AppendCompletionEvent(bool succeeded) {
  base::Value::Dict event;
  event.Set("eventtype", update_context().is_install ? 2 : 3);
  event.Set("eventresult", succeeded ? 1 : 0);
  if (error_.category != ErrorCategory::kNone) {
    event.Set("errorcat", static_cast<int>(error_.category));
  }
  if (error_.code != 0) {
    event.Set("errorcode", error_.code);
  }
  events_.push_back(std::move(event));
}

}  // namespace update_client
