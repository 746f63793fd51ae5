// The OTLP log exporter of a server process: the buffered log entries of
// every updater process of the scope become OpenTelemetry log records with
// the device and user attributes and leave in batches, over OTLP/HTTP, for
// the telemetry gateway. Also the device information the records carry.
#ifndef FERROW_UPDATER_OTEL_LOGGER_HOLDER_H_
#define FERROW_UPDATER_OTEL_LOGGER_HOLDER_H_

#include <memory>
#include <optional>
#include <string>

#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "base/win/windows_version.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/updater_helper.h"
#include "opentelemetry/logs/logger.h"
#include "opentelemetry/nostd/shared_ptr.h"
#include "opentelemetry/sdk/logs/logger_provider.h"

namespace prefs {
class PrefService;
}

namespace ferrow {

// The path of the gateway's base URL and of its logs endpoint after it.
inline constexpr char kOtelGatewayBasePath[] = "/otel-v2";
inline constexpr char kOtelLogsPath[] = "/v1/logs";
inline constexpr char kOtelServiceName[] = "varnel-updater";

class OtelLoggerHolder : public updater::OtelLogRecordSink {
 public:
  OtelLoggerHolder(
      std::unique_ptr<opentelemetry::sdk::logs::LoggerProvider> provider);
  OtelLoggerHolder(const OtelLoggerHolder&) = delete;
  OtelLoggerHolder& operator=(const OtelLoggerHolder&) = delete;
  // Flushes and shuts the pipeline down first.
  ~OtelLoggerHolder() override;

  // Not owned; it outlives the holder. Null drops the identity attributes
  // and the thresholds.
  void SetPrefService(prefs::PrefService* prefs);

  // updater::OtelLogRecordSink:
  void EmitOtelLogRecords(const base::Value::List& entries) override;

  // Exports what is queued, then stops the pipeline; no time limit.
  void FlushAndShutdown();

 private:
  std::unique_ptr<opentelemetry::sdk::logs::LoggerProvider> provider_;
  opentelemetry::nostd::shared_ptr<opentelemetry::logs::Logger> logger_;
  prefs::PrefService* prefs_ = nullptr;
};

// "https://" + the gateway host + "/otel-v2" + "/v1/logs".
std::string OtelLogsEndpoint(const updater::ExternalConstants& constants);

// Builds the pipeline; the fetcher callback must be registered before
// (RegisterNetworkFetcherCreateCallback), since the exporter asks the
// process-wide factory for its client at once.
std::unique_ptr<OtelLoggerHolder> CreateOtelLogExporter(
    base::SharedRef<updater::ExternalConstants> constants);

// The OTLP severity number of a log severity.
int OtelSeverityNumber(int log_severity);

// Device information. The word of the build's architecture: "x64" becomes
// "x86-64", "x86" becomes "x86-32", any other word stays.
std::string MapArchitectureWord(const std::string& word);
std::string GetProcessArchitectureName();
std::string GetOsArchitectureName();
// The decision of GetOsArchitectureName over its three facts.
std::string OsArchitectureName(base::win::NativeArchitecture native,
                               base::win::WowProcessMachine process_machine,
                               base::win::WowNativeMachine native_machine);
std::optional<std::string> GetHostName();
std::optional<std::string> GetNetBiosName();
// The attributes every record carries, computed on first use.
const base::Value::Dict& GetOtelDeviceAttributes();

}  // namespace ferrow

#endif  // FERROW_UPDATER_OTEL_LOGGER_HOLDER_H_
