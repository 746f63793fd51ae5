// The update client: the one entry into the update protocol engine. The
// update service makes one per configurator and asks it to install one
// application, update a list of them, check one, or send one event ping;
// every request completes with an UpdateClientError, always posted.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/crx_update_item.h"

namespace update_client {

class Configurator;
class OperationFactory;

enum class UpdateClientError : int32_t {
  kNone = 0,
  // An install of an application that a running or queued task covers.
  kUpdateInProgress = 1,
  kUpdateCanceled = 2,
  // A background operation met the server's throttle time.
  kRetryLater = 3,
  kUpdateCheckFailed = 5,
  // An empty id list, or a ping for a component without an app id.
  kInvalidArgument = 7,
  // The components provider answered a list of the wrong length.
  kBadCrxData = 8,
};

// Given the ids, answers through the reply one entry per id, in order; an
// absent entry means the caller has no such application. May answer at once
// or later.
using CrxComponentsProvider = base::OnceCallback<void(
    const std::vector<std::string>& ids,
    base::OnceCallback<void(const std::vector<std::optional<CrxComponent>>&)>
        reply)>;

// Runs each time an application's progress record changes.
using ItemChangedCallback =
    base::RepeatingCallback<void(const CrxUpdateItem& item)>;

using UpdateClientCallback = base::OnceCallback<void(UpdateClientError error)>;

// One event ping.
struct PingEventParams {
  int32_t event_type = 0;
  int32_t result = 0;
  int32_t error_category = 0;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  std::string app_command_id;
};

class UpdateClientObserver {
 public:
  virtual ~UpdateClientObserver() = default;
  virtual void OnItemChanged(const CrxUpdateItem& item) = 0;
};

class UpdateClient : public base::ThreadSafeRefCounted<UpdateClient> {
 public:
  UpdateClient() = default;
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // The observer is not owned; adding one twice is a programming error.
  virtual void AddObserver(UpdateClientObserver* observer) = 0;
  virtual void RemoveObserver(UpdateClientObserver* observer) = 0;

  // Runs at once, beside whatever runs; refused with kUpdateInProgress when
  // a task already covers the id. The returned closure cancels the install.
  virtual base::RepeatingClosure Install(
      const std::string& id,
      CrxComponentsProvider crx_components_provider,
      ItemChangedCallback item_changed_callback,
      UpdateClientCallback callback) = 0;

  // Update and check requests run one at a time, in order.
  virtual void CheckForUpdate(const std::string& id,
                              CrxComponentsProvider crx_components_provider,
                              ItemChangedCallback item_changed_callback,
                              bool is_foreground,
                              UpdateClientCallback callback) = 0;
  virtual void Update(const std::vector<std::string>& ids,
                      CrxComponentsProvider crx_components_provider,
                      ItemChangedCallback item_changed_callback,
                      bool is_foreground,
                      UpdateClientCallback callback) = 0;

  // Runs at once, beside whatever runs.
  virtual void SendPing(const CrxComponent& crx_component,
                        PingEventParams ping_params,
                        UpdateClientCallback callback) = 0;

  // Fills `update_item` only when an operation holds the id.
  virtual bool GetCrxUpdateState(const std::string& id,
                                 CrxUpdateItem* update_item) const = 0;

  // Whether a running or queued task covers the id.
  virtual bool IsUpdating(const std::string& id) const = 0;

  // Cancels the queued tasks and asks the running ones to stop; no queued
  // task starts afterwards.
  virtual void Stop() = 0;

  // Deletes the download directories created before `created_before`,
  // unless tasks run or wait; `callback` is posted either way.
  virtual void CleanupStaleDownloads(base::Time created_before,
                                     base::OnceClosure callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateClient>;
  virtual ~UpdateClient() = default;
};

// A new update client for `config`, with its own ping manager and engine,
// that checks through the configured update servers and runs each
// application's pipeline with the real operations.
base::SharedRef<UpdateClient> UpdateClientFactory(
    base::SharedRef<Configurator> config);

// The same with the operations `operation_factory` makes, for tests that
// stand in for downloads and installs.
base::SharedRef<UpdateClient> UpdateClientFactory(
    base::SharedRef<Configurator> config,
    base::SharedRef<OperationFactory> operation_factory);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CLIENT_H_
