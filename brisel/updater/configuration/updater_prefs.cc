/*
 * Opens the updater's preference files and hands them out as reference-counted objects. The global
 * preferences lie in the install directory and are guarded by a named lock, which the returned
 * object holds for its whole life; the local ones lie in the versioned directory and take no lock.
 * Both paths find or create the directory, register the preferences and load "prefs.json" through
 * CreateUpdaterPrefService. A failed step yields null, so callers have to check the result. They
 * should also drop global preferences soon, as other processes wait for the lock meanwhile.
 */
#include "brisel/updater/configuration/updater_prefs.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "base/win/sid.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/lock.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/util/win_util.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/persisted_data.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

namespace updater {
namespace {

// These strings are the keys in the saved file. Changing one makes values that were saved under
// the old key unreachable, also where the key differs from the constant's name.
constexpr char kActiveVersion[] = "active_version";
constexpr char kSwapping[] = "swapping";
constexpr char kMigratedLegacyUpdaters[] = "converted_legacy_updaters";
constexpr char kServerStarts[] = "server_starts";
constexpr char kQualified[] = "qualified";

// Processes exclude each other only if they use the same name, so it must stay the same between
// versions that share the file.
constexpr char kGlobalPrefsLockName[] =
    "{1FD09090-CDC8-4C16-9720-64D6D966CC2F}";

// Serves both interfaces, but an object is backed by one file that has only its own preferences
// registered: kQualified for local, the other four keys for global. The interface type that the
// creating functions return keeps callers to the matching methods.
class UpdaterPrefsImpl : public LocalPrefs, public GlobalPrefs {
 public:
  UpdaterPrefsImpl(base::FilePath directory,
                   ScopedLock lock,
                   std::unique_ptr<prefs::PrefService> pref_service)
      : directory_(std::move(directory)),
        lock_(std::move(lock)),
        pref_service_(std::move(pref_service)) {
    // Tests the member and not the parameter, which has been moved from by now.
    VLOG(1) << "UpdaterPrefsImpl" << (lock_ ? " (global): " : " (local): ")
            << directory_;
  }

  prefs::PrefService* GetPrefService() const override {
    return pref_service_.get();
  }

  bool GetQualified() const override {
    return pref_service_->GetBoolean(kQualified);
  }
  void SetQualified(bool value) override {
    pref_service_->SetBoolean(kQualified, value);
  }

  std::string GetActiveVersion() const override {
    return pref_service_->GetString(kActiveVersion);
  }
  void SetActiveVersion(const std::string& value) override {
    pref_service_->SetString(kActiveVersion, value);
  }
  bool GetSwapping() const override {
    return pref_service_->GetBoolean(kSwapping);
  }
  void SetSwapping(bool value) override {
    pref_service_->SetBoolean(kSwapping, value);
  }
  bool GetMigratedLegacyUpdaters() const override {
    return pref_service_->GetBoolean(kMigratedLegacyUpdaters);
  }
  void SetMigratedLegacyUpdaters() override {
    pref_service_->SetBoolean(kMigratedLegacyUpdaters, true);
  }
  // Counts up to 25 and stops there. A stored 24 is raised to 25 and returned; a stored 25 is
  // returned as it is, without another write. A caller can therefore tell the early starts apart,
  // but not the later ones.
  int CountServerStarts() override {
    const int starts = pref_service_->GetInteger(kServerStarts);
    if (starts > 24) {
      return starts;
    }
    pref_service_->SetInteger(kServerStarts, starts + 1);
    return starts + 1;
  }

 private:
  ~UpdaterPrefsImpl() override {
    VLOG(1) << "~UpdaterPrefsImpl: " << directory_;
    // No write of this process may follow the lock's release.
    pref_service_.reset();
    lock_.reset();
  }

  const base::FilePath directory_;
  // Null for local preferences. It is declared before the service, so the implicit destruction
  // would also end the service first.
  ScopedLock lock_;
  std::unique_ptr<prefs::PrefService> pref_service_;
};

// Registered for both files, so a PersistedData can work over either service.
void RegisterSharedPrefs(prefs::PrefRegistry* registry) {
  PersistedData::RegisterPrefs(registry);
  RegisterMakerPrefs(registry);
  ferrow::RegisterFeatureFlagPrefs(registry);
}

}  // namespace

base::SharedRef<GlobalPrefs> CreateGlobalPrefs(UpdaterScope scope) {
  return CreateGlobalPrefsInternal(
      scope, [](UpdaterScope scope) { return WrongUserForScope(scope); });
}

// The wait is one budget for taking the lock and loading the file together. The user test is a
// parameter, so a test process can pass one that accepts the current user.
base::SharedRef<GlobalPrefs> CreateGlobalPrefsInternal(
    UpdaterScope scope,
    const IncompatibleUserTest& incompatible,
    base::TimeDelta lock_wait) {
  VLOG(2) << "CreateGlobalPrefsInternal";
  // Comes before the lock and the directory, so a wrong user neither waits nor leaves anything
  // behind.
  if (incompatible(scope)) {
    LOG(INFO) << "Current user is incompatible with scope "
              << (scope == UpdaterScope::kSystem ? "System" : "User")
              << "; GlobalPrefs will not be created.";
    return nullptr;
  }
  const base::TimeTicks start = base::TimeTicks::Now();
  ScopedLock lock = CreateScopedLock(kGlobalPrefsLockName, scope, lock_wait);
  if (!lock) {
    LOG(ERROR) << "Failed to acquire GlobalPrefs";
    return nullptr;
  }
  const std::optional<base::FilePath> directory = GetInstallDirectory(scope);
  // Returning from here on also releases the lock, which is still a local variable.
  if (!directory || !base::CreateDirectory(*directory)) {
    return nullptr;
  }
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  update_client::RegisterUpdateClientPrefs(registry.get());
  registry->RegisterBooleanPref(kSwapping, false);
  registry->RegisterBooleanPref(kMigratedLegacyUpdaters, false);
  registry->RegisterStringPref(kActiveVersion, "0");
  registry->RegisterIntegerPref(kServerStarts, 0);
  RegisterSharedPrefs(registry.get());

  // With a wait of 30 seconds and 12 spent on the lock, 18 remain for loading. If the lock used up
  // everything, the rest is set to zero, which still allows one attempt.
  base::TimeDelta remaining = lock_wait - (base::TimeTicks::Now() - start);
  if (remaining.is_negative()) {
    remaining = base::TimeDelta();
  }
  std::unique_ptr<prefs::PrefService> pref_service =
      CreateUpdaterPrefService(*directory, registry, remaining);
  if (!pref_service) {
    return nullptr;
  }
  if (UpdaterHelper* helper = GetUpdaterHelper()) {
    helper->SetIdentityCrashKeys(pref_service.get());
  }
  // The lock moves into the object and is held until the last reference is gone.
  return base::MakeSharedRef<UpdaterPrefsImpl>(*directory, std::move(lock),
                                               std::move(pref_service));
}

base::SharedRef<LocalPrefs> CreateLocalPrefs(UpdaterScope scope) {
  VLOG(2) << "CreateLocalPrefs";
  const std::optional<base::FilePath> directory =
      GetVersionedInstallDirectory(scope);
  if (!directory || !base::CreateDirectory(*directory)) {
    return nullptr;
  }
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  update_client::RegisterUpdateClientPrefs(registry.get());
  registry->RegisterBooleanPref(kQualified, false);
  RegisterSharedPrefs(registry.get());
  // No lock is taken here; the constant only limits how long loading is retried.
  std::unique_ptr<prefs::PrefService> pref_service =
      CreateUpdaterPrefService(*directory, registry, kGlobalPrefsLockWait);
  if (!pref_service) {
    return nullptr;
  }
  return base::MakeSharedRef<UpdaterPrefsImpl>(*directory, nullptr,
                                               std::move(pref_service));
}

// Tries to load the file until it succeeds or the wait is over, blocking the calling thread for 10
// milliseconds between attempts. The deadline is checked after an attempt, so a wait of zero still
// gives one try. Each round builds a new factory and store and does not reuse a failed one.
std::unique_ptr<prefs::PrefService> CreateUpdaterPrefService(
    const base::FilePath& directory,
    base::SharedRef<prefs::PrefRegistry> registry,
    base::TimeDelta wait) {
  const base::TimeTicks deadline = base::TimeTicks::Now() + wait;
  const base::FilePath file = directory.Append(L"prefs.json");
  for (;;) {
    prefs::PrefServiceFactory factory;
    factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
        file,
        base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
    std::unique_ptr<prefs::PrefService> pref_service = factory.Create(registry);
    if (!pref_service) {
      return nullptr;
    }
    const prefs::PrefService::StoreLoadStatus status =
        pref_service->GetInitializationStatus();
    // A file that does not exist yet is a normal start and counts as success.
    if (status == prefs::PrefService::StoreLoadStatus::kLoaded ||
        status == prefs::PrefService::StoreLoadStatus::kCreatedNew) {
      return pref_service;
    }
    VLOG(1) << "pref service init failed: " << static_cast<int>(status);
    // The failed service is destroyed before the pause, so it is not kept alive over the same file
    // during the next attempt.
    pref_service.reset();
    base::PlatformThread::Sleep(base::Milliseconds(10));
    if (base::TimeTicks::Now() >= deadline) {
      return nullptr;
    }
  }
}

// Blocks until the pending write is done. The event lives on this stack and the callback holds a
// pointer to it, so the function must not return before the signal. The callback has to run on
// another thread, since this one is waiting.
void PrefsCommitPendingWrites(prefs::PrefService* pref_service) {
  base::WaitableEvent written;
  pref_service->CommitPendingWrite(base::OnceClosure(),
                                   base::BindOnce(
                                       [](base::WaitableEvent* event) {
                                         VLOG(1) << "Prefs committed.";
                                         event->Signal();
                                       },
                                       &written));
  written.Wait(FROM_HERE);
}

// Available outside this file too, so a test that builds its own registry can add the same keys.
// The strings start out empty.
void RegisterMakerPrefs(prefs::PrefRegistry* registry) {
  registry->RegisterDictionaryPref("zel_policies");
  registry->RegisterStringPref("zel_last_session_id", "");
  registry->RegisterDictionaryPref("zel_identifiers");
  registry->RegisterStringPref("zel_device_id", "");
}

}  // namespace updater
