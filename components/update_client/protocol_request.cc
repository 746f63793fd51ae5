#include "components/update_client/protocol_request.h"

#include <algorithm>
#include <utility>

namespace update_client {

ProtocolApp::ProtocolApp() = default;
ProtocolApp::ProtocolApp(ProtocolApp&&) noexcept = default;
ProtocolApp& ProtocolApp::operator=(ProtocolApp&&) noexcept = default;
ProtocolApp::~ProtocolApp() = default;

ProtocolRequest::ProtocolRequest() = default;
ProtocolRequest::ProtocolRequest(ProtocolRequest&&) noexcept = default;
ProtocolRequest& ProtocolRequest::operator=(ProtocolRequest&&) noexcept =
    default;
ProtocolRequest::~ProtocolRequest() = default;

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
  return {
      {"X-Zemb-Update-Updater", prod_id + "-" + updater_version.GetString()},
      {"X-Zemb-Update-Interactivity", is_foreground ? "fg" : "bg"},
      {"X-Zemb-Update-AppId", ids},
  };
}

}  // namespace update_client
