/*
 * Puts persisted data on top of a preference service whose store is a JSON file, so tests can
 * check what really reaches the disk. Changes go through the persisted data or the preference
 * service, Commit pushes them to the file, and OnDisk commits and then parses the file afresh.
 * Commit spins a loop on the calling thread, and so do OnDisk and the destructor.
 */
#include "components/update_client/test/pref_backed_persisted_data.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/thread_pool.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service_factory.h"
#include "gtest/gtest.h"

namespace update_client {

PrefBackedPersistedData::PrefBackedPersistedData(const base::FilePath& dir,
                                                 ActivityDataService* activity)
    : file_(dir.Append(L"prefs.json")) {
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  // Preferences are registered before the service is created from this registry.
  RegisterUpdateClientPrefs(registry.get());
  prefs::PrefServiceFactory factory;
  factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
      file_,
      base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
  pref_service_ = factory.Create(registry);
  EXPECT_TRUE(pref_service_);
  // The callback keeps the address of the pref_service_ member and reads it on each call, so this
  // object must stay where it is while the persisted data lives.
  persisted_data_ = CreateUpdateClientPersistedData(
      base::BindRepeating(
          [](const std::unique_ptr<prefs::PrefService>* service) {
            return service->get();
          },
          &pref_service_),
      activity);
}

PrefBackedPersistedData::~PrefBackedPersistedData() {
  // Destroyed before the commit, so whatever it may still change in the preferences is written
  // too, and it is gone when the loop runs.
  persisted_data_.reset();
  Commit();
}

void PrefBackedPersistedData::Commit() {
  if (!pref_service_) {
    return;
  }
  base::RunLoop run_loop;
  // The first callback stays empty; the loop ends when the second one runs.
  pref_service_->CommitPendingWrite(base::OnceClosure(),
                                    run_loop.MakeQuitCallback());
  run_loop.Run();
}

base::Value::Dict PrefBackedPersistedData::OnDisk() {
  Commit();
  std::string text;
  EXPECT_TRUE(base::ReadFileContents(file_, &text));
  std::optional<base::Value::Dict> dict =
      base::JsonReader::ReadDict(text, 0, 200);
  EXPECT_TRUE(dict) << text;
  // The checks above do not stop the function, so a failed parse still has to give a value here.
  return dict ? std::move(*dict) : base::Value::Dict();
}

}  // namespace update_client
