// Components for tests of the engine and the front: a small machine that
// takes the same road as the real one (new, checking, then up to date, can
// update, updating, updated, or error) one posted step per Handle, records
// what it was told in a shared log, and appends a completion event when an
// update ends or fails after the check.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_FAKE_COMPONENT_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_FAKE_COMPONENT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/weak_ref.h"
#include "components/update_client/component.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

struct FakeComponentLog {
  FakeComponentLog();
  ~FakeComponentLog();

  // A factory of components that write here; the log outlives them.
  ComponentFactory MakeFactory();

  // Every state each id entered, in order.
  std::map<std::string, std::vector<ComponentState>> states;
  // The error each id got from the update check.
  std::map<std::string, CategorizedError> check_results;
  // The status of the result each id got, when it got one.
  std::map<std::string, std::string> check_statuses;
  // Runs of the cancel actions of updating states, by id.
  std::map<std::string, int> cancels;
  // The ids whose machine has ended, in the order they ended.
  std::vector<std::string> ended;
  int components_made = 0;
};

class FakeComponent : public Component {
 public:
  FakeComponent(const UpdateContext& context,
                const std::string& id,
                FakeComponentLog* log);
  ~FakeComponent() override;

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

 private:
  // Posts the change, then the engine's continuation.
  void ChangeState(std::optional<ComponentState> next);
  void ApplyChange(std::optional<ComponentState> next);
  void AppendCompletionEvent(bool succeeded);

  FakeComponentLog* const log_;
  ComponentState state_ = ComponentState::kNew;
  base::OnceClosure callback_handle_complete_;
  base::OnceClosure cancel_action_;
  bool has_check_result_ = false;
  std::optional<ProtocolResult> result_;
  CategorizedError error_;
  std::vector<base::Value::Dict> events_;
  base::WeakRefFactory<FakeComponent> weak_factory_{this};
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_FAKE_COMPONENT_H_
