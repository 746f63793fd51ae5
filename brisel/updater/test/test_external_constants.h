// External constants for tests: the build's defaults, with the answers a
// test sets in front of them.
#ifndef BRISEL_UPDATER_TEST_TEST_EXTERNAL_CONSTANTS_H_
#define BRISEL_UPDATER_TEST_TEST_EXTERNAL_CONSTANTS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/external_constants.h"
#include "url/url.h"

namespace updater {

struct ExternalConstantsOverrides {
  std::optional<std::vector<url::Url>> update_urls;
  std::optional<url::Url> event_log_endpoint;
  std::optional<bool> enable_cup_signing;
  std::optional<base::TimeDelta> initial_delay;
  std::optional<base::TimeDelta> server_keep_alive_time;
  std::optional<int32_t> crx_format_requirement;
  std::optional<std::vector<uint8_t>> public_key_hash;
  std::optional<base::TimeDelta> event_logging_minimum_cooldown;
  std::optional<std::string> event_logging_provider_app_id;
  std::optional<base::Value::Dict> dictionary_policies;
  std::optional<base::TimeDelta> server_first_idle_check_delay;
  // Set to hold the given optional (which may itself be empty).
  std::optional<std::optional<bool>> is_machine_managed;
  std::optional<std::string> feature_flag_service_host;
  std::optional<std::string> feature_flag_stable_mobile_key;
  std::optional<std::string> feature_flag_prerelease_mobile_key;
  std::optional<std::string> telemetry_gateway_host;
  std::optional<std::string> telemetry_gateway_credential;
};

// In front of `next`, the build's defaults when none is given.
base::SharedRef<ExternalConstants> CreateTestExternalConstants(
    ExternalConstantsOverrides overrides,
    base::SharedRef<ExternalConstants> next = nullptr);

}  // namespace updater

#endif  // BRISEL_UPDATER_TEST_TEST_EXTERNAL_CONSTANTS_H_
