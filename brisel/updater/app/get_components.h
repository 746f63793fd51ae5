// The component descriptions the update client asks for: one installer per
// application id, made with the policies that apply to it.
#ifndef BRISEL_UPDATER_APP_GET_COMPONENTS_H_
#define BRISEL_UPDATER_APP_GET_COMPONENTS_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/update_service.h"
#include "components/update_client/crx_component.h"

namespace updater {

class PersistedData;
class PolicyService;

// Answers one entry per id, in the order of `ids`, once every installer
// has made its component (at once for no ids); an entry is empty when no
// component with that id came back.
void GetComponents(
    base::SharedRef<PolicyService> policy_service,
    int32_t crx_format_requirement,
    std::optional<std::vector<uint8_t>> public_key_hash,
    base::SharedRef<PersistedData> persisted_data,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source,
    UpdateService::Priority priority,
    bool update_blocked,
    UpdateService::PolicySameVersionUpdate policy_same_version_update,
    const std::vector<std::string>& ids,
    base::OnceCallback<
        void(const std::vector<std::optional<update_client::CrxComponent>>&)>
        callback);

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_GET_COMPONENTS_H_
