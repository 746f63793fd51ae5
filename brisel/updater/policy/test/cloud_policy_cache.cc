/*
 * Plants cloud policy for a test in the default DM storage and removes it again. A failed ASSERT
 * leaves only the helper; the calling test carries on.
 */
#include "brisel/updater/policy/test/cloud_policy_cache.h"

#include "base/files/file_util.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "gtest/gtest.h"

namespace updater::test {

void CacheCloudPolicy(const TarqaSettings& settings) {
  const auto storage = device_management_storage::GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  ASSERT_TRUE(storage->StoreDmToken("dm-token"));
  // The settings are nested twice: serialized into PolicyData, which is serialized into the
  // PolicyFetchResponse stored under the policy type.
  enterprise_management::PolicyData data;
  data.set_policy_value(settings.SerializeAsString());
  enterprise_management::PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  ASSERT_TRUE(
      storage->PersistPolicies({{device_management_storage::kTarqaPolicyType,
                                 response.SerializeAsString()}}));
}

void ForgetCloudPolicy() {
  const auto storage = device_management_storage::GetDefaultDMStorage();
  ASSERT_TRUE(storage);
  // Not an ASSERT, so the cache directory is still deleted when the token cannot be.
  EXPECT_TRUE(storage->DeleteDMToken());
  base::DeletePathRecursively(storage->GetPolicyCacheRoot());
}

}  // namespace updater::test
