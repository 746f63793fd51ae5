// The process-wide slot of the maker's hook object. The updater's main
// function makes the object and stores it here; code of the update client
// and of the updater reads the slot and, when an object is there, calls
// its hook at a fixed point of its own work. The object's code is the
// maker's (ferrow/updater); this interface lets lower layers call it.
#ifndef BRISEL_UPDATER_UPDATER_HELPER_H_
#define BRISEL_UPDATER_UPDATER_HELPER_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"

namespace prefs {
class PrefService;
}

namespace update_client {
class Configurator;
struct UpdateContext;
}  // namespace update_client

namespace updater {

class NetworkFetcher;
class UpdateService;

using NetworkFetcherCreateCallback =
    base::RepeatingCallback<std::unique_ptr<NetworkFetcher>()>;

class UpdaterHelper {
 public:
  virtual ~UpdaterHelper() = default;

  // Called as the last step of making each update context; never fails.
  virtual void OnUpdateContextCreated(
      update_client::Configurator& config,
      const update_client::UpdateContext& context) = 0;

  // Called once the served update service exists; the hook may keep the
  // service to flush its telemetry through it. `prefs` outlives the
  // service.
  virtual void OnUpdateServiceCreated(
      base::SharedRef<UpdateService> update_service,
      NetworkFetcherCreateCallback network_fetcher_create_callback,
      prefs::PrefService* prefs) = 0;

  // Flushes the buffered telemetry, or skips the flush when no service is
  // held, and then runs `done`, always exactly once.
  virtual void OnAppShutdown(base::OnceClosure done) = 0;

  // Drops the update service kept by `OnUpdateServiceCreated`.
  virtual void ReleaseUpdateService() = 0;

  // Turns log-message dictionaries ("severity", "file", "line",
  // "message_start", "str") into telemetry log records; false when the hook
  // holds no telemetry export.
  virtual bool EmitOtelLogRecords(const base::Value::List& messages) = 0;
};

// The object in the slot, or null. Read and written on the main sequence.
UpdaterHelper* GetUpdaterHelper();
// Not owned; null empties the slot.
void SetUpdaterHelper(UpdaterHelper* helper);

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_HELPER_H_
