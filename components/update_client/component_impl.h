// The state machine of one application in one operation: from the update
// check through its pipeline to the end, with the events for the ping and
// the progress records for observers.
#ifndef COMPONENTS_UPDATE_CLIENT_COMPONENT_IMPL_H_
#define COMPONENTS_UPDATE_CLIENT_COMPONENT_IMPL_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/weak_ref.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"
#include "components/update_client/component.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/pipeline.h"

namespace update_client {

// Advances when its owner calls Handle, again and again until is_handled(); the check's answer
// comes in through SetUpdateCheckResult while state() is kChecking.
class ComponentImpl : public Component {
 public:
  // One state of one component; its DoHandle ends with exactly one of
  // TransitionState or EndState, and the change happens in a later task.
  class State {
   public:
    using NextStateCallback = base::OnceCallback<void(std::unique_ptr<State>)>;

    State(ComponentImpl* component, ComponentState state);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State();

    void Handle(NextStateCallback callback);
    ComponentState state() const { return state_; }
    // Moves the closure out, so it can be taken once: a second call returns a null one unless the
    // state has set another.
    base::OnceClosure TakeCancelAction() { return std::move(cancel_); }

   protected:
    virtual void DoHandle() = 0;
    void TransitionState(std::unique_ptr<State> next);
    void EndState();
    ComponentImpl& component() { return *component_; }
    void set_cancel_action(base::OnceClosure cancel) {
      cancel_ = std::move(cancel);
    }

   private:
    const ComponentState state_;
    // Must not be null, since component() dereferences it unchecked. The component owns its state
    // through state_, so it outlives this pointer.
    ComponentImpl* const component_;
    NextStateCallback callback_;
    base::OnceClosure cancel_;
  };

  ComponentImpl(const UpdateContext& update_context,
                const std::string& id,
                base::SharedRef<OperationFactory> operation_factory);
  ~ComponentImpl() override;

  // Component:
  void Handle(base::OnceClosure callback_handle_complete) override;
  void SetUpdateCheckResult(const std::optional<ProtocolResult>& result,
                            ErrorCategory error_category,
                            int error,
                            base::OnceCallback<void(bool)> callback) override;
  CrxUpdateItem GetCrxUpdateItem() const override;
  base::TimeDelta GetUpdateDuration() const override;
  std::vector<base::Value::Dict> GetEvents() const override;
  ComponentState state() const override;
  base::OnceClosure TakeStateCancelAction() override;

  void NotifyObservers() const;
  // Adds "previousversion" and "nextversion" when known.
  void AppendEvent(base::Value::Dict event);
  base::Value::Dict MakeEventUpdateComplete() const;

  ErrorCategory error_category() const { return error_category_; }
  int error_code() const { return error_code_; }
  int extra_code1() const { return extra_code1_; }
  const base::Version& next_version() const { return next_version_; }

 private:
  class StateNew;
  class StateChecking;
  class StateCanUpdate;
  class StateUpdating;
  class StateUpdated;
  class StateUpToDate;
  class StateUpdateError;

  void ChangeState(std::unique_ptr<State> next);
  void SetError(const CategorizedError& error);
  bool IsCancelled() const;

  const base::SharedRef<OperationFactory> operation_factory_;
  std::optional<PreparedPipeline> pipeline_;
  base::TimeTicks last_check_;
  base::TimeTicks update_begin_;
  // Falls back to the current version when the answer names none: with 1.0 in the description,
  // this becomes 1.0.
  base::Version next_version_;
  // -1 means that no progress has been reported yet, which 0 bytes could not express.
  int64_t downloaded_bytes_ = -1;
  int64_t total_bytes_ = -1;
  // Stays -1 until a usable value comes; out-of-range reports are dropped, so 150, -1 and then 40
  // leave 40.
  int32_t install_progress_ = -1;
  ErrorCategory error_category_ = ErrorCategory::kNone;
  // Zero does not mean success: an install can fail with category kInstall and code 0, so look at
  // error_category_ to tell the two apart.
  int32_t error_code_ = 0;
  int32_t extra_code1_ = 0;
  std::optional<CrxInstaller::Result> installer_result_;
  std::map<std::string, std::string> custom_attrs_;
  std::vector<base::Value::Dict> events_;
  base::OnceClosure callback_handle_complete_;
  // Declared after the data its states work on, so it is destroyed while that data still exists.
  std::unique_ptr<State> state_;
  // The phase reported by the running pipeline, kept apart from state_. No State class stands for
  // kDownloading, so an item can say kDownloading while the state itself is updating.
  ComponentState pipeline_state_ = ComponentState::kNew;
  // Last, so that it is destroyed first and weak references held by pending tasks are void before
  // the other members go.
  base::WeakRefFactory<ComponentImpl> weak_factory_{this};
};

// Makes state-machine components whose pipelines' operations come from
// `operation_factory`.
ComponentFactory MakeComponentFactory(
    base::SharedRef<OperationFactory> operation_factory);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_COMPONENT_IMPL_H_
