/*
 * Carries an update or a check for a set of ids from request to completion. InvokeOperation opens
 * an UpdateContext, held in update_contexts_ until UpdateComplete, and asks the provider for
 * descriptions. StartOperation splits the ids into those to check and those without a usable
 * description; RunUpdateCheck and OnUpdateCheckDone fetch and hand out the answers.
 * HandleComponent and HandleComponentComplete then work through component_queue, one component at
 * a time, until it is empty. The callbacks that link the steps hold references to engine and
 * context, which keeps both alive in between.
 */
#include "components/update_client/update_engine.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/strings/string_util.h"
#include "base/system/sys_info.h"
#include "base/task/current_task_runner.h"
#include "base/values.h"
#include "brisel/updater/updater_helper.h"
#include "components/update_client/event_ping.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// A throttle time this far ahead or more is not honoured, and the server's
// retry-after is cut to it.
constexpr base::TimeDelta kMaxThrottle = base::Days(1);

// Returns -1 when the amount cannot be read, which keeps "unknown" apart from a disk with 0 bytes
// free.
int64_t GetAvailableSpace(const base::FilePath& path) {
  const std::optional<base::DiskSpace> space = base::AmountOfDiskSpace(path);
  return space ? space->available_bytes : -1;
}

// Posts the callback, so that the caller does not hear of the end while still inside its own call
// to the engine.
void PostCallback(UpdateClientCallback callback, UpdateClientError error) {
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), error));
}

// Runs `done` once it has been called `count` times; at once when `count`
// is 0. The answers themselves are not looked at.
base::RepeatingCallback<void(bool)> MakeBarrier(size_t count,
                                                base::OnceClosure done) {
  // Here `done` runs before the caller has even received the barrier; the callback returned
  // ignores its calls.
  if (count == 0) {
    std::move(done).Run();
    return base::BindRepeating([](bool) {});
  }
  struct State {
    size_t remaining;
    base::OnceClosure done;
  };
  // Copies of a repeating callback share this state, so they all count down together. With a count
  // of 2 the first call leaves 1, and the second runs `done` from inside that call. A third would
  // fail the CHECK.
  auto state = std::make_shared<State>(State{count, std::move(done)});
  return base::BindRepeating(
      [](const std::shared_ptr<State>& state, bool) {
        CHECK_GT(state->remaining, 0u);
        if (--state->remaining == 0) {
          std::move(state->done).Run();
        }
      },
      state);
}

}  // namespace

// Maps a status string from the server to an error by exact comparison. "ok" and "noupdate" give
// an empty error; a string that is not in the table gives UNKNOWN_STATUS, so an unfamiliar status
// is not taken for success.
CategorizedError StatusToError(const std::string& status) {
  static constexpr struct {
    const char* status;
    ProtocolError error;
  } kStatuses[] = {
      {"error-unknownApplication", ProtocolError::UNKNOWN_APPLICATION},
      {"error-osnotsupported", ProtocolError::OS_NOT_SUPPORTED},
      {"error-hwnotsupported", ProtocolError::HW_NOT_SUPPORTED},
      {"error-invalidAppId", ProtocolError::INVALID_APPID},
      {"restricted", ProtocolError::RESTRICTED_APPLICATION},
      {"error-hash", ProtocolError::NO_HASH_DATA},
      {"error-unsupportedprotocol", ProtocolError::UNSUPPORTED_PROTOCOL},
      {"error-inexpressible", ProtocolError::INEXPRESSIBLE},
      {"error-internal", ProtocolError::INTERNAL},
  };
  if (status == "ok" || status == "noupdate") {
    return {};
  }
  ProtocolError error = ProtocolError::UNKNOWN_STATUS;
  for (const auto& entry : kStatuses) {
    if (status == entry.status) {
      error = entry.error;
      break;
    }
  }
  return {ErrorCategory::kUpdateCheck, static_cast<int>(error), 0};
}

UpdateContext::UpdateContext(base::SharedRef<Configurator> config,
                             bool is_foreground,
                             bool is_install,
                             const std::vector<std::string>& ids,
                             ItemChangedCallback item_changed_callback,
                             UpdateClientCallback callback,
                             UpdateClientPersistedData* persisted_data,
                             bool is_update_check_only,
                             AvailableSpaceCallback get_available_space,
                             const ComponentFactory& component_factory)
    : config(std::move(config)),
      is_foreground(is_foreground),
      is_install(is_install),
      ids(ids),
      item_changed_callback(std::move(item_changed_callback)),
      callback(std::move(callback)),
      session_id(MakeSessionId()),
      persisted_data(persisted_data),
      is_update_check_only(is_update_check_only),
      get_available_space(std::move(get_available_space)) {
  // An id named twice gets one component, though `ids` keeps both entries. The factory receives
  // this context while its body is still running: the members set above are ready, but
  // `components` is only partly filled.
  for (const std::string& id : ids) {
    if (!components.contains(id)) {
      components.emplace(id, component_factory.Run(*this, id));
    }
  }
  if (updater::UpdaterHelper* helper = updater::GetUpdaterHelper()) {
    // The member is named through `this` because the parameter `config` has been moved from.
    helper->OnUpdateContextCreated(*this->config, *this);
  }
}

// The checker goes first: it cancels a request still in flight.
UpdateContext::~UpdateContext() {
  update_checker.reset();
  components.clear();
}

UpdateEngine::UpdateEngine(base::SharedRef<Configurator> config,
                           UpdateChecker::Factory update_checker_factory,
                           base::SharedRef<PingManager> ping_manager,
                           ItemChangedCallback item_changed_callback,
                           ComponentFactory component_factory)
    : config_(std::move(config)),
      update_checker_factory_(std::move(update_checker_factory)),
      ping_manager_(std::move(ping_manager)),
      item_changed_callback_(std::move(item_changed_callback)),
      component_factory_(std::move(component_factory)) {}

UpdateEngine::~UpdateEngine() = default;

base::RepeatingClosure UpdateEngine::Update(
    bool is_foreground,
    bool is_install,
    const std::vector<std::string>& ids,
    CrxComponentsProvider crx_components_provider,
    ItemChangedCallback item_changed_callback,
    UpdateClientCallback callback) {
  return InvokeOperation(is_foreground, /*is_update_check_only=*/false,
                         is_install, ids, std::move(crx_components_provider),
                         std::move(item_changed_callback), std::move(callback));
}

void UpdateEngine::CheckForUpdate(bool is_foreground,
                                  const std::string& id,
                                  CrxComponentsProvider crx_components_provider,
                                  ItemChangedCallback item_changed_callback,
                                  UpdateClientCallback callback) {
  // The closure that InvokeOperation returns is dropped: for a check it does nothing.
  InvokeOperation(is_foreground, /*is_update_check_only=*/true,
                  /*is_install=*/false, {id},
                  std::move(crx_components_provider),
                  std::move(item_changed_callback), std::move(callback));
}

// Shared start of updates, installs and checks. The early exits for an empty id list and for
// throttling open no context; they post the error and return a closure that does nothing.
base::RepeatingClosure UpdateEngine::InvokeOperation(
    bool is_foreground,
    bool is_update_check_only,
    bool is_install,
    const std::vector<std::string>& ids,
    CrxComponentsProvider crx_components_provider,
    ItemChangedCallback item_changed_callback,
    UpdateClientCallback callback) {
  const base::RepeatingClosure do_nothing = base::BindRepeating([] {});
  if (ids.empty()) {
    PostCallback(std::move(callback), UpdateClientError::kInvalidArgument);
    return do_nothing;
  }

  UpdateClientPersistedData* persisted_data = config_->GetPersistedData();
  CHECK(persisted_data);
  const base::Time throttle_until = persisted_data->GetThrottleUpdatesUntil();
  const base::Time now = base::Time::Now();
  // Foreground requests are not throttled. For the others, a time 2 hours ahead gives kRetryLater,
  // since one day before it is already past. A time 30 hours ahead is ignored, since one day
  // before it is still 6 hours away.
  if (!is_foreground && !throttle_until.is_null() && now < throttle_until &&
      throttle_until - kMaxThrottle < now) {
    PostCallback(std::move(callback), UpdateClientError::kRetryLater);
    return do_nothing;
  }

  // The caller's observer sees each change before the client's observers.
  ItemChangedCallback context_item_changed =
      item_changed_callback ? base::BindRepeating(
                                  [](const ItemChangedCallback& caller,
                                     const ItemChangedCallback& engine,
                                     const CrxUpdateItem& item) {
                                    caller.Run(item);
                                    // The engine's own callback can be empty, so it is tested
                                    // before it is run. Without a callback from the caller, the
                                    // engine's is used as it is, empty or not.
                                    if (engine) {
                                      engine.Run(item);
                                    }
                                  },
                                  item_changed_callback, item_changed_callback_)
                            : item_changed_callback_;

  auto update_context = base::MakeSharedRef<UpdateContext>(
      config_, is_foreground, is_install, ids, context_item_changed,
      std::move(callback), persisted_data, is_update_check_only,
      base::BindRepeating(&GetAvailableSpace), component_factory_);
  CHECK(!update_contexts_.contains(update_context->session_id));
  // The context must be in the map before the provider runs. A provider may reply at once, and a
  // reply of the wrong length goes straight to UpdateComplete, which CHECKs that the context is
  // there.
  update_contexts_.emplace(update_context->session_id, update_context);

  // Logged with its text: a caller that passes no provider is broken.
  CHECK_EQ(crx_components_provider.is_null(), false);
  std::move(crx_components_provider)
      .Run(ids,
           base::BindOnce(&UpdateEngine::StartOperation,
                          base::SharedRef<UpdateEngine>(this), update_context));

  // A check cannot be cancelled through the return value, so its caller gets the empty closure.
  if (is_update_check_only) {
    return do_nothing;
  }
  // The closure holds a reference to the context, so it can still be run after the operation has
  // ended. The flag marks the whole context as cancelled, while the loop interrupts whatever each
  // component is doing now. Taking an action removes it from the component, so a second run does
  // not repeat it.
  return base::BindRepeating(
      [](const base::SharedRef<UpdateContext>& update_context) {
        update_context->is_cancelled = true;
        for (const auto& [id, component] : update_context->components) {
          base::OnceClosure cancel = component->TakeStateCancelAction();
          if (cancel) {
            std::move(cancel).Run();
          }
        }
      },
      update_context);
}

void UpdateEngine::StartOperation(
    base::SharedRef<UpdateContext> update_context,
    const std::vector<std::optional<CrxComponent>>& crx_components) {
  // Descriptions are matched to ids by index, so a reply of another length cannot be assigned at
  // all.
  if (crx_components.size() != update_context->ids.size()) {
    // Through the normal end, so that the context does not stay behind.
    UpdateComplete(update_context, UpdateClientError::kBadCrxData);
    return;
  }

  // An id named twice is handled once, with its first description.
  std::set<std::string> seen;
  for (size_t i = 0; i < update_context->ids.size(); ++i) {
    const std::string& id = update_context->ids[i];
    if (!seen.insert(id).second) {
      continue;
    }
    Component& component = *update_context->components.at(id);
    CHECK_EQ(component.state(), ComponentState::kNew);
    const std::optional<CrxComponent>& crx_component = crx_components[i];
    // A description counts only if it is present and its own id is the one asked for. Otherwise
    // the id skips the update check and goes directly into component_queue, its component having
    // no description.
    if (crx_component && GetCrxComponentId(*crx_component) == id) {
      component.set_crx_component(*crx_component);
      component.set_previous_version(crx_component->version);
      component.set_previous_fp(crx_component->fingerprint);
      update_context->components_to_check_for_updates.push_back(id);
    } else {
      // These ids come ahead of the checked ones, which UpdateCheckComplete appends later. With x
      // undescribed and y described, the queue becomes x, then y.
      update_context->component_queue.push_back(id);
    }
  }

  // With nothing to ask the server about, no checker is created and the queue is worked through
  // directly.
  if (update_context->components_to_check_for_updates.empty()) {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::HandleComponent,
                       base::SharedRef<UpdateEngine>(this), update_context));
  } else {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::RunUpdateCheck,
                       base::SharedRef<UpdateEngine>(this), update_context));
  }
}

void UpdateEngine::RunUpdateCheck(
    base::SharedRef<UpdateContext> update_context) {
  // Handle moves each component from kNew to kChecking, the state UpdateCheckComplete insists on.
  // Its completion is empty because the checker's answer, not the component, drives the next step.
  for (const std::string& id :
       update_context->components_to_check_for_updates) {
    update_context->components.at(id)->Handle(base::BindOnce([] {}));
  }
  // The context owns the checker, so it outlives this call while the answer is outstanding.
  update_context->update_checker = update_checker_factory_.Run(config_);
  CHECK(update_context->update_checker);
  update_context->update_checker->CheckForUpdates(
      update_context, config_->ExtraRequestParams(),
      base::BindOnce(&UpdateEngine::OnUpdateCheckDone,
                     base::SharedRef<UpdateEngine>(this), update_context));
}

void UpdateEngine::OnUpdateCheckDone(
    base::SharedRef<UpdateContext> update_context,
    std::optional<ProtocolResults> results,
    ErrorCategory error_category,
    int error,
    int retry_after_sec) {
  // A negative value leaves the stored throttle alone and 0 clears it. 7200 blocks background
  // requests for two hours; 172800 would be two days and is cut to one.
  if (retry_after_sec >= 0) {
    update_context->persisted_data->SetThrottleUpdatesUntil(
        retry_after_sec == 0
            ? base::Time()
            : base::Time::Now() +
                  std::min(base::Seconds(retry_after_sec), kMaxThrottle));
  }
  // Kept until the queue is empty, when HandleComponent turns it into the result of the whole
  // operation.
  update_context->update_check_error = error;

  const std::vector<std::string>& ids =
      update_context->components_to_check_for_updates;
  // Each component calls the barrier once it has taken in its result; the last call starts
  // UpdateCheckComplete. StartOperation comes this way only when there are ids to check, so the
  // count is not 0.
  base::RepeatingCallback<void(bool)> barrier = MakeBarrier(
      ids.size(),
      base::BindOnce(&UpdateEngine::UpdateCheckComplete,
                     base::SharedRef<UpdateEngine>(this), update_context));

  if (error != 0) {
    CHECK(!results);
    // The request failed as a whole, so each checked component gets the same error.
    for (const std::string& id : ids) {
      update_context->components.at(id)->SetUpdateCheckResult(
          std::nullopt, ErrorCategory::kUpdateCheck, error, barrier);
    }
    return;
  }

  CHECK(results);
  // The pointers refer into `results`, which lives until this function returns. If the server
  // names an app id twice, the later entry wins.
  std::unordered_map<std::string, const ProtocolResult*> by_id;
  for (const ProtocolResult& result : results->list) {
    by_id[result.app_id] = &result;
  }
  for (const std::string& id : ids) {
    Component& component = *update_context->components.at(id);
    const auto it = by_id.find(id);
    // The server did not answer for this id. Entries for ids that were not asked about are never
    // looked up.
    if (it == by_id.end()) {
      component.SetUpdateCheckResult(
          std::nullopt, ErrorCategory::kUpdateCheck,
          static_cast<int>(ProtocolError::UPDATE_RESPONSE_NOT_FOUND), barrier);
      continue;
    }
    // An error status belongs to this component alone. update_check_error stays 0, so the
    // operation can still end with kNone.
    const CategorizedError status_error = StatusToError(it->second->status);
    component.SetUpdateCheckResult(*it->second, status_error.category,
                                   status_error.code, barrier);
  }
}

void UpdateEngine::UpdateCheckComplete(
    base::SharedRef<UpdateContext> update_context) {
  // Each component leaves kChecking here, now that its result is set. The empty completion is
  // deliberate: the task posted below starts the walk through the queue, and a completion here
  // would start it again.
  for (const std::string& id :
       update_context->components_to_check_for_updates) {
    update_context->component_queue.push_back(id);
    Component& component = *update_context->components.at(id);
    CHECK_EQ(component.state(), ComponentState::kChecking);
    component.Handle(base::BindOnce([] {}));
  }
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(&UpdateEngine::HandleComponent,
                     base::SharedRef<UpdateEngine>(this), update_context));
}

// Performs one step for the component at the front of the queue, or ends the operation when the
// queue is empty. The component stays at the front until it is fully handled, so it usually comes
// by here several times.
void UpdateEngine::HandleComponent(
    base::SharedRef<UpdateContext> update_context) {
  if (update_context->component_queue.empty()) {
    // Only a failed update check makes the operation fail. Errors of single components are left to
    // their own state and events.
    const UpdateClientError error = update_context->update_check_error != 0
                                        ? UpdateClientError::kUpdateCheckFailed
                                        : UpdateClientError::kNone;
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(&UpdateEngine::UpdateComplete,
                                  base::SharedRef<UpdateEngine>(this),
                                  update_context, error));
    return;
  }

  const std::string& id = update_context->component_queue.front();
  Component& component = *update_context->components.at(id);
  // The pause between two updates applies only when the next component has an update to carry out;
  // others go ahead at once.
  if (!update_context->next_update_delay.is_zero() &&
      component.is_update_available()) {
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::HandleComponent,
                       base::SharedRef<UpdateEngine>(this), update_context),
        update_context->next_update_delay);
    // Cleared so that the delayed task goes on with the component; otherwise it would find the
    // same delay and wait again.
    update_context->next_update_delay = base::TimeDelta();
    return;
  }

  component.Handle(base::BindOnce(&UpdateEngine::HandleComponentComplete,
                                  base::SharedRef<UpdateEngine>(this),
                                  update_context));
}

void UpdateEngine::HandleComponentComplete(
    base::SharedRef<UpdateContext> update_context) {
  CHECK(!update_context->component_queue.empty());
  const std::string id = update_context->component_queue.front();
  Component& component = *update_context->components.at(id);

  // The component has further states to go through. It stays at the front, and the next step comes
  // as a new task.
  if (!component.is_handled()) {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(&UpdateEngine::HandleComponent,
                       base::SharedRef<UpdateEngine>(this), update_context));
    return;
  }

  // Remembered for whichever component comes next, where HandleComponent applies it.
  update_context->next_update_delay = component.GetUpdateDuration();
  // `component` refers into the components map and not into the queue, so it stays valid after the
  // pop.
  update_context->component_queue.pop_front();

  std::vector<base::Value::Dict> events = component.GetEvents();
  base::OnceClosure next =
      base::BindOnce(&UpdateEngine::HandleComponent,
                     base::SharedRef<UpdateEngine>(this), update_context);
  // Without events the next component follows as a new task. With events it waits until the ping
  // manager runs `next`, so pings and updates of one operation do not overlap.
  if (events.empty()) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(next));
    return;
  }
  // A ping needs the description, so a component that never received one must not produce events.
  CHECK(component.crx_component());
  ping_manager_->SendPing(component.session_id(), *component.crx_component(),
                          std::move(events), std::move(next));
}

// Ends the operation exactly once: a second call for the same context would fail the CHECK. The
// context leaves the map before the callback is posted, so GetUpdateState no longer finds it when
// the caller hears of the end.
void UpdateEngine::UpdateComplete(base::SharedRef<UpdateContext> update_context,
                                  UpdateClientError error) {
  const auto it = update_contexts_.find(update_context->session_id);
  CHECK(it != update_contexts_.end());
  update_contexts_.erase(it);
  PostCallback(std::move(update_context->callback), error);
}

void UpdateEngine::SendPing(const CrxComponent& crx_component,
                            const PingEventParams& ping_params,
                            UpdateClientCallback callback) {
  // Opens no context, so GetUpdateState does not see a ping. The caller gets kNone whenever
  // SendEventPing runs its callback, as that callback carries no outcome.
  SendEventPing(ping_manager_, crx_component, ping_params,
                base::BindOnce(
                    [](UpdateClientCallback callback) {
                      std::move(callback).Run(UpdateClientError::kNone);
                    },
                    std::move(callback)));
}

// Looks through the open contexts and takes the first that has a component for `id`. Returns false
// and leaves `update_item` as it was when there is none, which includes ids whose operation has
// ended.
bool UpdateEngine::GetUpdateState(const std::string& id,
                                  CrxUpdateItem* update_item) const {
  for (const auto& [session_id, update_context] : update_contexts_) {
    const auto it = update_context->components.find(id);
    if (it != update_context->components.end()) {
      *update_item = it->second->GetCrxUpdateItem();
      return true;
    }
  }
  return false;
}

}  // namespace update_client
