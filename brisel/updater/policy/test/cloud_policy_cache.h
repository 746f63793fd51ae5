// Cloud policy for a test: the updater's settings left as the machine's
// cached cloud policy behind a DM token (the token in HKLM, which a test
// redirects to a key of its own), and their removal.
#ifndef BRISEL_UPDATER_POLICY_TEST_CLOUD_POLICY_CACHE_H_
#define BRISEL_UPDATER_POLICY_TEST_CLOUD_POLICY_CACHE_H_

#include "brisel/updater/policy/dm_policy_manager.h"

namespace updater::test {

// Failures fail the test.
void CacheCloudPolicy(const TarqaSettings& settings);
void ForgetCloudPolicy();

}  // namespace updater::test

#endif  // BRISEL_UPDATER_POLICY_TEST_CLOUD_POLICY_CACHE_H_
