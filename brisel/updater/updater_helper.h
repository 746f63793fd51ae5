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

// What the update service needs of the maker's telemetry exporter: it turns
// validated log-message dictionaries ("severity", "file", "line",
// "message_start", "str", optionally "str_bytes") into log records.
class OtelLogRecordSink {
 public:
  virtual ~OtelLogRecordSink() = default;
  virtual void EmitOtelLogRecords(const base::Value::List& entries) = 0;
};

class UpdaterHelper {
 public:
  virtual ~UpdaterHelper() = default;

  // Right after the object is made: from here on every log message is also
  // buffered for the telemetry export.
  virtual void OnLoggingInitialized() = 0;

  // After crash reporting has started (or was found unavailable): the
  // device's identity into the crash annotations.
  virtual void SetDeviceCrashKey() = 0;

  // After the scope's global preferences were made (`prefs` may be null):
  // the user's identity into the crash annotations.
  virtual void SetIdentityCrashKeys(prefs::PrefService* prefs) = 0;

  // Called for each update service made: a served one (with a fetcher
  // callback and its preferences) or a client's proxy (neither). The hook
  // may keep the service to flush its telemetry through it.
  virtual void OnUpdateServiceCreated(
      base::SharedRef<UpdateService> update_service,
      NetworkFetcherCreateCallback network_fetcher_create_callback,
      prefs::PrefService* prefs) = 0;

  // Drops the update service kept by `OnUpdateServiceCreated`.
  virtual void ReleaseUpdateService() = 0;

  // Called as the last step of making each update context; never fails.
  virtual void OnUpdateContextCreated(
      update_client::Configurator& config,
      const update_client::UpdateContext& context) = 0;

  // Flushes the buffered telemetry (and, in a server, its exporter), or
  // skips the flush when no service is held, and then runs `done`, always
  // exactly once.
  virtual void OnAppShutdown(base::OnceClosure done) = 0;

  // The exporter of a server process, or null.
  virtual OtelLogRecordSink* GetOtelLoggerHolder() = 0;
};

// The object in the slot, or null. Read and written on the main sequence.
UpdaterHelper* GetUpdaterHelper();
// Not owned; null empties the slot.
void SetUpdaterHelper(UpdaterHelper* helper);

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATER_HELPER_H_
