// Carries out the operations the update client's tasks hand it: an update
// or install of a list of applications, a check of one, and one event ping.
// Each update, install or check is one update context: one component per
// application, one update check for those the caller described, then the
// components one at a time, each pinged when it has ended, and one result
// for the whole operation. The server's retry-after time is kept as a
// throttle that background operations honour.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "components/update_client/component.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/ping_manager.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class UpdateClientPersistedData;

// The free bytes on the volume of a path; -1 when unknown.
using AvailableSpaceCallback =
    base::RepeatingCallback<int64_t(const base::FilePath& path)>;

// The state of one operation. Every posted step of the operation holds a
// reference.
struct UpdateContext : public base::ThreadSafeRefCounted<UpdateContext> {
  UpdateContext(base::SharedRef<Configurator> config,
                bool is_foreground,
                bool is_install,
                const std::vector<std::string>& ids,
                ItemChangedCallback item_changed_callback,
                UpdateClientCallback callback,
                UpdateClientPersistedData* persisted_data,
                bool is_update_check_only,
                AvailableSpaceCallback get_available_space,
                const ComponentFactory& component_factory);
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  base::SharedRef<Configurator> config;
  // Interactive: never throttled.
  const bool is_foreground;
  // Decides the event type of the completion pings.
  const bool is_install;
  // Set by the operation's cancel action; the states notice it.
  bool is_cancelled = false;
  // In the caller's order, duplicates kept.
  const std::vector<std::string> ids;
  // One per distinct id.
  std::map<std::string, std::unique_ptr<Component>> components;
  ItemChangedCallback item_changed_callback;
  UpdateClientCallback callback;
  std::unique_ptr<UpdateChecker> update_checker;
  std::vector<std::string> components_to_check_for_updates;
  int update_check_error = 0;
  // The ids still to be handled, front first.
  std::deque<std::string> component_queue;
  base::TimeDelta next_update_delay;
  // "{" + a random UUID + "}".
  const std::string session_id;
  UpdateClientPersistedData* const persisted_data;
  // Stops before anything is downloaded.
  const bool is_update_check_only;
  AvailableSpaceCallback get_available_space;

 private:
  friend class base::ThreadSafeRefCounted<UpdateContext>;
  ~UpdateContext();
};

class UpdateEngine : public base::ThreadSafeRefCounted<UpdateEngine> {
 public:
  UpdateEngine(base::SharedRef<Configurator> config,
               UpdateChecker::Factory update_checker_factory,
               base::SharedRef<PingManager> ping_manager,
               ItemChangedCallback item_changed_callback,
               ComponentFactory component_factory);
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Returns the operation's cancel action.
  base::RepeatingClosure Update(bool is_foreground,
                                bool is_install,
                                const std::vector<std::string>& ids,
                                CrxComponentsProvider crx_components_provider,
                                ItemChangedCallback item_changed_callback,
                                UpdateClientCallback callback);

  void CheckForUpdate(bool is_foreground,
                      const std::string& id,
                      CrxComponentsProvider crx_components_provider,
                      ItemChangedCallback item_changed_callback,
                      UpdateClientCallback callback);

  // The ping's own outcome never reaches `callback`, which gets kNone.
  void SendPing(const CrxComponent& crx_component,
                const PingEventParams& ping_params,
                UpdateClientCallback callback);

  // The record of the first operation (by session id) that holds `id`.
  bool GetUpdateState(const std::string& id, CrxUpdateItem* update_item) const;

 private:
  friend class base::ThreadSafeRefCounted<UpdateEngine>;
  ~UpdateEngine();

  base::RepeatingClosure InvokeOperation(
      bool is_foreground,
      bool is_update_check_only,
      bool is_install,
      const std::vector<std::string>& ids,
      CrxComponentsProvider crx_components_provider,
      ItemChangedCallback item_changed_callback,
      UpdateClientCallback callback);
  void StartOperation(
      base::SharedRef<UpdateContext> update_context,
      const std::vector<std::optional<CrxComponent>>& crx_components);
  void RunUpdateCheck(base::SharedRef<UpdateContext> update_context);
  void OnUpdateCheckDone(base::SharedRef<UpdateContext> update_context,
                         std::optional<ProtocolResults> results,
                         ErrorCategory error_category,
                         int error,
                         int retry_after_sec);
  void UpdateCheckComplete(base::SharedRef<UpdateContext> update_context);
  void HandleComponent(base::SharedRef<UpdateContext> update_context);
  void HandleComponentComplete(base::SharedRef<UpdateContext> update_context);
  void UpdateComplete(base::SharedRef<UpdateContext> update_context,
                      UpdateClientError error);

  base::SharedRef<Configurator> config_;
  UpdateChecker::Factory update_checker_factory_;
  base::SharedRef<PingManager> ping_manager_;
  ItemChangedCallback item_changed_callback_;
  ComponentFactory component_factory_;
  std::map<std::string, base::SharedRef<UpdateContext>> update_contexts_;
};

// The (category, code) that an application's "updatecheck" status means;
// "ok" and "noupdate" are success.
CategorizedError StatusToError(const std::string& status);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_ENGINE_H_
