/*
 * Carries one component through an update as a chain of state objects, each doing one step per
 * Handle call. A step ends by posting the next state, or null, to ChangeState, which swaps it in
 * and then posts the caller's completion closure. While the state is kChecking,
 * SetUpdateCheckResult stores the answer and prepares the pipeline, which StateChecking inspects
 * and StateUpdating starts. The states share the component's error fields, pipeline and event
 * list, so the item shown to observers and the completion event reflect whatever those fields hold
 * when they are built.
 */
#include "components/update_client/component_impl.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/update_engine.h"

namespace update_client {
namespace {

// Posting lets the calling step return before its result is acted on. State changes rely on this:
// ChangeState destroys the old state, which must not happen while that state's DoHandle is still
// on the stack.
void PostToCurrent(const char* location, base::OnceClosure task) {
  base::CurrentSequencedTaskRunner()->PostTask(
      base::Location(location, __FILE__, __LINE__), std::move(task));
}

CategorizedError ServiceErrorOf(ServiceError error) {
  return {ErrorCategory::kService, static_cast<int32_t>(error), 0};
}

}  // namespace

// State ----------------------------------------------------------------------

ComponentImpl::State::State(ComponentImpl* component, ComponentState state)
    : state_(state), component_(component) {}

ComponentImpl::State::~State() = default;

// The callback is stored first because DoHandle may finish the step before it returns.
void ComponentImpl::State::Handle(NextStateCallback callback) {
  callback_ = std::move(callback);
  DoHandle();
}

// Moves the callback into the posted task, so a step may finish only once per Handle call, through
// either this or EndState. Code after this call in the same step still runs before the change of
// state.
void ComponentImpl::State::TransitionState(std::unique_ptr<State> next) {
  CHECK(next);
  PostToCurrent("TransitionState",
                base::BindOnce(std::move(callback_), std::move(next)));
}

// A null next state tells ChangeState that the machine has ended.
void ComponentImpl::State::EndState() {
  PostToCurrent("EndState",
                base::BindOnce(std::move(callback_), std::unique_ptr<State>()));
}

// Entry state: requires a CrxComponent and moves on to the check.
class ComponentImpl::StateNew : public State {
 public:
  explicit StateNew(ComponentImpl* c) : State(c, ComponentState::kNew) {}

 private:
  void DoHandle() override;
};

// Turns the stored answer of the update check into one of three ways on: update, up to date or
// error.
class ComponentImpl::StateChecking : public State {
 public:
  explicit StateChecking(ComponentImpl* c)
      : State(c, ComponentState::kChecking) {}

 private:
  void DoHandle() override;
};

// An update exists; decides whether it may be carried out now.
class ComponentImpl::StateCanUpdate : public State {
 public:
  explicit StateCanUpdate(ComponentImpl* c)
      : State(c, ComponentState::kCanUpdate) {}

 private:
  void DoHandle() override;
};

// Runs the pipeline and waits for its completion, holding the action that stops it.
class ComponentImpl::StateUpdating : public State {
 public:
  explicit StateUpdating(ComponentImpl* c)
      : State(c, ComponentState::kUpdating) {}

 private:
  void DoHandle() override;
  void PipelineComplete(const CategorizedError& error);

  // Completion is bound weakly, so one that arrives after this state has been replaced is dropped.
  base::WeakRefFactory<StateUpdating> weak_factory_{this};
};

// Final state of a successful update: records the new version and the completion event.
class ComponentImpl::StateUpdated : public State {
 public:
  explicit StateUpdated(ComponentImpl* c)
      : State(c, ComponentState::kUpdated) {}

 private:
  void DoHandle() override;
};

class ComponentImpl::StateUpToDate : public State {
 public:
  explicit StateUpToDate(ComponentImpl* c)
      : State(c, ComponentState::kUpToDate) {}

 private:
  void DoHandle() override;
};

// Final state for failures, cancellation included.
class ComponentImpl::StateUpdateError : public State {
 public:
  explicit StateUpdateError(ComponentImpl* c)
      : State(c, ComponentState::kUpdateError) {}

 private:
  void DoHandle() override;
};

// Later states dereference the CrxComponent without a test; they can because this step sends a
// component without one straight to the error state.
void ComponentImpl::StateNew::DoHandle() {
  ComponentImpl& c = component();
  if (!c.crx_component()) {
    c.SetError(ServiceErrorOf(ServiceError::CRX_NOT_FOUND));
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  c.last_check_ = base::TimeTicks::Now();
  TransitionState(std::make_unique<StateChecking>(&c));
  // Posted after the change, so observers see the check running.
  PostToCurrent("DoHandle", base::BindOnce(&ComponentImpl::NotifyObservers,
                                           c.weak_factory_.GetWeakRef()));
}

void ComponentImpl::StateChecking::DoHandle() {
  ComponentImpl& c = component();
  // Tested before cancellation, so a failed check keeps its own error code instead of being
  // reported as CANCELLED.
  if (c.error_code_ != 0) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  if (c.IsCancelled()) {
    // The transition is only posted, so the error set on the next line is in place before the
    // error state runs.
    TransitionState(std::make_unique<StateUpdateError>(&c));
    c.SetError(ServiceErrorOf(ServiceError::CANCELLED));
    return;
  }
  if (c.pipeline_ && std::holds_alternative<PipelineStart>(*c.pipeline_)) {
    TransitionState(std::make_unique<StateCanUpdate>(&c));
    return;
  }
  // With no pipeline stored there was no usable answer, and the kUpdateCheck category steers this
  // to the error state. A stored error of category kNone means the opposite: nothing to do, hence
  // up to date.
  const CategorizedError error =
      c.pipeline_ ? std::get<CategorizedError>(*c.pipeline_)
                  : CategorizedError{ErrorCategory::kUpdateCheck, 0, 0};
  if (error.category == ErrorCategory::kNone) {
    TransitionState(std::make_unique<StateUpToDate>(&c));
    return;
  }
  // An answer the check let through but that cannot be carried out ("ok"
  // with nothing to run) still has to be reported as an error.
  if (c.error_category_ == ErrorCategory::kNone) {
    c.SetError(error);
  }
  TransitionState(std::make_unique<StateUpdateError>(&c));
}

void ComponentImpl::StateCanUpdate::DoHandle() {
  ComponentImpl& c = component();
  // Set before any of the exits below, because StateUpdateError adds a completion event only when
  // an update was available. A failure during the check therefore records no such event, while a
  // disabled or cancelled update does.
  c.set_is_update_available(true);
  c.NotifyObservers();
  const CrxComponent& crx = *c.crx_component();
  // The connection is queried only for a component that has updates enabled but refuses metered
  // connections.
  if (!crx.updates_enabled ||
      (!crx.allow_updates_on_metered_connection &&
       c.update_context().config->IsConnectionMetered())) {
    c.SetError(ServiceErrorOf(ServiceError::UPDATE_DISABLED));
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  if (c.IsCancelled()) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
    c.SetError(ServiceErrorOf(ServiceError::CANCELLED));
    return;
  }
  // A check-only operation ends here without passing through the error state. The event is built
  // while the state is still kCanUpdate, so it carries eventresult 0 along with the
  // CHECK_FOR_UPDATE_ONLY code.
  if (c.update_context().is_update_check_only) {
    c.SetError(ServiceErrorOf(ServiceError::CHECK_FOR_UPDATE_ONLY));
    c.AppendEvent(c.MakeEventUpdateComplete());
    EndState();
    return;
  }
  // GetUpdateDuration counts from here, so the time spent on the check is left out.
  c.update_begin_ = base::TimeTicks::Now();
  TransitionState(std::make_unique<StateUpdating>(&c));
}

void ComponentImpl::StateUpdating::DoHandle() {
  ComponentImpl& c = component();
  if (const CategorizedError* error =
          std::get_if<CategorizedError>(&*c.pipeline_)) {
    c.SetError(*error);
    TransitionState(std::make_unique<StateUpdateError>(&c));
    return;
  }
  // The starter can run only once, so it is moved out and the stored value is replaced, leaving no
  // spent closure behind.
  PipelineStart start = std::get<PipelineStart>(std::move(*c.pipeline_));
  c.pipeline_ = CategorizedError();
  // Run returns the action that stops the pipeline. Even if the pipeline completed inside Run, the
  // change of state is only posted, so this state still exists to take that action.
  set_cancel_action(std::move(start).Run(base::BindOnce(
      &StateUpdating::PipelineComplete, weak_factory_.GetWeakRef())));
}

void ComponentImpl::StateUpdating::PipelineComplete(
    const CategorizedError& error) {
  ComponentImpl& c = component();
  // An error without a category must not overwrite what the installer result callback may already
  // have stored.
  if (error.category != ErrorCategory::kNone) {
    c.SetError(error);
  }
  // Done on success and failure alike; the empty closure means that nothing waits for the removal.
  if (!c.crx_component()->allow_cached_copies) {
    c.update_context().config->GetCrxCache()->RemoveAll(c.id(),
                                                        base::BindOnce([] {}));
  }
  // Tests the component's field, not the argument, so a failure reported through the installer
  // result leads to the error state even when the pipeline itself completes without one.
  if (c.error_category_ != ErrorCategory::kNone) {
    TransitionState(std::make_unique<StateUpdateError>(&c));
  } else {
    TransitionState(std::make_unique<StateUpdated>(&c));
  }
}

void ComponentImpl::StateUpdated::DoHandle() {
  ComponentImpl& c = component();
  // Edits a copy and stores it back, since the component hands out its CrxComponent as const.
  CrxComponent crx = *c.crx_component();
  crx.version = c.next_version_;
  c.set_crx_component(crx);
  UpdateClientPersistedData* persisted = c.update_context().persisted_data;
  if (persisted) {
    persisted->SetProductVersion(c.id(), crx.version);
    // The stored value only rises, and only from a version that is known.
    if (c.previous_version().IsValid()) {
      persisted->SetMaxPreviousProductVersion(c.id(), c.previous_version());
    }
    persisted->SetFingerprint(c.id(), crx.fingerprint);
  }
  // Has to happen in this state: the event reports success only while state() is kUpdated.
  c.AppendEvent(c.MakeEventUpdateComplete());
  c.NotifyObservers();
  EndState();
}

void ComponentImpl::StateUpToDate::DoHandle() {
  component().NotifyObservers();
  EndState();
}

void ComponentImpl::StateUpdateError::DoHandle() {
  ComponentImpl& c = component();
  // Every error source names a category; one that reaches here without
  // (an installer that failed with an empty result, say) is still a
  // failure and is reported as one.
  if (c.error_category_ == ErrorCategory::kNone) {
    LOG(WARNING) << "Update of " << c.id() << " failed without a category.";
    c.error_category_ = ErrorCategory::kService;
  }
  if (c.is_update_available()) {
    c.AppendEvent(c.MakeEventUpdateComplete());
  }
  // The end is only posted, so observers are told of the error before the component counts as
  // handled.
  EndState();
  c.NotifyObservers();
}

// ComponentImpl --------------------------------------------------------------

ComponentImpl::ComponentImpl(
    const UpdateContext& update_context,
    const std::string& id,
    base::SharedRef<OperationFactory> operation_factory)
    : Component(update_context, id),
      operation_factory_(std::move(operation_factory)),
      state_(std::make_unique<StateNew>(this)) {}

ComponentImpl::~ComponentImpl() = default;

// Performs a single step. The closure is kept until ChangeState posts it, so the next call has to
// wait for it. The unretained pointer requires the component to live until the posted change has
// run.
void ComponentImpl::Handle(base::OnceClosure callback_handle_complete) {
  callback_handle_complete_ = std::move(callback_handle_complete);
  state_->Handle(
      base::BindOnce(&ComponentImpl::ChangeState, base::Unretained(this)));
}

void ComponentImpl::ChangeState(std::unique_ptr<State> next) {
  if (next) {
    // Destroys the state that has just finished.
    state_ = std::move(next);
  } else {
    // The last state object stays in place, so state() and GetCrxUpdateItem go on reporting how
    // the update ended.
    set_is_handled(true);
  }
  PostToCurrent("ChangeState", std::move(callback_handle_complete_));
}

void ComponentImpl::SetUpdateCheckResult(
    const std::optional<ProtocolResult>& result,
    ErrorCategory error_category,
    int error,
    base::OnceCallback<void(bool)> callback) {
  // Also guarantees a CrxComponent for the dereferences below, as kChecking is entered only from
  // StateNew after that test.
  CHECK(state_->state() == ComponentState::kChecking);
  error_category_ = error_category;
  error_code_ = error;
  if (!result) {
    // No pipeline is built. With a nonzero error, StateChecking goes to the error state by the
    // code alone; with zero, it decides by the category stored here.
    pipeline_ = CategorizedError{error_category, error, 0};
    PostToCurrent("SetUpdateCheckResult",
                  base::BindOnce(std::move(callback), true));
    return;
  }
  custom_attrs_ = result->custom_attributes;
  // Without a valid next version the current one stands in: a component at 1.2 keeps 1.2 as its
  // target.
  next_version_ = result->next_version.IsValid() ? result->next_version
                                                 : crx_component()->version;

  const CrxComponent& crx = *crx_component();
  const UpdateContext& context = update_context();
  MakePipelineParams params;
  params.config = context.config;
  params.get_available_space = context.get_available_space;
  params.is_foreground = context.is_foreground;
  params.session_id = context.session_id;
  params.crx_cache = context.config->GetCrxCache();
  params.crx_format = crx.crx_format_requirement;
  params.app_id = crx.app_id;
  params.pk_hash = crx.pk_hash;
  params.install_data_index = crx.install_data_index;
  params.installer = crx.installer;
  params.action_handler = crx.action_handler;
  // The component outlives its pipeline: the context keeps it until the
  // whole operation is done.
  params.event_callback =
      base::BindRepeating(&ComponentImpl::AppendEvent, base::Unretained(this));
  // This and the callbacks below hold weak references, so a report that comes after the component
  // is gone is ignored.
  params.state_callback = base::BindRepeating(
      [](base::WeakRef<ComponentImpl> self, ComponentState state) {
        if (self) {
          // Kept apart from the machine's own state; GetCrxUpdateItem merges the two.
          self->pipeline_state_ = state;
        }
      },
      weak_factory_.GetWeakRef());
  params.download_progress_callback = base::BindRepeating(
      [](base::WeakRef<ComponentImpl> self, int64_t downloaded, int64_t total) {
        if (self) {
          self->downloaded_bytes_ = downloaded;
          self->total_bytes_ = total;
          self->NotifyObservers();
        }
      },
      weak_factory_.GetWeakRef());
  params.install_progress_callback = base::BindRepeating(
      [](base::WeakRef<ComponentImpl> self, int percent) {
        if (!self) {
          return;
        }
        // The cast turns negative values into huge ones, so one comparison rejects both ends: -1
        // becomes 4294967295 and fails, as does 101, while 0 and 100 pass. A rejected value leaves
        // the last progress in place, but observers are still notified.
        if (static_cast<unsigned>(percent) <= 100) {
          self->install_progress_ = percent;
        }
        self->NotifyObservers();
      },
      weak_factory_.GetWeakRef());
  params.installer_result_callback = base::BindRepeating(
      [](base::WeakRef<ComponentImpl> self,
         const CrxInstaller::Result& result) {
        if (self) {
          self->installer_result_ = result;
          // Copied for success too; PipelineComplete reads the category to choose between the
          // updated and error states.
          self->error_category_ = result.result.category;
          self->error_code_ = result.result.code;
          self->extra_code1_ = result.result.extra;
        }
      },
      weak_factory_.GetWeakRef());
  MakePipeline(std::move(params), operation_factory_, *result,
               base::BindOnce(
                   [](base::WeakRef<ComponentImpl> self,
                      base::OnceCallback<void(bool)> callback,
                      PreparedPipeline prepared) {
                     // The caller still gets its answer, false, so it isn't left waiting for a
                     // component that no longer exists.
                     if (!self) {
                       std::move(callback).Run(false);
                       return;
                     }
                     self->pipeline_ = std::move(prepared);
                     std::move(callback).Run(true);
                   },
                   weak_factory_.GetWeakRef(), std::move(callback)));
}

CrxUpdateItem ComponentImpl::GetCrxUpdateItem() const {
  CrxUpdateItem item;
  item.state = state();
  // While updating, the pipeline's finer state is shown in place of kUpdating; kNew means there is
  // none to show.
  if (item.state == ComponentState::kUpdating &&
      pipeline_state_ != ComponentState::kNew) {
    item.state = pipeline_state_;
  }
  item.id = id();
  item.component = crx_component();
  item.last_check = last_check_;
  item.next_version = next_version_;
  item.downloaded_bytes = downloaded_bytes_;
  item.total_bytes = total_bytes_;
  item.install_progress = install_progress_;
  item.error_category = error_category_;
  item.error_code = error_code_;
  item.extra_code1 = extra_code1_;
  item.custom_updatecheck_data = custom_attrs_;
  item.installer_result = installer_result_;
  return item;
}

// Zero when no update was started or the clock reads earlier than the start. Otherwise the elapsed
// time, limited to UpdateDelay: 90 seconds elapsed under a 60-second delay gives 60.
base::TimeDelta ComponentImpl::GetUpdateDuration() const {
  if (update_begin_.is_null()) {
    return base::TimeDelta();
  }
  const base::TimeTicks now = base::TimeTicks::Now();
  if (now < update_begin_) {
    return base::TimeDelta();
  }
  return std::min(now - update_begin_, update_context().config->UpdateDelay());
}

std::vector<base::Value::Dict> ComponentImpl::GetEvents() const {
  std::vector<base::Value::Dict> events;
  for (const base::Value::Dict& event : events_) {
    // Dictionaries can't be copied implicitly; cloning leaves the recorded events intact for later
    // calls.
    events.push_back(event.Clone());
  }
  return events;
}

ComponentState ComponentImpl::state() const {
  return state_->state();
}

base::OnceClosure ComponentImpl::TakeStateCancelAction() {
  return state_->TakeCancelAction();
}

void ComponentImpl::NotifyObservers() const {
  if (update_context().item_changed_callback) {
    update_context().item_changed_callback.Run(GetCrxUpdateItem());
  }
}

// Adds the version fields to pipeline events and completion events alike, leaving out a version
// that isn't valid. Recording order is kept.
void ComponentImpl::AppendEvent(base::Value::Dict event) {
  if (previous_version().IsValid()) {
    event.Set("previousversion", previous_version().GetString());
  }
  if (next_version_.IsValid()) {
    event.Set("nextversion", next_version_.GetString());
  }
  events_.push_back(std::move(event));
}

// Reads the current state and error fields, so errors must be set before this is called. A clean
// install gives eventtype 2 and eventresult 1 with no error keys; a failed update gives 3 and 0
// plus the nonzero error values.
base::Value::Dict ComponentImpl::MakeEventUpdateComplete() const {
  base::Value::Dict event;
  event.Set("eventtype", update_context().is_install ? 2 : 3);
  event.Set("eventresult", state() == ComponentState::kUpdated ? 1 : 0);
  if (error_category_ != ErrorCategory::kNone) {
    event.Set("errorcat", static_cast<int>(error_category_));
  }
  if (error_code_ != 0) {
    event.Set("errorcode", error_code_);
  }
  if (extra_code1_ != 0) {
    event.Set("extracode1", extra_code1_);
  }
  if (!previous_fp().empty()) {
    base::Value::Dict fp;
    fp.Set("fingerprint", previous_fp());
    event.Set("previousfp", std::move(fp));
  }
  return event;
}

// Replaces all three fields together, so no code or extra value from an earlier error survives
// beside the new category.
void ComponentImpl::SetError(const CategorizedError& error) {
  error_category_ = error.category;
  error_code_ = error.code;
  extra_code1_ = error.extra;
}

bool ComponentImpl::IsCancelled() const {
  return update_context().is_cancelled;
}

// The returned callback holds a reference to the operation factory and passes one to each
// component it makes, so the factory lives as long as any of them needs it.
ComponentFactory MakeComponentFactory(
    base::SharedRef<OperationFactory> operation_factory) {
  return base::BindRepeating(
      [](base::SharedRef<OperationFactory> factory,
         const UpdateContext& context,
         const std::string& id) -> std::unique_ptr<Component> {
        return std::make_unique<ComponentImpl>(context, id, factory);
      },
      std::move(operation_factory));
}

}  // namespace update_client
