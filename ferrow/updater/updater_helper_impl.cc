/*
 * Connects the updater's lifecycle hooks to crash annotations and log delivery. Log entries wait
 * in the process-wide OtelLogBuffer; its flush callback posts a task to the sequence that supplied
 * the update service, and that task sends the entries through the service. A service that comes
 * with a fetcher callback also brings an exporter, which lives until shutdown. Shutdown makes one
 * last flush under a time limit, then takes down the exporter and the fetcher registration. Posted
 * tasks hold the object weakly, so they may outlive it.
 */
#include "ferrow/updater/updater_helper_impl.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/debug/crash_annotation.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/current_task_runner.h"
#include "base/time/time.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/configurator.h"
#include "components/update_client/update_engine.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/otel_http_client.h"
#include "ferrow/updater/otel_log_buffer.h"
#include "ferrow/updater/otel_logger_holder.h"

namespace ferrow {
namespace {

// How long the end of a run waits for its last telemetry flush.
constexpr base::TimeDelta kShutdownFlushLimit = base::Seconds(5);

// One crash-kit string annotation with its own value buffer; registered
// with the kit on first use and never freed.
struct IdentityAnnotation {
  // The annotation is given the address of the buffer, so the struct must stay where it was
  // allocated. The buffer is declared first and is therefore zeroed before the annotation is
  // constructed.
  explicit IdentityAnnotation(const char* name)
      : annotation(base::debug::CrashAnnotation::Type::kString, name, buffer) {}
  char buffer[kIdentityAnnotationSize] = {};
  base::debug::CrashAnnotation annotation;
};

// The first call creates all four annotations, whichever name it asks for. Names are compared by
// content, so a caller may pass a copy of the constant; an unknown name ends the process at the
// CHECK.
IdentityAnnotation& Annotation(const char* name) {
  static IdentityAnnotation* const device =
      new IdentityAnnotation(kDeviceIdAnnotation);
  static IdentityAnnotation* const email =
      new IdentityAnnotation(kEmailAnnotation);
  static IdentityAnnotation* const user_tenant =
      new IdentityAnnotation(kUserTenantIdAnnotation);
  static IdentityAnnotation* const tags_tenant =
      new IdentityAnnotation(kTagsTenantIdAnnotation);
  for (IdentityAnnotation* a : {device, email, user_tenant, tags_tenant}) {
    if (strcmp(a->annotation.name(), name) == 0) {
      return *a;
    }
  }
  CHECK(false) << "no identity annotation " << name;
  return *device;
}

void SetAnnotation(const char* name, std::string_view value) {
  IdentityAnnotation& a = Annotation(name);
  // Longer values are cut: of 1500 bytes the first 1024 are kept. No terminator is written, so
  // only the size marks the end: "xy" written over "abcdef" leaves "xycdef" in the buffer with
  // size 2.
  const size_t size = std::min(value.size(), kIdentityAnnotationSize);
  memcpy(a.buffer, value.data(), size);
  a.annotation.SetSize(static_cast<uint32_t>(size));
}

}  // namespace

UpdaterHelperImpl::UpdaterHelperImpl(
    base::SharedRef<updater::ExternalConstants> constants)
    : constants_(constants ? std::move(constants)
                           : updater::CreateExternalConstants()) {}

UpdaterHelperImpl::~UpdaterHelperImpl() = default;

void UpdaterHelperImpl::OnLoggingInitialized() {
  FERROW_VLOG(1) << "Logging initialized";
  InstallOtelLogMessageHandler();
}

void UpdaterHelperImpl::SetDeviceCrashKey() {
  std::string sid;
  // Note the sense: false is success.
  if (!GetMachineAccountSidString(&sid)) {
    SetAnnotation(kDeviceIdAnnotation, sid);
  }
}

void UpdaterHelperImpl::SetIdentityCrashKeys(prefs::PrefService* prefs) {
  if (!prefs) {
    return;
  }
  // Any result is dropped here; the device annotation is filled from the machine account SID in
  // SetDeviceCrashKey.
  GetOrCreateDeviceId(prefs);
  const prefs::PrefService::Preference* identifiers =
      prefs->FindPreference(kIdentifiersPref);
  // With the preference unregistered or never set, the annotations keep what they held. The same
  // goes below for each key that is missing from the dictionary.
  if (!identifiers || identifiers->IsDefaultOnly()) {
    return;
  }
  const base::Value::Dict& dict = prefs->GetDict(kIdentifiersPref);
  if (const std::string* email = dict.FindString("email")) {
    SetAnnotation(kEmailAnnotation, *email);
  }
  if (const std::string* tenant = dict.FindString("tenant_id")) {
    SetAnnotation(kUserTenantIdAnnotation, *tenant);
    SetAnnotation(kTagsTenantIdAnnotation, *tenant);
  }
}

void UpdaterHelperImpl::OnUpdateServiceCreated(
    base::SharedRef<updater::UpdateService> update_service,
    updater::NetworkFetcherCreateCallback network_fetcher_create_callback,
    prefs::PrefService* prefs) {
  // Only the server side passes a fetcher callback, so its presence tells the two kinds of service
  // apart.
  const bool server_side = !network_fetcher_create_callback.is_null();
  FERROW_VLOG(1) << "An update service was created"
                 << (server_side ? " (server-side)" : " (client-side)");
  if (server_side) {
    UseUpdateServiceForOtelFlush(std::move(update_service));
    EnsureOtelExporter(std::move(network_fetcher_create_callback), prefs);
    return;
  }
  const base::CommandLine* command_line = base::CommandLine::Current();
  // In a server process a client-side service is ignored, so it cannot replace the server-side one
  // as the flush route. In a client each new service replaces the one before.
  const bool in_server = command_line && command_line->HasSwitch("server");
  if (!in_server && !exporter_) {
    UseUpdateServiceForOtelFlush(std::move(update_service));
  }
}

void UpdaterHelperImpl::UseUpdateServiceForOtelFlush(
    base::SharedRef<updater::UpdateService> service) {
  // A strong reference, held until ReleaseUpdateService or OnAppShutdown drops it.
  flush_service_ = std::move(service);
  // Flushes will run on the sequence this method is called on, and the weak reference is resolved
  // only there.
  base::SharedRef<base::SequenceTaskRunner> sequence =
      base::CurrentSequencedTaskRunner();
  base::WeakRef<UpdaterHelperImpl> weak = weak_factory_.GetWeakRef();
  // Run on whichever thread logged the triggering line: it only posts.
  OtelLogBuffer::Get().SetFlushCallback(base::BindRepeating(
      [](base::SharedRef<base::SequenceTaskRunner> sequence,
         base::WeakRef<UpdaterHelperImpl> weak) {
        sequence->PostTask(
            base::Location("UseUpdateServiceForOtelFlush", __FILE__, __LINE__),
            base::BindOnce(&UpdaterHelperImpl::FlushOtelBufferThroughService,
                           weak, base::OnceClosure(base::BindOnce([] {}))));
      },
      std::move(sequence), std::move(weak)));
}

void UpdaterHelperImpl::EnsureOtelExporter(
    updater::NetworkFetcherCreateCallback fetcher_create,
    prefs::PrefService* prefs) {
  // While an exporter exists, a later call's fetcher callback is discarded and only the
  // preferences are passed on. If creation gave null, the next call tries again with its own
  // callback.
  if (!exporter_) {
    // Assignment alone would destroy the old registration only after the new one had been made.
    fetcher_registration_.reset();
    fetcher_registration_ =
        RegisterNetworkFetcherCreateCallback(std::move(fetcher_create));
    exporter_ = CreateOtelLogExporter(constants_);
  }
  if (exporter_ && prefs) {
    exporter_->SetPrefService(prefs);
  }
}

void UpdaterHelperImpl::FlushOtelBufferThroughService(base::OnceClosure done) {
  // Without a service the closure runs at once, before this method returns, and the entries stay
  // in the buffer.
  if (!flush_service_) {
    std::move(done).Run();
    return;
  }
  // The sender is bound to its own reference to the service, so it still works after OnAppShutdown
  // clears flush_service_. The buffer's reply goes to the service unchanged, which is how the
  // answer finds its way back.
  OtelLogBuffer::Get().TakeEntriesAsList(
      base::BindOnce(
          [](base::SharedRef<updater::UpdateService> service,
             base::Value::List list, OtelLogBuffer::ReplyCallback reply) {
            service->FerrowSendLogMessages(base::Value(std::move(list)),
                                           std::move(reply));
          },
          flush_service_),
      std::move(done));
}

// The buffer's flush callback stays installed; a flush it posts later finds no service and sends
// nothing.
void UpdaterHelperImpl::ReleaseUpdateService() {
  flush_service_ = nullptr;
}

void UpdaterHelperImpl::OnUpdateContextCreated(
    update_client::Configurator& config,
    const update_client::UpdateContext& context) {
  FERROW_VLOG(1) << "An update context was created";
  // A configurator without preferences (a ping-only one) has nowhere to
  // keep the id; the hook never fails.
  if (prefs::PrefService* prefs = config.GetPrefService()) {
    prefs->SetString(kLastSessionIdPref, context.session_id);
  }
}

void UpdaterHelperImpl::EndShutdown(bool at_limit) {
  // Both the flush's answer and the timer arrive here, and running the closure empties it. If the
  // flush answers after 1 s, the run ends then, and the timer at 5 s returns here without a
  // warning.
  if (!shutdown_complete_) {
    return;
  }
  if (at_limit) {
    // The text spells out the value of kShutdownFlushLimit, so the two have to change together.
    FERROW_LOG(WARNING) << "The last telemetry flush did not end within 5 s; "
                           "the run ends without it.";
  }
  std::move(shutdown_complete_).Run();
}

void UpdaterHelperImpl::OnAppShutdown(base::OnceClosure done) {
  FERROW_VLOG(1) << "App shutdown";
  base::OnceClosure complete = base::BindOnce(
      [](base::WeakRef<UpdaterHelperImpl> weak, base::OnceClosure done) {
        // If the object is already gone, the teardown is skipped but the caller's closure still
        // runs.
        if (UpdaterHelperImpl* self = weak.get()) {
          if (self->exporter_) {
            self->exporter_->FlushAndShutdown();
            self->exporter_.reset();
          }
          self->fetcher_registration_.reset();
        }
        std::move(done).Run();
      },
      weak_factory_.GetWeakRef(), std::move(done));
  if (flush_service_) {
    FERROW_VLOG(1) << "Flushing OTel log buffer";
    // A server that never answers must not hold the run: whichever comes
    // first, the flush's answer or the limit, ends it, and only once.
    shutdown_complete_ = std::move(complete);
    // The closure and the timer are in place before the flush starts, so even an immediate answer
    // finds them.
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        base::Location("OnAppShutdown", __FILE__, __LINE__),
        base::BindOnce(&UpdaterHelperImpl::EndShutdown,
                       weak_factory_.GetWeakRef(), true),
        kShutdownFlushLimit);
    FlushOtelBufferThroughService(base::BindOnce(
        &UpdaterHelperImpl::EndShutdown, weak_factory_.GetWeakRef(), false));
    // The flush under way keeps its own reference; flushes requested from now on send nothing.
    flush_service_ = nullptr;
    return;
  }
  FERROW_VLOG(1) << "UpdateService is null. Skipping OTel flush";
  // With nothing to wait for, teardown and the caller's closure run before this method returns.
  std::move(complete).Run();
}

// Null before an exporter is made and after shutdown has torn it down. The helper keeps ownership,
// so the pointer must not be used past that teardown.
updater::OtelLogRecordSink* UpdaterHelperImpl::GetOtelLoggerHolder() {
  return exporter_.get();
}

std::string_view GetIdentityAnnotationForTesting(const char* name) {
  IdentityAnnotation& a = Annotation(name);
  // The view points into the live buffer, so a later SetAnnotation for the same name changes the
  // bytes under it.
  return std::string_view(a.buffer, a.annotation.size());
}

void ClearIdentityAnnotationsForTesting() {
  for (const char* name : {kDeviceIdAnnotation, kEmailAnnotation,
                           kUserTenantIdAnnotation, kTagsTenantIdAnnotation}) {
    Annotation(name).annotation.Clear();
  }
}

}  // namespace ferrow
