/*
 * Turns lists of buffered log entries into OpenTelemetry records and exports them over OTLP/HTTP.
 * CreateOtelLogExporter chains exporter, batch processor and provider and gives the result to an
 * OtelLoggerHolder, whose EmitOtelLogRecords filters entries by severity and adds device and user
 * attributes. Thresholds and user identifiers are read again for each list, while the device
 * attributes are gathered once per process from the host name, SID and architecture helpers below.
 */
#include "ferrow/updater/otel_logger_holder.h"

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <map>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/system/sys_info.h"
#include "brisel/updater/updater_version.h"
#include "components/prefs/pref_service.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "ferrow/updater/otel_http_client.h"
#include "opentelemetry/exporters/otlp/otlp_http_log_record_exporter_factory.h"
#include "opentelemetry/exporters/otlp/otlp_http_log_record_exporter_options.h"
#include "opentelemetry/logs/log_record.h"
#include "opentelemetry/logs/severity.h"
#include "opentelemetry/nostd/span.h"
#include "opentelemetry/sdk/logs/batch_log_record_processor_factory.h"
#include "opentelemetry/sdk/logs/batch_log_record_processor_options.h"
#include "opentelemetry/sdk/logs/logger_provider_factory.h"
#include "opentelemetry/sdk/resource/resource.h"

namespace ferrow {
namespace {

namespace otlp = opentelemetry::exporter::otlp;
namespace sdklogs = opentelemetry::sdk::logs;

constexpr char kMakerFilePrefix[] = "FERROW_";

// The defaults apply when there is no pref service: a threshold of 0 lets INFO and above through,
// holds back verbose lines, which are negative, and no user attributes are sent.
struct EmitContext {
  int plain_threshold = 0;
  int maker_threshold = 0;
  std::optional<std::string> email;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
};

EmitContext ReadContext(prefs::PrefService* prefs) {
  EmitContext context;
  if (!prefs) {
    return context;
  }
  context.plain_threshold =
      GetIntegerFeatureFlag(prefs, kTelemetrySeverityFlag);
  context.maker_threshold =
      GetIntegerFeatureFlag(prefs, kTelemetryOtherSeverityFlag);
  const prefs::PrefService::Preference* identifiers =
      prefs->FindPreference(kIdentifiersPref);
  // A pref that holds only its registered default has had no identifiers stored in it, so all
  // three stay unset.
  if (identifiers && !identifiers->IsDefaultOnly()) {
    const base::Value::Dict& dict = prefs->GetDict(kIdentifiersPref);
    auto take = [&](const char* key, std::optional<std::string>* out) {
      if (const std::string* value = dict.FindString(key)) {
        *out = *value;
      }
    };
    take("email", &context.email);
    take("tenant_id", &context.tenant_id);
    take("user_id", &context.user_id);
  }
  return context;
}

base::Value::Dict ComputeDeviceAttributes() {
  base::Value::Dict dict;
  dict.Set("client.type", kOtelServiceName);
  dict.Set("client.version", updater::kUpdaterVersion);
  dict.Set("device.type", "DESKTOP");
  dict.Set("os.version", base::OperatingSystemVersionString());
  dict.Set("os.arch", GetProcessArchitectureName());
  // Unlike the lookups below, which leave their key out on failure, this one stores an empty
  // string when the architecture is not recognized.
  dict.Set("os.os_arch", GetOsArchitectureName());
  std::string sid;
  // Note the sense: false is success.
  if (!GetMachineAccountSidString(&sid)) {
    dict.Set("device.universal_id", sid);
  }
  if (std::optional<std::string> host = GetHostName()) {
    dict.Set("device.hostname", *host);
  }
  if (std::optional<std::string> netbios = GetNetBiosName()) {
    dict.Set("device.hostname_netbios", *netbios);
  }
  dict.Set("os.type", "Windows");
  return dict;
}

std::optional<std::string> ComputerName(COMPUTER_NAME_FORMAT format,
                                        DWORD capacity) {
  std::wstring buffer(capacity, L'\0');
  // On input the size counts the terminating null; on success Windows returns the length without
  // it, so the resize cuts the text to the name itself. A buffer that is too small makes the call
  // fail and gives nullopt.
  DWORD size = capacity;
  if (!::GetComputerNameExW(format, buffer.data(), &size)) {
    return std::nullopt;
  }
  buffer.resize(size);
  return base::ConvertWideToUTF8(buffer);
}

}  // namespace

// The logger comes from the `provider_` member because the parameter has already been moved from.
// Members are initialized in declaration order, so `provider_` has to be declared before
// `logger_`.
OtelLoggerHolder::OtelLoggerHolder(
    std::unique_ptr<sdklogs::LoggerProvider> provider)
    : provider_(std::move(provider)),
      logger_(provider_->GetLogger("updater", "ferrow-updater")) {}

OtelLoggerHolder::~OtelLoggerHolder() {
  // Records still queued in the batch processor are sent while the provider exists; the logger is
  // then released before the provider that made it.
  FlushAndShutdown();
  prefs_ = nullptr;
  logger_ = nullptr;
  provider_.reset();
}

void OtelLoggerHolder::SetPrefService(prefs::PrefService* prefs) {
  prefs_ = prefs;
}

void OtelLoggerHolder::EmitOtelLogRecords(const base::Value::List& entries) {
  const EmitContext context = ReadContext(prefs_);
  const base::Value::Dict& device = GetOtelDeviceAttributes();
  for (const base::Value& value : entries) {
    const base::Value::Dict* entry = value.GetIfDict();
    // A malformed entry is skipped by itself and the rest of the list is still sent.
    if (!entry) {
      continue;
    }
    const std::string* file = entry->FindString("file");
    const std::optional<int> severity = entry->FindInt("severity");
    const std::optional<int> line = entry->FindInt("line");
    const std::string* str = entry->FindString("str");
    if (!file || !severity || !line || !str ||
        !entry->FindInt("message_start")) {
      continue;
    }
    // The prefix is matched at the very start of the file string and with its case. Thresholds use
    // the logging scale, not the OpenTelemetry one: with a threshold of 1, INFO (0) is skipped and
    // WARNING (1) is sent.
    const int threshold = file->starts_with(kMakerFilePrefix)
                              ? context.maker_threshold
                              : context.plain_threshold;
    if (*severity < threshold) {
      continue;
    }
    opentelemetry::nostd::unique_ptr<opentelemetry::logs::LogRecord> record =
        logger_->CreateLogRecord();
    if (!record) {
      continue;
    }
    record->SetSeverity(static_cast<opentelemetry::logs::Severity>(
        OtelSeverityNumber(*severity)));
    // Ill-formed text travels as raw bytes in the body, so nothing is lost, while the "message"
    // attribute below carries the repaired text in either case.
    if (const base::Value::BlobStorage* bytes = entry->FindBlob("str_bytes")) {
      record->SetBody(opentelemetry::nostd::span<const uint8_t>(bytes->data(),
                                                                bytes->size()));
    } else {
      record->SetBody(opentelemetry::nostd::string_view(*str));
    }
    for (const auto [key, attribute] : device) {
      if (const std::string* text = attribute.GetIfString()) {
        record->SetAttribute(key, opentelemetry::nostd::string_view(*text));
      }
    }
    record->SetAttribute("message", opentelemetry::nostd::string_view(*str));
    record->SetAttribute("log.file", opentelemetry::nostd::string_view(*file));
    record->SetAttribute("log.line", static_cast<int64_t>(*line));
    // Each identifier goes out under two attribute names, and an unset one writes neither.
    auto set_pair = [&](const std::optional<std::string>& value,
                        const char* first, const char* second) {
      if (value) {
        record->SetAttribute(first, opentelemetry::nostd::string_view(*value));
        record->SetAttribute(second, opentelemetry::nostd::string_view(*value));
      }
    };
    set_pair(context.email, "email", "user.email");
    set_pair(context.tenant_id, "tenant_id", "tenant.external_id");
    set_pair(context.user_id, "user_id", "user.id");
    // With the batch processor this only queues the record; the request is made later, or at the
    // latest by the flush at shutdown.
    logger_->EmitLogRecord(std::move(record));
  }
}

void OtelLoggerHolder::FlushAndShutdown() {
  if (!provider_) {
    return;
  }
  // With the longest possible timeout the caller may block here until the export ends. The
  // parentheses around max keep the macro of that name in windows.h from expanding.
  provider_->ForceFlush((std::chrono::microseconds::max)());
  provider_->Shutdown((std::chrono::microseconds::max)());
}

// The parts are joined as they are, so the base path has to bring its own leading slash.
std::string OtelLogsEndpoint(const updater::ExternalConstants& constants) {
  return "https://" + constants.TelemetryGatewayHost() + kOtelGatewayBasePath +
         kOtelLogsPath;
}

std::unique_ptr<OtelLoggerHolder> CreateOtelLogExporter(
    base::SharedRef<updater::ExternalConstants> constants) {
  auto resource = opentelemetry::sdk::resource::Resource::Create(
      {{"service.name", kOtelServiceName}}, "");
  otlp::OtlpHttpLogRecordExporterOptions options;
  options.url = OtelLogsEndpoint(*constants);
  // The credential is placed after the scheme word unchanged; nothing here encodes it.
  options.http_headers.insert(
      {"Authorization", "Basic " + constants->TelemetryGatewayCredential()});
  options.compression = "gzip";
  std::unique_ptr<sdklogs::LogRecordExporter> exporter =
      otlp::OtlpHttpLogRecordExporterFactory::Create(
          options, GetOtelHttpClientFactory());
  std::unique_ptr<sdklogs::LogRecordProcessor> processor =
      sdklogs::BatchLogRecordProcessorFactory::Create(
          std::move(exporter), sdklogs::BatchLogRecordProcessorOptions{});
  return std::make_unique<OtelLoggerHolder>(
      sdklogs::LoggerProviderFactory::Create(std::move(processor), resource));
}

// OpenTelemetry gives each level a band of four numbers, and INFO to FATAL (0 to 3) map to the
// first of theirs: 9, 13, 17 and 21. Verbose levels go lower: -1 gives 5, -2 gives 2 and -3 or
// less gives 1. Values above 3 count as errors.
int OtelSeverityNumber(int log_severity) {
  if (log_severity < -2) {
    return 1;
  }
  switch (log_severity) {
    case -2:
      return 2;
    case -1:
      return 5;
    case 0:
      return 9;
    case 1:
      return 13;
    case 2:
      return 17;
    case 3:
      return 21;
    default:
      return 17;
  }
}

std::string MapArchitectureWord(const std::string& word) {
  if (word == "x64") {
    return "x86-64";
  }
  if (word == "x86") {
    return "x86-32";
  }
  return word;
}

// This is the architecture the binary was built for, fixed at compile time. An x64 build running
// on an ARM64 machine still reports "x86-64" here.
std::string GetProcessArchitectureName() {
#if defined(__x86_64__) || defined(_M_X64)
  return MapArchitectureWord("x64");
#elif defined(__i386__) || defined(_M_IX86)
  return MapArchitectureWord("x86");
#elif defined(__aarch64__) || defined(_M_ARM64)
  return MapArchitectureWord("arm64");
#else
  return MapArchitectureWord("unknown");
#endif
}

std::string OsArchitectureName(base::win::NativeArchitecture native,
                               base::win::WowProcessMachine process_machine,
                               base::win::WowNativeMachine native_machine) {
  using base::win::NativeArchitecture;
  using base::win::WowNativeMachine;
  using base::win::WowProcessMachine;
  // An emulated process can be told that the processor is x86 or x64, so the WOW64 values are
  // consulted first. With native kX64, process machine kNone and native machine kArm64 the answer
  // is "arm64", not "x86-64".
  const bool on_arm64 = native_machine == WowNativeMachine::kArm64;
  if (native == NativeArchitecture::kArm64 ||
      (on_arm64 && (process_machine == WowProcessMachine::kX86 ||
                    process_machine == WowProcessMachine::kNone))) {
    return "arm64";
  }
  if (native == NativeArchitecture::kX86) {
    return "x86-32";
  }
  if (native == NativeArchitecture::kX64) {
    return "x86-64";
  }
  FERROW_LOG(WARNING) << "Unrecognized OS Architecture";
  return std::string();
}

std::string GetOsArchitectureName() {
  const base::win::WindowsVersionInfo& info =
      base::win::WindowsVersionInfo::Get();
  return OsArchitectureName(base::win::WindowsVersionInfo::NativeArchitecture(),
                            info.wow_process_machine(),
                            info.wow_native_machine());
}

std::optional<std::string> GetHostName() {
  if (std::optional<std::string> name =
          ComputerName(ComputerNameDnsFullyQualified, 1024)) {
    return name;
  }
  // Winsock must be started before gethostname. The static runs this once per process, on the
  // first fallback, and a failure is remembered, not retried.
  static const bool winsock_started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_started) {
    return std::nullopt;
  }
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer)) != 0) {
    return std::nullopt;
  }
  // Guarantees a terminator inside the buffer for the string constructor, even if the name was cut
  // off.
  buffer[sizeof(buffer) - 1] = '\0';
  return std::string(buffer);
}

std::optional<std::string> GetNetBiosName() {
  // A NetBIOS name has at most 15 characters, plus the terminating null.
  return ComputerName(ComputerNameNetBIOS, 16);
}

const base::Value::Dict& GetOtelDeviceAttributes() {
  // Computed on the first call and never freed, so the returned reference stays valid until the
  // process ends. A computer renamed meanwhile keeps its old name here.
  static const base::Value::Dict* const attributes =
      new base::Value::Dict(ComputeDeviceAttributes());
  return *attributes;
}

}  // namespace ferrow
