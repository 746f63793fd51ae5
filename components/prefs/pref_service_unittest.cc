/*
 * Runs the preference service end to end over a JSON file in a temporary directory, from loading
 * the file through typed reads and writes to the text written back. Tests register preferences,
 * build a service through the factory and, where the file matters, run the queued work or move the
 * clock by hand before looking at it. The fixture keeps its own reference to the store, so a test
 * can ask whether a write is pending without going through the service. One test works on the
 * registry alone, and the death tests at the end match the messages of fatal checks.
 */
#include "components/prefs/pref_service.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service_factory.h"
#include "components/prefs/test/pref_test_util.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

using test::FileContents;
using test::LogHas;
using test::WriteText;
using StoreLoadStatus = PrefService::StoreLoadStatus;

// Member order matters: destruction runs backwards, so the fixture lets go of store_ before env_,
// whose file runner the store was given, and the temporary directory goes last. A service made
// here must not outlive the fixture, because its callback holds a bare pointer to read_errors_.
class PrefServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    path_ = temp_dir_.GetPath().Append(L"prefs.json");
  }

  // Each call puts a new store over path_ into store_, so a second call reads the file afresh. The
  // registry is shared by all services of a test, and preferences may be registered before or
  // after the service is built.
  std::unique_ptr<PrefService> MakeService() {
    store_ = base::MakeSharedRef<JsonPrefStore>(path_, env_.file_runner());
    PrefServiceFactory factory;
    factory.set_user_prefs(store_);
    factory.set_read_error_callback(base::BindRepeating(
        [](std::vector<StoreReadError>* errors, StoreReadError error) {
          errors->push_back(error);
        },
        &read_errors_));
    return factory.Create(registry_);
  }

  // A service over a file holding `text`.
  std::unique_ptr<PrefService> MakeServiceOver(std::string_view text) {
    // EXPECT_TRUE rather than ASSERT_TRUE, since the fatal form returns without a value and does
    // not compile in a function that returns one.
    EXPECT_TRUE(WriteText(path_, text));
    return MakeService();
  }

  // Asking for the commit is not enough to inspect the file: the queued work has to run first,
  // which RunUntilIdle does.
  void Commit(PrefService* service) {
    service->CommitPendingWrite();
    env_.RunUntilIdle();
  }

  base::TempDirScope temp_dir_;
  test::ManualStoreEnvironment env_;
  base::FilePath path_;
  base::SharedRef<PrefRegistry> registry_ = base::MakeSharedRef<PrefRegistry>();
  base::SharedRef<JsonPrefStore> store_;
  std::vector<StoreReadError> read_errors_;
};

TEST_F(PrefServiceTest, StatusFollowsTheStateOfTheFile) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    StoreLoadStatus status;
    StoreReadError error;
  };
  // An absent file counts as a fresh start, not a failure, though its read error is still
  // kFileMissing. "[]" is valid JSON but has no paths to look up, so it fails with an error of its
  // own.
  const Case kCases[] = {
      {"missing", nullptr, StoreLoadStatus::kCreatedNew,
       StoreReadError::kFileMissing},
      {"dictionary", R"({"a":1})", StoreLoadStatus::kLoaded,
       StoreReadError::kNone},
      {"invalid", "{", StoreLoadStatus::kFailed, StoreReadError::kParseError},
      {"list", "[]", StoreLoadStatus::kFailed, StoreReadError::kNotDictionary},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both paths are cleared because an unparsable file is moved aside, and what one case leaves
    // must not reach the next. On the first round neither exists, so this also relies on
    // DeleteFile returning true for an absent file.
    ASSERT_TRUE(base::DeleteFile(path_));
    ASSERT_TRUE(base::DeleteFile(JsonPrefStore::GetBadFilePath(path_)));
    if (c.content) {
      ASSERT_TRUE(WriteText(path_, c.content));
    }
    // The vector lives as long as the fixture; without this the comparison with a single error
    // would fail from the second case on.
    read_errors_.clear();
    std::unique_ptr<PrefService> service = MakeService();
    EXPECT_EQ(c.status, service->GetInitializationStatus());
    // The callback hears every read error, none included.
    EXPECT_EQ(std::vector<StoreReadError>{c.error}, read_errors_);
  }
}

TEST_F(PrefServiceTest, RetriesAfterAnInvalidFileFindANewStore) {
  ASSERT_TRUE(WriteText(path_, "not json"));
  // The temporary service is gone at the end of the statement. Its load took the bad file away
  // from path_, so the next attempt finds no file and starts a new store.
  EXPECT_EQ(StoreLoadStatus::kFailed, MakeService()->GetInitializationStatus());
  EXPECT_EQ(StoreLoadStatus::kCreatedNew,
            MakeService()->GetInitializationStatus());

  // A list is never moved aside, so every attempt fails.
  ASSERT_TRUE(WriteText(path_, "[1]"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(StoreLoadStatus::kFailed,
              MakeService()->GetInitializationStatus());
  }
  EXPECT_EQ("[1]", FileContents(path_));
}

// A missing file in an existing directory gives kCreatedNew and a callback; a missing directory
// gives neither, so code waiting for the callback hears nothing from such a load.
TEST_F(PrefServiceTest, AMissingDirectoryKeepsTheServiceWaiting) {
  path_ = temp_dir_.GetPath().Append(L"absent").Append(L"prefs.json");
  std::unique_ptr<PrefService> service = MakeService();
  EXPECT_EQ(StoreLoadStatus::kWaiting, service->GetInitializationStatus());
  EXPECT_TRUE(read_errors_.empty());
}

TEST_F(PrefServiceTest, ReadsTakeTheUserValueOrTheDefault) {
  registry_->RegisterBooleanPref("b", true);
  registry_->RegisterIntegerPref("i", 3);
  registry_->RegisterDoublePref("d", 1.5);
  registry_->RegisterStringPref("s", "default");
  // The dot separates levels: this path is looked up as the key "nested" inside the dictionary
  // "dict", as the file text below spells it out.
  registry_->RegisterDictionaryPref("dict.nested");
  base::Value::List list;
  list.Append("x");
  registry_->RegisterListPref("l", std::move(list));
  // 5000000000 is above 2147483647, the largest 32-bit int, so a value cut down on the way would
  // show.
  registry_->RegisterInt64Pref("big", 5000000000LL);

  std::unique_ptr<PrefService> service =
      MakeServiceOver(R"({"dict":{"nested":{"k":1}},"i":-4,"s":"user"})");
  EXPECT_TRUE(service->GetBoolean("b"));
  EXPECT_EQ(-4, service->GetInteger("i"));
  EXPECT_EQ(1.5, service->GetDouble("d"));
  EXPECT_EQ("user", service->GetString("s"));
  EXPECT_EQ(1, service->GetDict("dict.nested").FindInt("k"));
  EXPECT_EQ("x", service->GetList("l")[0].GetString());
  EXPECT_EQ(5000000000LL, service->GetInt64("big"));
  EXPECT_EQ(base::Value(-4), service->GetEffectiveValue("i"));

  EXPECT_TRUE(service->HasNonDefaultValue("i"));
  EXPECT_FALSE(service->HasNonDefaultValue("b"));
  // This query and FindPreference accept an unregistered path, unlike the typed getters, which
  // treat it as fatal.
  EXPECT_FALSE(service->HasNonDefaultValue("unregistered"));
  EXPECT_FALSE(service->FindPreference("i")->IsDefaultOnly());
  EXPECT_TRUE(service->FindPreference("b")->IsDefaultOnly());
  EXPECT_EQ(nullptr, service->FindPreference("unregistered"));
  // Only the user store is asked here, so "b" gives null although GetBoolean returns its default,
  // true.
  ASSERT_NE(nullptr, service->GetUserPrefValue("s"));
  EXPECT_EQ(nullptr, service->GetUserPrefValue("b"));
}

TEST_F(PrefServiceTest, WritesGoToTheFileInTheirStoredForm) {
  registry_->RegisterBooleanPref("b", false);
  registry_->RegisterIntegerPref("i", 0);
  registry_->RegisterStringPref("s", "");
  registry_->RegisterDictionaryPref("dict");
  registry_->RegisterTimePref("t", base::Time());
  registry_->RegisterInt64Pref("big", 0);
  std::unique_ptr<PrefService> service = MakeService();

  service->SetBoolean("b", true);
  service->SetInteger("i", 7);
  service->SetString("s", "text");
  service->SetDict("dict", base::Value::Dict().Set("k", "v"));
  // The count of microseconds lies above 2^53, where a double no longer holds every integer. Times
  // and 64-bit integers are therefore expected in the file as quoted decimal text.
  const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(13412345678901234LL));
  service->SetTime("t", time);
  service->SetInt64("big", -9000000000LL);
  Commit(service.get());
  // Keys are expected in sorted order, not in the order of the writes: "big" was set last but
  // stands second.
  EXPECT_EQ(
      R"({"b":true,"big":"-9000000000","dict":{"k":"v"},"i":7,"s":"text",)"
      R"("t":"13412345678901234"})",
      FileContents(path_));
  EXPECT_EQ(time, service->GetTime("t"));
  EXPECT_EQ(-9000000000LL, service->GetInt64("big"));

  service->SetValue("i", base::Value(8));
  EXPECT_EQ(8, service->GetInteger("i"));
}

TEST_F(PrefServiceTest, TimesAndBigIntegersThatDoNotParseReadAsZero) {
  const base::Time default_time =
      base::Time::FromDeltaSinceWindowsEpoch(base::Microseconds(1234567));
  registry_->RegisterTimePref("t", default_time);
  registry_->RegisterTimePref("never_set", default_time);
  registry_->RegisterInt64Pref("big", 42);
  std::unique_ptr<PrefService> service =
      MakeServiceOver(R"({"big":"12x","t":"letters"})");
  // A stored text that does not parse reads as zero and does not fall back to the default: "12x"
  // gives 0, neither the leading 12 nor the registered 42. The default is used only when no value
  // is stored, as for "never_set".
  EXPECT_EQ(base::Time(), service->GetTime("t"));
  EXPECT_EQ(default_time, service->GetTime("never_set"));
  EXPECT_EQ(0, service->GetInt64("big"));
}

TEST_F(PrefServiceTest, MistypedAndUnregisteredWritesAreReportedAndDropped) {
  registry_->RegisterStringPref("s", "default");
  std::unique_ptr<PrefService> service = MakeService();
  {
    // The capture lets the test see the report; the write is dropped and the code carries on, so
    // the default can still be read afterwards.
    base::test::ScopedLogCapture log;
    service->SetInteger("s", 5);
    EXPECT_TRUE(LogHas(log, logging::LOGGING_ERROR, "NOTREACHED hit. "));
    EXPECT_EQ("default", service->GetString("s"));
  }
  {
    base::test::ScopedLogCapture log;
    service->SetInteger("unregistered", 5);
    EXPECT_TRUE(LogHas(log, logging::LOGGING_ERROR,
                       "NOTREACHED hit. Trying to write an unregistered pref: "
                       "unregistered"));
  }
  // Neither write reached the store, so nothing is scheduled, and even an explicit commit creates
  // no file.
  EXPECT_FALSE(store_->HasPendingWriteForTesting());
  Commit(service.get());
  EXPECT_FALSE(base::PathExists(path_));
}

// The file holds a string where an integer is registered. Asking for the user's own value reports
// the mismatch and returns null, while GetInteger passes over the string and yields the default 1.
TEST_F(PrefServiceTest, AUserValueOfTheWrongTypeIsNotHandedOut) {
  registry_->RegisterIntegerPref("i", 1);
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"i":"one"})");
  base::test::ScopedLogCapture log;
  EXPECT_EQ(nullptr, service->GetUserPrefValue("i"));
  EXPECT_TRUE(
      LogHas(log, logging::LOGGING_ERROR,
             "NOTREACHED hit. Pref value type doesn't match registered type."));
  EXPECT_EQ(1, service->GetInteger("i"));
}

TEST_F(PrefServiceTest, ClearFallsBackToTheDefaultAndSchedulesOnlyAChange) {
  registry_->RegisterIntegerPref("i", 1);
  registry_->RegisterIntegerPref("j", 2);
  std::unique_ptr<PrefService> service = MakeServiceOver(R"({"i":5})");
  // "j" has no user value, so clearing it changes nothing and must not cause a write. Clearing "i"
  // removes the stored 5, which leaves an empty dictionary to be written.
  service->ClearPref("j");
  EXPECT_FALSE(store_->HasPendingWriteForTesting());
  service->ClearPref("i");
  EXPECT_EQ(1, service->GetInteger("i"));
  EXPECT_TRUE(store_->HasPendingWriteForTesting());
  Commit(service.get());
  EXPECT_EQ("{}", FileContents(path_));
}

TEST_F(PrefServiceTest, LossyPreferencesWaitForTheCommit) {
  registry_->RegisterIntegerPref("lossy", 0, PrefRegistry::kRegisterLossy);
  registry_->RegisterIntegerPref("plain", 0);
  std::unique_ptr<PrefService> service = MakeService();
  EXPECT_EQ(kWriteLossy,
            service->GetWriteFlags(service->FindPreference("lossy")));
  EXPECT_EQ(kNoWriteFlags,
            service->GetWriteFlags(service->FindPreference("plain")));
  // A null preference is accepted and yields no flags, so the result of a failed lookup can be
  // passed straight in.
  EXPECT_EQ(kNoWriteFlags, service->GetWriteFlags(nullptr));
  service->SetInteger("lossy", 1);
  // Twice the wait used after the flush: had the lossy write started the ordinary delay by itself,
  // the file would exist by now. FlushLossyWrites is what gets it scheduled.
  env_.Advance(base::Seconds(20));
  EXPECT_FALSE(base::PathExists(path_));
  service->FlushLossyWrites();
  env_.Advance(base::Seconds(10));
  EXPECT_EQ(R"({"lossy":1})", FileContents(path_));
}

TEST_F(PrefServiceTest, CommitWithADoneCallbackRunsItAfterTheWrite) {
  registry_->RegisterIntegerPref("i", 0);
  std::unique_ptr<PrefService> service = MakeService();
  service->SetInteger("i", 9);
  std::string seen;
  // The callback reads the file at the moment it runs, so finding the new text in `seen` proves
  // that the write came first. `seen` is bound by address and has to stay alive until RunUntilIdle
  // returns.
  service->CommitPendingWrite(
      base::OnceClosure(),
      base::BindOnce([](std::string* seen,
                        base::FilePath path) { *seen = FileContents(path); },
                     &seen, path_));
  env_.RunUntilIdle();
  EXPECT_EQ(R"({"i":9})", seen);
}

TEST_F(PrefServiceTest, ObserversHearChangesAndTheEndOfTheService) {
  registry_->RegisterIntegerPref("i", 0);
  registry_->RegisterIntegerPref("j", 0);
  // The log and the observers are declared outside the block because the service calls the
  // observers from its destructor.
  std::vector<std::string> log;
  test::RecordingPrefObserver all("all", &log);
  test::RecordingPrefObserver on_i("i", &log);
  {
    std::unique_ptr<PrefService> service = MakeService();
    service->AddAllPrefsObserver(&all);
    service->AddPrefObserver("i", &on_i);
    service->SetInteger("i", 1);
    service->SetInteger("j", 1);
    // Equal: nothing to tell.
    service->SetInteger("i", 1);
    service->RemovePrefObserver("i", &on_i);
    service->SetInteger("i", 2);
    service->AddPrefObserver("i", &on_i);
    // Adding this observer again puts it behind on_i in time, yet the log expects it first for the
    // next change. Observers of all preferences are told before those of one path, whatever the
    // order of adding.
    service->RemoveAllPrefsObserver(&all);
    service->AddAllPrefsObserver(&all);
    // A layer-3 store masks the user value, and its changes are told.
    auto layer3 = base::MakeSharedRef<test::TestPrefStore>();
    // The new store is still empty, so the swap changes no effective value and logs nothing.
    // Setting 30 in it then masks the user's 2 and tells both observers.
    service->ReplaceLayer3Store(layer3);
    layer3->Set("i", base::Value(30));
    EXPECT_EQ(30, service->GetInteger("i"));
    // Separates the changes from the destruction messages, which must come only when the block
    // ends.
    log.push_back("end");
  }
  EXPECT_EQ(
      (std::vector<std::string>{"all:changed:i", "i:changed:i", "all:changed:j",
                                "all:changed:i", "all:changed:i", "i:changed:i",
                                "end", "all:destroyed", "i:destroyed"}),
      log);
}

TEST_F(PrefServiceTest, ReRegisteringReplacesTheDefaultButNotTheRecord) {
  registry_->RegisterIntegerPref("p", 1);
  std::unique_ptr<PrefService> service = MakeService();
  const PrefService::Preference* record = service->FindPreference("p");
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(base::Value::Type::kInteger, record->GetType());
  EXPECT_EQ("p", record->name());
  // The service shares this registry, so the new default shows in a service that already exists.
  // The record's address must not change, because callers may hold the pointer from
  // FindPreference.
  registry_->RegisterIntegerPref("p", 2);
  EXPECT_EQ(2, service->GetInteger("p"));
  EXPECT_EQ(record, service->FindPreference("p"));
}

TEST(PrefRegistryTest, RecordsDefaultsFlagsAndTypes) {
  auto registry = base::MakeSharedRef<PrefRegistry>();
  registry->RegisterIntegerPref("plain", 1);
  registry->RegisterStringPref("lossy", "", PrefRegistry::kRegisterLossy);
  registry->RegisterTimePref(
      "time", base::Time::FromDeltaSinceWindowsEpoch(base::Microseconds(77)));
  registry->RegisterInt64Pref("big", -1);
  EXPECT_EQ(0u, registry->GetRegistrationFlags("plain"));
  EXPECT_EQ(256u, registry->GetRegistrationFlags("lossy"));
  // Zero flags do not tell an unregistered path from a plain one; GetRegisteredPrefType does, by
  // returning an empty result.
  EXPECT_EQ(0u, registry->GetRegistrationFlags("absent"));
  EXPECT_EQ(PrefRegistry::RegisteredPrefType::kPlain,
            registry->GetRegisteredPrefType("plain"));
  EXPECT_EQ(PrefRegistry::RegisteredPrefType::kTime,
            registry->GetRegisteredPrefType("time"));
  EXPECT_EQ(PrefRegistry::RegisteredPrefType::kInt64,
            registry->GetRegisteredPrefType("big"));
  EXPECT_FALSE(registry->GetRegisteredPrefType("absent"));
  const base::Value* value = nullptr;
  // Defaults of times and 64-bit integers are kept as decimal text too, the same form as in the
  // user store: 77 microseconds become "77".
  ASSERT_TRUE(registry->GetDefaults()->GetValue("time", &value));
  EXPECT_EQ(base::Value("77"), *value);
  ASSERT_TRUE(registry->GetDefaults()->GetValue("big", &value));
  EXPECT_EQ(base::Value("-1"), *value);

  // Zero flags keep the flags recorded before; the type is replaced.
  registry->RegisterStringPref("lossy", "x");
  EXPECT_EQ(256u, registry->GetRegistrationFlags("lossy"));
  registry->RegisterInt64Pref("time", 5);
  EXPECT_EQ(PrefRegistry::RegisteredPrefType::kInt64,
            registry->GetRegisteredPrefType("time"));
}

using PrefServiceDeathTest = PrefServiceTest;

TEST_F(PrefServiceDeathTest, TimeAccessToAPathOfAnotherTypeIsFatal) {
  registry_->RegisterInt64Pref("big", 1);
  std::unique_ptr<PrefService> service = MakeService();
  // The pattern is a regular expression, hence the escaped brackets and dots. The numbers are the
  // enum values compared, 1 for kInt64 and 2 for kTime. Because of value_or, an unregistered path
  // passes this check, which stops only paths registered as another type.
  const char kMessage[] =
      "Check failed: pref_registry_->GetRegisteredPrefType\\(path\\)\\.value_"
      "or\\( PrefRegistry::RegisteredPrefType::kTime\\) == "
      "PrefRegistry::RegisteredPrefType::kTime \\(1 vs\\. 2\\)\\. big";
  EXPECT_DEATH(service->GetTime("big"), kMessage);
  EXPECT_DEATH(service->SetTime("big", base::Time()), kMessage);
}

// A write to an unregistered path is merely dropped, but a getter has no default to return, so
// these calls end the process. Each message names the path, which lets the pattern tell the three
// checks apart.
TEST_F(PrefServiceDeathTest, ReadingOrClearingAnUnregisteredPathIsFatal) {
  std::unique_ptr<PrefService> service = MakeService();
  EXPECT_DEATH(
      service->GetInteger("nope"),
      "Check failed: default_value != nullptr \\(.* vs\\. nullptr\\)\\. "
      "Trying to read an unregistered pref: nope");
  EXPECT_DEATH(service->ClearPref("nope"),
               "Check failed: preference != nullptr .*Trying to clear an "
               "unregistered pref: nope");
  EXPECT_DEATH(service->GetUserPrefValue("nope"),
               "Check failed: preference != nullptr .*Trying to get an "
               "unregistered pref: nope");
}

TEST_F(PrefServiceDeathTest, MutableAccessOfAnotherTypeIsFatal) {
  registry_->RegisterDictionaryPref("dict");
  registry_->RegisterIntegerPref("i", 0);
  std::unique_ptr<PrefService> service = MakeService();
  EXPECT_DEATH(service->GetMutableUserPref("dict", base::Value::Type::kList),
               "Check failed: preference->GetType\\(\\) == type "
               "\\(dictionary vs\\. list\\)");
  // The type asked for matches the registration here, yet the call is still fatal: only
  // dictionaries and lists may be changed in place, and other types go through the setters.
  EXPECT_DEATH(service->GetMutableUserPref("i", base::Value::Type::kInteger),
               "Check failed: type == base::Value::Type::kDictionary \\|\\| "
               "type == base::Value::Type::kList == true \\(false vs\\. "
               "true\\)");
}

}  // namespace
}  // namespace prefs
