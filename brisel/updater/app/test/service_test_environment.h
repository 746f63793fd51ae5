// What the update-service tests run over: the real Configurator with its
// preferences in a temporary directory, registry roots of the test's own,
// a thread pool, and the local HTTPS update server, whose log shows the
// pings the service sends.
#ifndef BRISEL_UPDATER_APP_TEST_SERVICE_TEST_ENVIRONMENT_H_
#define BRISEL_UPDATER_APP_TEST_SERVICE_TEST_ENVIRONMENT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "components/update_client/test/local_update_server.h"

namespace updater::test {

// Verbose (VLOG 2) lines are written while it lives.
class ScopedVerboseLogging {
 public:
  ScopedVerboseLogging() : previous_(logging::GetMinLogLevel()) {
    logging::SetMinLogLevel(-2);
  }
  ~ScopedVerboseLogging() { logging::SetMinLogLevel(previous_); }

 private:
  const logging::LogSeverity previous_;
};

// One event of a ping the server received, with the ping's app id and
// version beside it.
struct PingEvent {
  std::string app_id;
  std::string version;
  base::Value::Dict event;
};

// Preferences of a test's own in `directory`, with the registrations of the
// updater's services; null when they cannot be opened.
base::SharedRef<UpdaterPrefs> CreateTestPrefs(const base::FilePath& directory);

// A configurator over `prefs` with the test's external constants; it
// unpacks in process.
base::SharedRef<Configurator> CreateTestConfigurator(
    base::SharedRef<UpdaterPrefs> prefs,
    ExternalConstantsOverrides overrides,
    UpdaterScope scope);

class ServiceTestEnvironment {
 public:
  // `redirect_registry`: HKLM and HKCU of the test's own; off for tests of
  // both registry views, which use the real roots and unique ids.
  explicit ServiceTestEnvironment(bool redirect_registry = true);
  ServiceTestEnvironment(const ServiceTestEnvironment&) = delete;
  ServiceTestEnvironment& operator=(const ServiceTestEnvironment&) = delete;
  ~ServiceTestEnvironment();

  // Call through ASSERT_NO_FATAL_FAILURE.
  void SetUp(UpdaterScope scope = UpdaterScope::kUser,
             ExternalConstantsOverrides overrides = {});

  base::SharedRef<Configurator> config() const { return config_; }
  // Another configurator over the same preferences; the update URL is the
  // server's unless `overrides` names one.
  base::SharedRef<Configurator> MakeConfigurator(
      ExternalConstantsOverrides overrides) const;
  PersistedData& persisted_data() const;
  prefs::PrefService* pref_service() const;
  // The file the preferences are written to.
  base::FilePath prefs_file() const;
  update_client::test::LocalUpdateServer& server() { return server_; }

  // An application id of this test alone; its keys in the real registry are
  // deleted when the environment goes.
  std::string NewAppId();
  // The keys of `app_id` in the real registry are deleted when the
  // environment goes.
  void DeleteAppKeysAtEnd(const std::string& app_id);

  // Every event of every ping application the server logged, oldest first.
  std::vector<PingEvent> PingEvents() const;

  // Runs tasks until `done` says so, at most 60 seconds; false on the
  // limit.
  [[nodiscard]] bool RunUntil(const std::function<bool()>& done);
  // Runs the main sequence's ready tasks, then waits for the pool's posted
  // work, twice, so replies that come back are run too. Each step fails the
  // test after 60 seconds.
  void RunUntilIdle();

 private:
  std::optional<ScopedUpdaterRegistry> registry_;
  std::vector<std::string> app_ids_;
  // Gone after the pool, so the preferences' last writes land in it.
  base::TempDirScope temp_dir_;
  // The main sequence's tasks that never ran go before the pool: one of
  // them may hold the last reference to the configurator (the reply of a
  // ping that ended after the test's last wait), whose preferences write
  // their file on the pool as they go.
  base::test::ScopedThreadPool thread_pool_;
  base::SingleThreadTaskExecutor executor_;
  base::SharedRef<UpdaterPrefs> prefs_;
  update_client::test::LocalUpdateServer server_;
  UpdaterScope scope_ = UpdaterScope::kUser;
  base::SharedRef<Configurator> config_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_TEST_SERVICE_TEST_ENVIRONMENT_H_
