// The proxy settings that enterprise policy imposes on the network layer,
// when a proxy policy other than the system's own settings applies. The
// policy value "direct" gives a record with every member empty.
#ifndef BRISEL_UPDATER_POLICY_POLICY_PROXY_CONFIGURATION_H_
#define BRISEL_UPDATER_POLICY_POLICY_PROXY_CONFIGURATION_H_

#include <optional>
#include <string>

namespace updater {

struct PolicyProxyConfiguration {
  bool proxy_auto_detect = false;
  // UTF-8.
  std::optional<std::string> proxy_pac_url;
  std::optional<std::string> proxy_url;
  // The name of the policy source whose proxy mode is in force, such as
  // "Group Policy" or "Device Management" (cloud policy); empty when the
  // maker of the record did not say.
  std::string source;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_PROXY_CONFIGURATION_H_
