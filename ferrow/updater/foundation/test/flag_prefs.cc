/*
 * Opens a JSON preference file with the registered preferences, and commits, reopens or reads it
 * back for the flag tests. Open builds a new registry and service each time, while Commit blocks
 * on a run loop until the write is done; Reopen, OnDisk and the destructor go through Commit
 * first. The executor and thread pool of the fixture must therefore be alive whenever a FlagPrefs
 * is used or destroyed.
 */
#include "ferrow/updater/foundation/test/flag_prefs.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/thread_pool.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service_factory.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "gtest/gtest.h"

namespace ferrow::test {

FlagPrefs::FlagPrefs(const base::FilePath& dir)
    : file_(dir.Append(L"prefs.json")) {
  Open();
}

FlagPrefs::~FlagPrefs() {
  Commit();
}

void FlagPrefs::Open() {
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  // The maker's preferences as the updater registers them.
  registry->RegisterDictionaryPref("zel_policies");
  registry->RegisterStringPref("zel_last_session_id", "");
  registry->RegisterDictionaryPref(kIdentifiersPref);
  registry->RegisterStringPref(kDeviceIdPref, "");
  RegisterFeatureFlagPrefs(registry.get());
  prefs::PrefServiceFactory factory;
  factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
      file_,
      base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
  pref_service_ = factory.Create(registry);
  ASSERT_TRUE(pref_service_);
}

void FlagPrefs::Commit() {
  // Null when Open failed; the destructor still comes through here.
  if (!pref_service_) {
    return;
  }
  base::RunLoop run_loop;
  pref_service_->CommitPendingWrite(base::OnceClosure(),
                                    run_loop.MakeQuitCallback());
  run_loop.Run();
}

void FlagPrefs::Reopen() {
  Commit();
  // The old service goes before Open makes another on the same file; pointers from get() end with
  // it.
  pref_service_.reset();
  Open();
}

base::Value::Dict FlagPrefs::OnDisk() {
  Commit();
  std::string text;
  EXPECT_TRUE(base::ReadFileContents(file_, &text));
  std::optional<base::Value::Dict> dict =
      base::JsonReader::ReadDict(text, 0, 200);
  EXPECT_TRUE(dict) << text;
  return dict ? std::move(*dict) : base::Value::Dict();
}

void FlagPrefsTest::SetUp() {
  ASSERT_TRUE(temp_.CreateUniqueTempDir());
  prefs_ = std::make_unique<FlagPrefs>(temp_.GetPath());
}

void FlagPrefsTest::TearDown() {
  // The FlagPrefs destructor commits, which needs the executor, the pool and the directory still
  // in place.
  prefs_.reset();
}

}  // namespace ferrow::test
