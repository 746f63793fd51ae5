// The maker's hook object: it fills the crash annotations of the device and
// user identity, records the session id of every update context in the
// preferences, decides where the process's buffered log entries leave it
// (through the update service it was given) and, in a server process,
// owns the OTLP log exporter and its HTTP-client registration.
#ifndef FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
#define FERROW_UPDATER_UPDATER_HELPER_IMPL_H_

#include <memory>
#include <string_view>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_helper.h"

namespace ferrow {

class NetworkFetcherCreateCallbackRegistration;
class OtelLoggerHolder;

// The preference that holds the session id of the last update context.
inline constexpr char kLastSessionIdPref[] = "zel_last_session_id";

// The four crash annotations the hooks fill, 1024 bytes each.
inline constexpr char kDeviceIdAnnotation[] = "sentry[user][device_id]";
inline constexpr char kEmailAnnotation[] = "sentry[user][email]";
inline constexpr char kUserTenantIdAnnotation[] = "sentry[user][tenant_id]";
inline constexpr char kTagsTenantIdAnnotation[] = "sentry[tags][tenant_id]";
inline constexpr size_t kIdentityAnnotationSize = 1024;

class UpdaterHelperImpl : public updater::UpdaterHelper {
 public:
  // The exporter reads its gateway settings from `constants`, the build's
  // own when none is given.
  explicit UpdaterHelperImpl(
      base::SharedRef<updater::ExternalConstants> constants = nullptr);
  UpdaterHelperImpl(const UpdaterHelperImpl&) = delete;
  UpdaterHelperImpl& operator=(const UpdaterHelperImpl&) = delete;
  ~UpdaterHelperImpl() override;

  // updater::UpdaterHelper:
  void OnLoggingInitialized() override;
  void SetDeviceCrashKey() override;
  void SetIdentityCrashKeys(prefs::PrefService* prefs) override;
  void OnUpdateServiceCreated(
      base::SharedRef<updater::UpdateService> update_service,
      updater::NetworkFetcherCreateCallback network_fetcher_create_callback,
      prefs::PrefService* prefs) override;
  void ReleaseUpdateService() override;
  void OnUpdateContextCreated(
      update_client::Configurator& config,
      const update_client::UpdateContext& context) override;
  void OnAppShutdown(base::OnceClosure done) override;
  updater::OtelLogRecordSink* GetOtelLoggerHolder() override;

  void UseUpdateServiceForOtelFlush(
      base::SharedRef<updater::UpdateService> service);
  void EnsureOtelExporter(updater::NetworkFetcherCreateCallback fetcher_create,
                          prefs::PrefService* prefs);
  void FlushOtelBufferThroughService(base::OnceClosure done);

  bool has_flush_service_for_testing() const { return !!flush_service_; }

 private:
  // Ends the run once its last flush has answered or its limit passed.
  void EndShutdown(bool at_limit);

  const base::SharedRef<updater::ExternalConstants> constants_;
  std::unique_ptr<OtelLoggerHolder> exporter_;
  std::unique_ptr<NetworkFetcherCreateCallbackRegistration>
      fetcher_registration_;
  base::SharedRef<updater::UpdateService> flush_service_;
  // The end of the run, until its last flush answers or its limit passes.
  base::OnceClosure shutdown_complete_;
  base::WeakRefFactory<UpdaterHelperImpl> weak_factory_{this};
};

// The value of one of the four annotations; empty when unset.
std::string_view GetIdentityAnnotationForTesting(const char* name);
void ClearIdentityAnnotationsForTesting();

}  // namespace ferrow

#endif  // FERROW_UPDATER_UPDATER_HELPER_IMPL_H_
