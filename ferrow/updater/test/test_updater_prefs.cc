/*
 * Backs tests with a real preference store: the constructor gathers all registrations in one
 * registry and opens the store over it, and the destructor blocks until pending writes are
 * committed.
 */
#include "ferrow/updater/test/test_updater_prefs.h"

#include "base/run_loop.h"
#include "base/time/time.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "gtest/gtest.h"

namespace ferrow::test {

TestUpdaterPrefs::TestUpdaterPrefs(const base::FilePath& dir) {
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  update_client::RegisterUpdateClientPrefs(registry.get());
  updater::PersistedData::RegisterPrefs(registry.get());
  updater::RegisterMakerPrefs(registry.get());
  RegisterFeatureFlagPrefs(registry.get());
  pref_service_ =
      updater::CreateUpdaterPrefService(dir, registry, base::Seconds(10));
  EXPECT_TRUE(pref_service_);
}

TestUpdaterPrefs::~TestUpdaterPrefs() {
  // Null when creation failed, which the constructor reports without ending the test.
  if (pref_service_) {
    // The loop runs until the commit calls back, so the store is not destroyed with a write
    // pending.
    base::RunLoop run_loop;
    pref_service_->CommitPendingWrite(base::OnceClosure(),
                                      run_loop.MakeQuitCallback());
    run_loop.Run();
  }
}

prefs::PrefService* TestUpdaterPrefs::GetPrefService() const {
  return pref_service_.get();
}

}  // namespace ferrow::test
