// A token service for tests: a fixed DM token and nothing else.
#ifndef BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_FIXED_TOKEN_SERVICE_FOR_TESTING_H_
#define BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_FIXED_TOKEN_SERVICE_FOR_TESTING_H_

#include <string>
#include <utility>

#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"

namespace device_management_storage {

class FixedTokenService : public TokenService {
 public:
  explicit FixedTokenService(std::string dm_token)
      : dm_token_(std::move(dm_token)) {}
  std::string GetDmToken() const override { return dm_token_; }

 private:
  const std::string dm_token_;
};

}  // namespace device_management_storage

#endif  // BRISEL_ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_FIXED_TOKEN_SERVICE_FOR_TESTING_H_
