/*
 * Each test writes a preference file, builds a real service over it, works through an update or
 * the service's mutable access, and checks three things: the notices logged, the values read back
 * and the text that ends up on disk. Tasks run only when the test environment is told to run them.
 * Finish() therefore has to come before the file is read, as it commits the write and runs the
 * tasks that carry it out.
 */
#include "components/prefs/scoped_user_pref_update.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/temp_dir_scope.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/prefs/test/pref_test_util.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

using test::FileContents;
using test::RecordingPrefObserver;

class ScopedUserPrefUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().Append(L"prefs.json");
    registry_->RegisterDictionaryPref("apps",
                                      base::Value::Dict().Set("seed", true));
    registry_->RegisterDictionaryPref("a.b");
    // "a" is registered as a number although "a.b" lies beneath it. A file with a number at "a"
    // thus has no place for the dictionary until that number is gone.
    registry_->RegisterIntegerPref("a", 0);
  }

  std::unique_ptr<PrefService> MakeServiceOver(std::string_view text) {
    // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
    // do.
    EXPECT_TRUE(test::WriteText(path_, text));
    store_ = base::MakeSharedRef<JsonPrefStore>(path_, env_.file_runner());
    PrefServiceFactory factory;
    factory.set_user_prefs(store_);
    std::unique_ptr<PrefService> service = factory.Create(registry_);
    // The observer joins after the service is created, so the log holds only what is told from
    // here on.
    service->AddAllPrefsObserver(&observer_);
    return service;
  }

  void Finish(PrefService* service) {
    // The observer goes first, so that neither the commit nor the later end of the service adds to
    // the log.
    service->RemoveAllPrefsObserver(&observer_);
    service->CommitPendingWrite();
    env_.RunUntilIdle();
  }

  // Members are destroyed from the last to the first. The store is released before the
  // environment, whose destructor runs the tasks still waiting, and the directory goes last, so
  // those tasks still find it.
  base::TempDirScope temp_dir_;
  test::ManualStoreEnvironment env_;
  base::FilePath path_;
  base::SharedRef<PrefRegistry> registry_ = base::MakeSharedRef<PrefRegistry>();
  base::SharedRef<JsonPrefStore> store_;
  std::vector<std::string> log_;
  // Keeps a pointer to the log, which is therefore declared before it.
  RecordingPrefObserver observer_{"all", &log_};
};

TEST_F(ScopedUserPrefUpdateTest, ChangesInPlaceAreToldWhenTheScopeEnds) {
  std::unique_ptr<PrefService> service = MakeServiceOver("{}");
  {
    ScopedDictPrefUpdate update(service.get(), "apps");
    // Starts from the default, copied into the user store quietly.
    ASSERT_NE(nullptr, update->Find("seed"));
    EXPECT_EQ(base::Value(true), *update->Find("seed"));
    update->Set("id", 1);
    update.Get().Set("other", "x");
    // Two values have been set by now, through both ways of access, and neither was told.
    EXPECT_TRUE(log_.empty());
  }
  // The two changes make one notice, sent by the destructor at the closing brace.
  EXPECT_EQ(std::vector<std::string>{"all:changed:apps"}, log_);
  EXPECT_EQ(1, service->GetDict("apps").FindInt("id"));
  Finish(service.get());
  // "seed" is written as well, because the default was copied into the user store and then changed
  // there.
  EXPECT_EQ(R"({"apps":{"id":1,"other":"x","seed":true}})",
            FileContents(path_));
}

TEST_F(ScopedUserPrefUpdateTest, AnUnusedUpdateTellsNothing) {
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"apps":{}})");
  { ScopedDictPrefUpdate update(service.get(), "apps"); }
  EXPECT_TRUE(log_.empty());
  // The update never asked the service for its value, so there is neither a notice nor a write to
  // wait for.
  EXPECT_FALSE(store_->HasPendingWriteForTesting());
  Finish(service.get());
}

TEST_F(ScopedUserPrefUpdateTest, AUserValueOfTheWrongTypeIsReplacedQuietly) {
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"apps":"junk"})");
  // Called without an update, so no destructor announces anything. The string gives way to the
  // registered default, not to an empty dictionary, and the commit still writes the result.
  base::Value* value =
      service->GetMutableUserPref("apps", base::Value::Type::kDictionary);
  ASSERT_NE(nullptr, value);
  EXPECT_EQ(base::Value(base::Value::Dict().Set("seed", true)), *value);
  EXPECT_TRUE(log_.empty());
  Finish(service.get());
  EXPECT_EQ(R"({"apps":{"seed":true}})", FileContents(path_));
}

TEST_F(ScopedUserPrefUpdateTest, ANumberAboveTheDictionaryIsRemovedToMakeRoom) {
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"a":5})");
  {
    ScopedDictPrefUpdate update(service.get(), "a.b");
    // This first access makes the room: the 5 at "a" is dropped, a dictionary takes its place, and
    // "b" is put into it.
    update->Set("k", 1);
  }
  // "a" was registered, so its removal was told; then the update's end.
  EXPECT_EQ((std::vector<std::string>{"all:changed:a", "all:changed:a.b"}),
            log_);
  EXPECT_EQ(1, service->GetDict("a.b").FindInt("k"));
  Finish(service.get());
  EXPECT_EQ(R"({"a":{"b":{"k":1}}})", FileContents(path_));
}

TEST_F(ScopedUserPrefUpdateTest, AnUnregisteredPathGetsADiscardedFallback) {
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"x":1})");
  {
    // The service has no preference of this name and gives no value, so the update works on its
    // own empty dictionary.
    ScopedDictPrefUpdate update(service.get(), "unregistered");
    update->Set("k", 1);
    // The same fallback on every call.
    EXPECT_EQ(1, update->FindInt("k"));
  }
  EXPECT_TRUE(log_.empty());
  Finish(service.get());
  // The file keeps its text: "k" existed only in the fallback and went with it.
  EXPECT_EQ(R"({"x":1})", FileContents(path_));
}

// In a fresh process, where the crash keys are made after their store is
// installed: the dump of a fallback carries the service's state.
TEST_F(ScopedUserPrefUpdateTest, AFallbackDumpCarriesTheServiceState) {
  // The statement runs in a child process that ends itself. Exit code 3 means that all three keys
  // were found, and 4 that one was missing, with the collected text on stderr in both cases.
  EXPECT_EXIT(
      {
        base::debug::InitCrashKeyImplementation();
        static std::string seen;
        base::debug::SetDumpWithoutCrashingFunction([] {
          // Collects the keys as "name=value;" while the dump is being made, since the scoped keys
          // are cleared soon after. The string is static because a lambda without captures can
          // reach it.
          for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
               a = a->link_node()) {
            // A size of zero marks a key that has no value at the moment.
            if (a->size() == 0) {
              continue;
            }
            seen.append(a->name()).append("=");
            // The length is passed along, so the value need not end in a null character.
            seen.append(static_cast<const char*>(a->value()), a->size());
            seen.append(";");
          }
        });
        std::unique_ptr<PrefService> service = MakeServiceOver(R"({"x":1})");
        {
          ScopedDictPrefUpdate update(service.get(), "unregistered");
          update->Set("k", 1);
        }
        Finish(service.get());
        fprintf(stderr, "%s\n", seen.c_str());
        fflush(stderr);
        const bool all_keys =
            seen.find("ScopedUserPrefUpdate-PrevServiceStatus=1;") !=
                std::string::npos &&
            seen.find("ScopedUserPrefUpdate-FindPreference=No;") !=
                std::string::npos &&
            seen.find("ScopedUserPrefUpdate-Type=-1;") != std::string::npos;
        _exit(all_keys ? 3 : 4);
      },
      testing::ExitedWithCode(3), "ScopedUserPrefUpdate-Type=-1;");
}

}  // namespace
}  // namespace prefs
