// The in-process stand for the legacy automation objects: the real
// configurator over test preferences and registry roots, the local update
// server, and the test server whose main sequence is the test's thread. The
// objects block their calling thread on main-sequence work, so the tests
// call them from a thread of their own, as COM's RPC threads would, while
// the main sequence runs.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_TEST_LEGACY_SERVER_ENVIRONMENT_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_TEST_LEGACY_SERVER_ENVIRONMENT_H_

#include <functional>

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/update_service.h"

namespace updater::test {

class LegacyServerEnvironment {
 public:
  // `redirect_registry`: HKLM and HKCU of the test's own; off for tests
  // that send pings, which use the real roots and unique ids.
  explicit LegacyServerEnvironment(bool redirect_registry = true);
  LegacyServerEnvironment(const LegacyServerEnvironment&) = delete;
  LegacyServerEnvironment& operator=(const LegacyServerEnvironment&) = delete;
  ~LegacyServerEnvironment();

  // Call through ASSERT_NO_FATAL_FAILURE. `service` (may be null) is served
  // through the task-tracking wrapper.
  void SetUp(ExternalConstantsOverrides overrides = {},
             base::SharedRef<UpdateService> service = nullptr);

  ServiceTestEnvironment& env() { return env_; }

  // Runs `call` on a thread of its own, COM initialised for the
  // multithreaded apartment, while the main sequence runs; false when it
  // did not end within 90 seconds.
  [[nodiscard]] bool CallOnRpcThread(const std::function<void()>& call);

 private:
  ServiceTestEnvironment env_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_TEST_LEGACY_SERVER_ENVIRONMENT_H_
