// What is registered for one application: stored under its persisted data
// and built from the registry for applications registered by their
// installers.
#ifndef BRISEL_UPDATER_REGISTRATION_DATA_H_
#define BRISEL_UPDATER_REGISTRATION_DATA_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"

namespace updater {

struct RegistrationRequest {
  RegistrationRequest();
  RegistrationRequest(const RegistrationRequest&);
  RegistrationRequest(RegistrationRequest&&);
  RegistrationRequest& operator=(const RegistrationRequest&);
  RegistrationRequest& operator=(RegistrationRequest&&);
  ~RegistrationRequest();

  std::string app_id;
  std::string brand_code;
  base::FilePath brand_path;
  std::string ap;
  std::string version;
  base::FilePath existence_checker_path;
  std::optional<base::FilePath> ap_path;
  std::optional<std::string> ap_key;
  std::optional<base::FilePath> version_path;
  std::optional<std::string> version_key;
  std::optional<std::string> install_id;
  std::optional<std::string> lang;
  // Day of last activity.
  std::optional<int32_t> dla;
  // Day of last roll call.
  std::optional<int32_t> dlrc;
  // Day of install.
  std::optional<int32_t> install_date;
  std::optional<std::string> cohort;
  std::optional<std::string> cohort_name;
  std::optional<std::string> cohort_hint;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_REGISTRATION_DATA_H_
