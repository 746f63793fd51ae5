// One application taking part in one update, check or install operation:
// the engine drives it one step at a time with Handle until it has ended,
// hands it its update-check result, reads its progress record and sends
// its events as a ping. Owned by the operation's update context.
//
// The state machine itself lives in implementations of this class; the
// engine makes components only through a ComponentFactory, so that it does
// not depend on how the steps are carried out.
#ifndef COMPONENTS_UPDATE_CLIENT_COMPONENT_H_
#define COMPONENTS_UPDATE_CLIENT_COMPONENT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class UpdateContext;

class Component {
 public:
  // `id` may not be empty.
  Component(const UpdateContext& update_context, const std::string& id);
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  virtual ~Component();

  // Runs the current state's step; `callback_handle_complete` is posted
  // once the step has changed the state (or ended the machine).
  virtual void Handle(base::OnceClosure callback_handle_complete) = 0;

  // Hands the component its answer from the update check; `callback` runs
  // once the answer has been taken in.
  virtual void SetUpdateCheckResult(
      const std::optional<ProtocolResult>& result,
      ErrorCategory error_category,
      int error,
      base::OnceCallback<void(bool)> callback) = 0;

  virtual CrxUpdateItem GetCrxUpdateItem() const = 0;

  // How long the update itself has taken, capped by the configurator.
  virtual base::TimeDelta GetUpdateDuration() const = 0;

  // The events for the ping, in the order they were recorded.
  virtual std::vector<base::Value::Dict> GetEvents() const = 0;

  // The value of the current state.
  virtual ComponentState state() const = 0;

  // The current state's action that stops its running step, taken out of
  // the state; empty when it has none (left).
  virtual base::OnceClosure TakeStateCancelAction() = 0;

  const std::string& id() const { return id_; }
  std::string session_id() const;
  bool is_foreground() const;

  const std::optional<CrxComponent>& crx_component() const {
    return crx_component_;
  }
  void set_crx_component(const CrxComponent& crx_component) {
    crx_component_ = crx_component;
  }
  const base::Version& previous_version() const { return previous_version_; }
  void set_previous_version(const base::Version& version) {
    previous_version_ = version;
  }
  const std::string& previous_fp() const { return previous_fp_; }
  void set_previous_fp(const std::string& fingerprint) {
    previous_fp_ = fingerprint;
  }
  bool is_update_available() const { return is_update_available_; }
  // The state machine has ended.
  bool is_handled() const { return is_handled_; }

 protected:
  const UpdateContext& update_context() const { return update_context_; }
  void set_is_update_available(bool available) {
    is_update_available_ = available;
  }
  void set_is_handled(bool handled) { is_handled_ = handled; }

 private:
  const UpdateContext& update_context_;
  const std::string id_;
  std::optional<CrxComponent> crx_component_;
  base::Version previous_version_;
  std::string previous_fp_;
  bool is_update_available_ = false;
  bool is_handled_ = false;
};

// Makes the component of `id` for `context`.
using ComponentFactory = base::RepeatingCallback<std::unique_ptr<Component>(
    const UpdateContext& context,
    const std::string& id)>;

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_COMPONENT_H_
