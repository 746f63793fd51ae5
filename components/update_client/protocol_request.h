// The in-memory update request of protocol "4.0": what an update check or an
// event ping says about the updater, the machine and each application. The
// serializer turns it into the JSON body; the builders fill it from the
// caller's descriptions, and the headers go with update checks only.
#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_REQUEST_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_REQUEST_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/values.h"
#include "base/version.h"

namespace update_client {

class UpdateClientPersistedData;

inline constexpr char kProtocolVersion[] = "4.0";

struct ProtocolHw {
  int32_t physical_memory_gb = 0;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool ssse3 = false;
  bool avx = false;
};

struct ProtocolOs {
  std::string platform;
  std::string version;
  std::string arch;
};

struct ProtocolUpdateCheck {
  bool is_update_disabled = false;
  std::string target_version_prefix;
  bool rollback_allowed = false;
  std::string zel_delay;
  bool same_version_update_allowed = false;
};

struct ProtocolPing {
  std::optional<int32_t> date_last_active;
  std::optional<int32_t> date_last_roll_call;
  std::optional<int32_t> days_since_last_active;
  int32_t days_since_last_roll_call = 0;
  std::string ping_freshness;
};

struct ProtocolData {
  std::string name;
  std::string install_data_index;
};

struct ProtocolApp {
  ProtocolApp();
  ProtocolApp(ProtocolApp&&) noexcept;
  ProtocolApp& operator=(ProtocolApp&&) noexcept;
  ProtocolApp(const ProtocolApp&) = delete;
  ProtocolApp& operator=(const ProtocolApp&) = delete;
  ~ProtocolApp();

  std::string app_id;
  std::string version;
  std::string ap;
  std::vector<std::pair<std::string, std::string>> installer_attributes;
  std::string lang;
  std::string brand;
  // -2: unknown.
  int32_t install_date = -2;
  std::string install_id;
  std::string install_source;
  std::string installed_by;
  std::string cohort;
  std::string cohort_hint;
  std::string cohort_name;
  std::string release_channel;
  std::optional<bool> enabled;
  std::optional<std::vector<int32_t>> disabled_reasons;
  std::optional<ProtocolUpdateCheck> update_check;
  std::vector<ProtocolData> data;
  std::optional<ProtocolPing> ping;
  std::optional<std::vector<base::Value::Dict>> events;
  std::vector<std::string> cached_hashes;
};

struct ProtocolRequest {
  ProtocolRequest();
  ProtocolRequest(ProtocolRequest&&) noexcept;
  ProtocolRequest& operator=(ProtocolRequest&&) noexcept;
  ProtocolRequest(const ProtocolRequest&) = delete;
  ProtocolRequest& operator=(const ProtocolRequest&) = delete;
  ~ProtocolRequest();

  std::string protocol_version;
  bool is_machine = false;
  std::string session_id;
  std::string request_id;
  std::string updater_name;
  std::string updater_version;
  std::string prod_version;
  std::string updater_channel;
  std::string prod_channel;
  std::string operating_system;
  std::string arch;
  std::string download_preference;
  std::optional<bool> domain_joined;
  std::map<std::string, std::string> additional_attributes;
  ProtocolHw hw;
  ProtocolOs os;
  std::vector<ProtocolApp> apps;
};

// A request of protocol "4.0" for the running updater and machine. The
// session id must be a braced id ("{...}"); anything else is a programming
// error.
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
    std::vector<ProtocolApp> apps);

// One application of a request. A brand or an installer attribute that the
// server must not see is left out silently.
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
    std::optional<std::vector<base::Value::Dict>> events);

// The roll-call part of an update check, from what is remembered of the
// application.
ProtocolPing MakeProtocolPing(const std::string& app_id,
                              UpdateClientPersistedData* persisted_data,
                              bool active);

// Installed memory in whole GiB, rounded half away from zero, within the
// 32-bit range.
int32_t PhysicalMemoryGb(uint64_t bytes);

ProtocolUpdateCheck MakeProtocolUpdateCheck(bool is_update_disabled,
                                            std::string target_version_prefix,
                                            bool rollback_allowed,
                                            std::string zel_delay,
                                            bool same_version_update_allowed);

// The headers of an update check: "X-Zemb-Update-Updater" (product id and
// version), "X-Zemb-Update-Interactivity" ("fg" or "bg") and
// "X-Zemb-Update-AppId" (the first 30 ids, joined by ",").
std::map<std::string, std::string> MakeProtocolHeaders(
    const std::string& prod_id,
    const base::Version& updater_version,
    const std::vector<std::string>& app_ids,
    bool is_foreground);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_REQUEST_H_
