/*
 * Builds the update request in layers: MakeProtocolPing and MakeProtocolUpdateCheck make optional
 * parts of an application, MakeProtocolApp takes them finished, and MakeProtocolRequest takes the
 * finished applications and adds what describes the updater and the machine. The builders keep no
 * state of their own between calls; stored dates come through the caller's persisted data. A
 * malformed session id ends the process, whereas a brand or installer attribute that fails its
 * check is merely dropped. The headers are computed separately, from a list of ids and not from a
 * request.
 */
#include "components/update_client/protocol_request.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/check_op.h"
#include "base/cpu.h"
#include "base/strings/string_number_conversions.h"
#include "base/system/sys_info.h"
#include "base/uuid.h"
#include "base/win/windows_version.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/utils.h"

namespace update_client {

// Copies are deleted in the header, so an application reaches a request by being moved.
ProtocolApp::ProtocolApp() = default;
ProtocolApp::ProtocolApp(ProtocolApp&&) noexcept = default;
ProtocolApp& ProtocolApp::operator=(ProtocolApp&&) noexcept = default;
ProtocolApp::~ProtocolApp() = default;

ProtocolRequest::ProtocolRequest() = default;
ProtocolRequest::ProtocolRequest(ProtocolRequest&&) noexcept = default;
ProtocolRequest& ProtocolRequest::operator=(ProtocolRequest&&) noexcept =
    default;
ProtocolRequest::~ProtocolRequest() = default;

ProtocolRequest MakeProtocolRequest(
    bool is_machine,
    const std::string& session_id,
    const std::string& prod_id,
    const std::string& browser_version,
    const std::string& channel,
    const std::string& os_long_name,
    const std::string& download_preference,
    std::optional<bool> domain_joined,
    const std::map<std::string, std::string>& additional_attributes,
    std::vector<ProtocolApp> apps) {
  const std::string_view first = std::string_view(session_id).substr(0, 1);
  // Below two characters the last one counts as missing. That keeps size() - 1 from wrapping
  // around for an empty id, and makes a lone "{" pass the first check and fail the second.
  const std::string_view last =
      session_id.size() < 2 ? std::string_view()
                            : std::string_view(session_id).substr(
                                  session_id.size() - 1);
  CHECK_EQ(first, "{") << "session id " << session_id;
  CHECK_EQ(last, "}") << "session id " << session_id;

  ProtocolRequest request;
  request.protocol_version = kProtocolVersion;
  request.is_machine = is_machine;
  request.session_id = session_id;
  // The 36-character UUID plus two braces gives 38 characters. It is new for each call, while the
  // session id is the caller's and can span several requests.
  request.request_id =
      std::string("{").append(base::GenerateRandomUuidString()).append("}");
  request.updater_name = prod_id;
  request.updater_version = browser_version;
  request.prod_version = browser_version;
  request.updater_channel = channel;
  request.prod_channel = channel;
  request.operating_system = GetOSShortName();
  request.arch = GetBuildArch();
  request.download_preference = download_preference;
  request.domain_joined = domain_joined;
  request.additional_attributes = additional_attributes;

  request.hw.physical_memory_gb =
      PhysicalMemoryGb(base::AmountOfPhysicalMemory());
  const base::CPU cpu;
  request.hw.sse = cpu.has_sse();
  request.hw.sse2 = cpu.has_sse2();
  request.hw.sse3 = cpu.has_sse3();
  request.hw.sse41 = cpu.has_sse41();
  request.hw.sse42 = cpu.has_sse42();
  request.hw.ssse3 = cpu.has_ssse3();
  request.hw.avx = cpu.has_avx();

  const base::win::WindowsVersionInfo& windows =
      base::win::WindowsVersionInfo::Get();
  // The platform name is the caller's, but the version is read here as four dotted numbers, the
  // last being patch().
  request.os.platform = os_long_name;
  request.os.version = base::NumberToString(windows.major()) + "." +
                       base::NumberToString(windows.minor()) + "." +
                       base::NumberToString(windows.build()) + "." +
                       base::NumberToString(windows.patch());
  request.os.arch = GetArchitecture();
  request.apps = std::move(apps);
  return request;
}

// Many neighbouring parameters are strings, so the compiler accepts swapped arguments; calls must
// keep the declared order.
ProtocolApp MakeProtocolApp(
    const std::string& app_id,
    const base::Version& version,
    const std::string& ap,
    const std::string& brand,
    const std::string& install_id,
    const std::string& lang,
    int32_t install_date,
    const std::string& install_source,
    const std::string& installed_by,
    const std::map<std::string, std::string>& installer_attributes,
    const std::string& cohort,
    const std::string& cohort_hint,
    const std::string& cohort_name,
    const std::string& release_channel,
    const std::vector<int32_t>& disabled_reasons,
    std::vector<std::string> cached_hashes,
    std::optional<ProtocolUpdateCheck> update_check,
    std::vector<ProtocolData> data,
    std::optional<ProtocolPing> ping,
    std::optional<std::vector<base::Value::Dict>> events) {
  ProtocolApp app;
  app.app_id = app_id;
  app.version = version.GetString();
  app.ap = ap;
  app.brand = IsValidBrand(brand) ? brand : std::string();
  app.install_id = install_id;
  app.lang = lang;
  app.install_date = install_date;
  app.install_source = install_source;
  app.installed_by = installed_by;
  // The map is walked in name order, so the kept pairs come out sorted by name; one rejected pair
  // does not affect the others.
  for (const auto& [name, value] : installer_attributes) {
    if (IsValidInstallerAttribute(name, value)) {
      app.installer_attributes.emplace_back(name, value);
    }
  }
  app.cohort = cohort;
  app.cohort_hint = cohort_hint;
  app.cohort_name = cohort_name;
  app.release_channel = release_channel;
  app.disabled_reasons = disabled_reasons;
  // No reasons means enabled: {} gives true and {1, 4} gives false. Both optional fields are
  // therefore set in an application built here, even when the list is empty.
  app.enabled = disabled_reasons.empty();
  app.cached_hashes = std::move(cached_hashes);
  app.update_check = std::move(update_check);
  app.data = std::move(data);
  app.ping = std::move(ping);
  app.events = std::move(events);
  return app;
}

ProtocolPing MakeProtocolPing(const std::string& app_id,
                              UpdateClientPersistedData* persisted_data,
                              bool active) {
  // The stored dates use -2 for unknown. A known date is preferred; the day count is fetched just
  // when the date is unknown.
  constexpr int32_t kUnknown = -2;
  ProtocolPing ping;
  // Without activity both last-active fields stay unset, whatever is stored. With it, exactly one
  // of them is filled.
  if (active) {
    const int32_t date_last_active = persisted_data->GetDateLastActive(app_id);
    if (date_last_active == kUnknown) {
      ping.days_since_last_active =
          persisted_data->GetDaysSinceLastActive(app_id);
    } else {
      ping.date_last_active = date_last_active;
    }
  }
  const int32_t date_last_roll_call =
      persisted_data->GetDateLastRollCall(app_id);
  if (date_last_roll_call == kUnknown) {
    // This count is not optional: when the date is known it keeps its default of 0, so a reader
    // must look at date_last_roll_call first.
    ping.days_since_last_roll_call =
        persisted_data->GetDaysSinceLastRollCall(app_id);
  } else {
    ping.date_last_roll_call = date_last_roll_call;
  }
  ping.ping_freshness = persisted_data->GetPingFreshness(app_id);
  return ping;
}

int32_t PhysicalMemoryGb(uint64_t bytes) {
  const double gib = std::round(static_cast<double>(bytes) / (1ull << 30));
  if (std::isnan(gib)) {
    return 0;
  }
  // The largest input, 2^64 - 1 bytes, comes to 2^34 GiB, far above 2147483647. Casting a double
  // that does not fit an int32_t is undefined behaviour, so the value is capped before the cast.
  if (gib >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(gib);
}

ProtocolUpdateCheck MakeProtocolUpdateCheck(bool is_update_disabled,
                                            std::string target_version_prefix,
                                            bool rollback_allowed,
                                            std::string zel_delay,
                                            bool same_version_update_allowed) {
  ProtocolUpdateCheck update_check;
  update_check.is_update_disabled = is_update_disabled;
  update_check.target_version_prefix = std::move(target_version_prefix);
  update_check.rollback_allowed = rollback_allowed;
  update_check.zel_delay = std::move(zel_delay);
  update_check.same_version_update_allowed = same_version_update_allowed;
  return update_check;
}

std::map<std::string, std::string> MakeProtocolHeaders(
    const std::string& prod_id,
    const base::Version& updater_version,
    const std::vector<std::string>& app_ids,
    bool is_foreground) {
  // Enough ids for the server's routing without an unbounded header.
  constexpr size_t kMaxAppIdsInHeader = 30;
  std::string ids;
  const size_t count = std::min(app_ids.size(), kMaxAppIdsInHeader);
  for (size_t i = 0; i < count; ++i) {
    if (i) {
      ids += ",";
    }
    ids += app_ids[i];
  }
  // The same three headers are returned in each case; with no ids the value of the AppId header is
  // an empty text.
  return {
      {"X-Zemb-Update-Updater", prod_id + "-" + updater_version.GetString()},
      {"X-Zemb-Update-Interactivity", is_foreground ? "fg" : "bg"},
      {"X-Zemb-Update-AppId", ids},
  };
}

}  // namespace update_client
