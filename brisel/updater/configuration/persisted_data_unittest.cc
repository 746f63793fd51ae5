/*
 * Exercises PersistedData against a real preference file in a temporary directory and the real
 * Windows registry, once for each updater scope. SetUp builds the object and a random application
 * id, from which the registry paths of that id are formed. The tests then write through one side,
 * the setters or the registry, and read through the other. The helpers open the registry directly,
 * so a mirrored value is checked without the object under test. TearDown deletes the keys of the
 * id, because the registry outlives the process while the temporary directory does not.
 */
#include "brisel/updater/configuration/persisted_data.h"

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/check_death.h"
#include "base/test/scoped_thread_pool.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr wchar_t kUpdateKey[] = L"Software\\Brackenfold\\Update\\";

// The scope decides only the hive; the path below it is the same for both. The system runs create
// and delete keys under HKEY_LOCAL_MACHINE, which by default needs an elevated process.
HKEY Root(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE
                                        : HKEY_CURRENT_USER;
}

// A missing key, a missing value and any other failure all become nullopt, while a value that
// exists but is empty comes back as an empty string. The language test depends on that difference.
// A null name reads the default value of the key.
std::optional<std::wstring> ReadRegistry(UpdaterScope scope,
                                         const std::wstring& key,
                                         const wchar_t* name) {
  base::win::RegistryKey registry_key;
  // The 32-bit view is named here and in every other access of these tests, so a 32-bit and a
  // 64-bit test binary look at the same keys. An access without the flag could miss what the
  // others wrote.
  if (registry_key.Open(Root(scope), key.c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value;
  if (registry_key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// A key without values counts as existing, and a key that cannot be opened for any reason counts
// as missing.
bool KeyExists(UpdaterScope scope, const std::wstring& key) {
  base::win::RegistryKey registry_key;
  return registry_key.Open(Root(scope), key.c_str(),
                           KEY_QUERY_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS;
}

// Holds one PersistedData with its own preference file and application id. The object and the
// registry helpers both follow scope(), so a test body needs no code of its own to run for the
// user and for the system.
class PersistedDataTest : public testing::TestWithParam<UpdaterScope> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // All three groups go into the registry before the service is created over it; the service
    // then knows the update client's values, those of PersistedData and the maker's.
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    update_client::RegisterUpdateClientPrefs(registry.get());
    PersistedData::RegisterPrefs(registry.get());
    RegisterMakerPrefs(registry.get());
    // With a wait of zero CreateUpdaterPrefService makes one attempt to load the file. In a new
    // directory that attempt finds no file and creates a new store, so no retry is needed.
    pref_service_ = CreateUpdaterPrefService(temp_dir_.GetPath(), registry,
                                             base::TimeDelta());
    ASSERT_TRUE(pref_service_);
    // The object gets a plain pointer to the service, so the service has to outlive it.
    data_ = base::MakeSharedRef<PersistedData>(scope(), pref_service_.get(),
                                               nullptr);
    // A fresh id per test keeps the registry of one test out of the next.
    app_id_ = "{" + base::ToUpperAscii(base::GenerateRandomUuidString()) + "}";
    // The paths keep the id in upper case, while the preferences are keyed by the lower-cased one.
    // Windows compares key names without regard to case, so only the preferences make the
    // difference visible.
    client_state_ = std::wstring(kUpdateKey) + L"ClientState\\" +
                    base::ConvertUTF8ToWide(app_id_);
    client_state_medium_ = std::wstring(kUpdateKey) + L"ClientStateMedium\\" +
                           base::ConvertUTF8ToWide(app_id_);
    clients_ = std::wstring(kUpdateKey) + L"Clients\\" +
               base::ConvertUTF8ToWide(app_id_);
  }
  void TearDown() override {
    // The object is given up before its keys are deleted. The results of the deletions are
    // ignored, since many tests never create all three keys.
    data_.reset();
    base::win::DeleteKeyTree(Root(scope()), client_state_.c_str(),
                             KEY_WOW64_32KEY);
    base::win::DeleteKeyTree(Root(scope()), client_state_medium_.c_str(),
                             KEY_WOW64_32KEY);
    base::win::DeleteKeyTree(Root(scope()), clients_.c_str(), KEY_WOW64_32KEY);
  }

  UpdaterScope scope() const { return GetParam(); }

  void WriteRegistry(const wchar_t* name, const wchar_t* value) {
    WriteRegistryAt(client_state_, name, value);
  }
  // Creates the key if it is absent, so a test may write to a key that it has deleted or that
  // nothing has made yet. A failed ASSERT marks the test as failed but returns only from this
  // helper.
  void WriteRegistryAt(const std::wstring& key_path,
                       const wchar_t* name,
                       const wchar_t* value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(Root(scope()), key_path.c_str(),
                         KEY_WRITE | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueString(name, value), ERROR_SUCCESS);
  }

  // Members are destroyed in reverse order: data_ goes before the service it points to, and the
  // service before the thread pool and the executor, on which its file work depends. Keep that
  // order when adding a member.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  std::unique_ptr<prefs::PrefService> pref_service_;
  base::SharedRef<PersistedData> data_;
  std::string app_id_;
  std::wstring client_state_;
  std::wstring client_state_medium_;
  std::wstring clients_;
};

// Each TEST_P below runs twice, with index 0 for the user scope and index 1 for the system scope.
INSTANTIATE_TEST_SUITE_P(Scopes,
                         PersistedDataTest,
                         testing::Values(UpdaterScope::kUser,
                                         UpdaterScope::kSystem));

// One registration has to reach two stores. The getters show the preferences, and ReadRegistry
// shows the mirrored values.
TEST_P(PersistedDataTest, RegisterAppStoresAndMirrorsItsValues) {
  RegistrationRequest request;
  request.app_id = app_id_;
  request.version = "1.2.3.4";
  request.brand_code = "BRND";
  request.ap = "stable-arch_x64";
  request.lang = "fr";
  request.cohort = "1:a:";
  request.cohort_name = "Stable";
  request.cohort_hint = "hint";
  request.version_key = "pv";
  request.ap_key = "ap";
  request.existence_checker_path = base::FilePath(L"C:\\Program Files\\App");
  data_->RegisterApp(request);

  // The preferences, under the lower-cased id.
  const std::string lower = base::ToLowerAscii(app_id_);
  // The listing gives the lower-cased id, yet the getters accept both spellings: the version is
  // read with the lower-cased id and the brand with the original one.
  EXPECT_EQ(data_->GetAppIds(), std::vector<std::string>{lower});
  EXPECT_TRUE(data_->HasApp(app_id_));
  EXPECT_EQ(data_->GetProductVersion(lower).GetString(), "1.2.3.4");
  EXPECT_EQ(data_->GetBrandCode(app_id_), "BRND");
  EXPECT_EQ(data_->GetAp(app_id_), "stable-arch_x64");
  EXPECT_EQ(data_->GetLang(app_id_), "fr");
  EXPECT_EQ(data_->GetCohort(app_id_), "1:a:");
  EXPECT_EQ(data_->GetCohortName(app_id_), "Stable");
  EXPECT_EQ(data_->GetCohortHint(app_id_), "hint");
  EXPECT_EQ(data_->GetProductVersionKey(app_id_), "pv");
  EXPECT_EQ(data_->GetApKey(app_id_), "ap");
  EXPECT_EQ(data_->GetExistenceCheckerPath(app_id_).value(),
            L"C:\\Program Files\\App");
  // No activity days were given: both wait for the next roll call.
  EXPECT_EQ(data_->GetDateLastActive(app_id_), -1);
  EXPECT_EQ(data_->GetDateLastRollCall(app_id_), -1);

  // The registry, under the id as given.
  struct {
    std::wstring key;
    const wchar_t* name;
    const wchar_t* value;
  } const mirrors[] = {
      {client_state_, L"pv", L"1.2.3.4"},
      {client_state_, L"brand", L"BRND"},
      {client_state_, L"ap", L"stable-arch_x64"},
      {client_state_, L"lang", L"fr"},
      {client_state_ + L"\\cohort", nullptr, L"1:a:"},
      {client_state_ + L"\\cohort", L"name", L"Stable"},
  };
  for (const auto& mirror : mirrors) {
    // The null name stands for the default value of the cohort key, which holds the cohort itself.
    // The failure message has to replace it, because a null pointer cannot be converted to text.
    EXPECT_EQ(ReadRegistry(scope(), mirror.key, mirror.name),
              std::optional<std::wstring>(mirror.value))
        << (mirror.name ? base::ConvertWideToUTF8(mirror.name) : "(default)");
  }
  // The cohort and its name are mirrored, but the hint stays in the preferences alone.
  EXPECT_FALSE(ReadRegistry(scope(), client_state_ + L"\\cohort", L"hint"));
}

// An installer may change the language in the registry: the Clients key
// wins over the ClientState key, and the preferences follow.
TEST_P(PersistedDataTest, TheRegistryLanguageWinsClientsFirst) {
  data_->SetLang(app_id_, "fr");
  EXPECT_EQ(data_->GetLang(app_id_), "fr");

  // From here on each GetLang call also changes the stored value: it goes from "fr" to "de", then
  // to "it", and back to "de" once the Clients value is empty.
  WriteRegistry(L"lang", L"de");
  EXPECT_EQ(data_->GetLang(app_id_), "de");
  WriteRegistryAt(clients_, L"lang", L"it");
  EXPECT_EQ(data_->GetLang(app_id_), "it");

  // The stored value is now the Clients one; an empty Clients value lets
  // the ClientState one win; the registry is never written.
  WriteRegistryAt(clients_, L"lang", L"");
  EXPECT_EQ(data_->GetLang(app_id_), "de");
  // An empty string and not nullopt: the value is still there, so GetLang skipped it without
  // deleting or replacing it.
  EXPECT_EQ(ReadRegistry(scope(), clients_, L"lang"), std::wstring());

  // With both values gone the stored one stays.
  base::win::DeleteKeyTree(Root(scope()), clients_.c_str(), KEY_WOW64_32KEY);
  base::win::DeleteKeyTree(Root(scope()), client_state_.c_str(),
                           KEY_WOW64_32KEY);
  // Only the preferences can answer now. They say "de", not the "fr" that was set, which shows
  // that the earlier reads stored what they found.
  EXPECT_EQ(data_->GetLang(app_id_), "de");
  // Reading the language did not bring the ClientState key back. The brand behaves differently:
  // its getter writes the stored value to the registry again.
  EXPECT_FALSE(KeyExists(scope(), client_state_));
}

// With different values in both keys the answer stays the Clients one, call
// after call, and so does the stored value.
TEST_P(PersistedDataTest, TheLanguageOfBothKeysIsStable) {
  data_->SetLang(app_id_, "fr");
  WriteRegistryAt(clients_, L"lang", L"it");
  WriteRegistryAt(client_state_, L"lang", L"de");
  // One call would not be enough, because GetLang updates the stored value as it reads. After the
  // first call the store holds "it", and the second must not take the "de" of ClientState for a
  // newer change.
  for (int call = 0; call < 3; ++call)
    EXPECT_EQ(data_->GetLang(app_id_), "it") << call;
  // The stored value alone, once the registry holds none.
  base::win::DeleteKeyTree(Root(scope()), clients_.c_str(), KEY_WOW64_32KEY);
  base::win::DeleteKeyTree(Root(scope()), client_state_.c_str(),
                           KEY_WOW64_32KEY);
  EXPECT_EQ(data_->GetLang(app_id_), "it");
}

// Setting any value, here the ap, is enough to make an application known to HasApp. GetAppIds asks
// for more: an entry without a valid version is left out.
TEST_P(PersistedDataTest, AppWithoutAValidVersionIsNotListed) {
  data_->SetAp(app_id_, "x");
  EXPECT_TRUE(data_->HasApp(app_id_));
  EXPECT_TRUE(data_->GetAppIds().empty());
}

// The setter keeps the first brand, so "BBBB" is dropped. The registry is not bound by that rule
// and can still replace "AAAA" with "CCCC".
TEST_P(PersistedDataTest, BrandIsSetOnceAndTheRegistryWins) {
  data_->SetBrandCode(app_id_, "AAAA");
  data_->SetBrandCode(app_id_, "BBBB");
  EXPECT_EQ(data_->GetBrandCode(app_id_), "AAAA");
  // An installer changed it in the registry: the preferences follow.
  WriteRegistry(L"brand", L"CCCC");
  EXPECT_EQ(data_->GetBrandCode(app_id_), "CCCC");
  // The whole key goes, so the brand found in the registry at the end can only have been written
  // by the GetBrandCode call that follows.
  base::win::DeleteKeyTree(Root(scope()), client_state_.c_str(),
                           KEY_WOW64_32KEY);
  EXPECT_EQ(data_->GetBrandCode(app_id_), "CCCC");
  // And the stored brand is written back to a registry that lost it.
  EXPECT_EQ(ReadRegistry(scope(), client_state_, L"brand"),
            std::optional<std::wstring>(L"CCCC"));
}

TEST_P(PersistedDataTest, RegistryApWinsOverTheStoredOne) {
  data_->SetAp(app_id_, "stored");
  WriteRegistry(L"ap", L"from-installer");
  EXPECT_EQ(data_->GetAp(app_id_), "from-installer");
  base::win::DeleteKeyTree(Root(scope()), client_state_.c_str(),
                           KEY_WOW64_32KEY);
  // The registry value is gone, and "stored" does not return: the read before the deletion had
  // already copied "from-installer" to the preferences.
  EXPECT_EQ(data_->GetAp(app_id_), "from-installer");
}

TEST_P(PersistedDataTest, RemoveAppDeletesTheKeysOfItsScope) {
  // Setting the version also creates the ClientState key through the mirroring, and the assertion
  // below makes sure of it. Without that key the later check for its absence would prove nothing.
  data_->SetProductVersion(app_id_, base::Version("1.0"));
  base::win::RegistryKey medium;
  ASSERT_EQ(medium.Create(Root(scope()), client_state_medium_.c_str(),
                          KEY_WRITE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  // Windows finishes deleting a key only when its last handle is closed, so an open handle here
  // could disturb the removal.
  medium.Close();
  ASSERT_TRUE(KeyExists(scope(), client_state_));

  EXPECT_TRUE(data_->RemoveApp(app_id_));
  EXPECT_FALSE(data_->HasApp(app_id_));
  EXPECT_FALSE(KeyExists(scope(), client_state_));
  // Only the system scope owns the ClientStateMedium key.
  EXPECT_EQ(KeyExists(scope(), client_state_medium_),
            scope() == UpdaterScope::kUser);
  // The first call removed the entry, so a second one finds nothing to remove and reports false.
  // In the user scope the medium key is still there, and TearDown deletes it.
  EXPECT_FALSE(data_->RemoveApp(app_id_));
}

// The setters that take text report bad input through their result. The table covers no text, an
// empty part, letters, a trailing dot, a sign and a trailing space; a single number is a valid
// version.
TEST_P(PersistedDataTest, VersionsFromOutsideAreCheckedNotTrusted) {
  struct {
    const char* text;
    bool valid;
  } const cases[] = {
      {"1.2.3.4", true}, {"7", true},         {"", false},   {"1..2", false},
      {"x.1", false},    {"1.2.3.4.", false}, {"-1", false}, {"1.2 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_->SetProductVersionFromText(app_id_, c.text), c.valid)
        << c.text;
    EXPECT_EQ(data_->SetMaxPreviousProductVersionFromText(app_id_, c.text),
              c.valid)
        << c.text;
  }
  EXPECT_EQ(data_->GetProductVersion(app_id_).GetString(), "7");
}

// The setters that take a base::Version end the process on an invalid one, where the text setters
// return false. Both "x" and a default-constructed version are invalid.
TEST_P(PersistedDataTest, InvalidVersionFromOwnCodeIsAProgrammingError) {
  EXPECT_CHECK_DEATH(data_->SetProductVersion(app_id_, base::Version("x")));
  EXPECT_CHECK_DEATH(
      data_->SetMaxPreviousProductVersion(app_id_, base::Version()));
}

// The first call with a prefix starts its period and returns false; later calls with the same
// prefix return true once the period has passed. Changing the period between calls stands in for
// waiting.
TEST_P(PersistedDataTest, TargetVersionPrefixExpiry) {
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, "120."));
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, "120."));
  // The period has passed once it is zero.
  data_->SetTargetVersionPrefixExpiryForTesting(base::TimeDelta());
  EXPECT_TRUE(data_->CheckTargetVersionPrefixExpiry(app_id_, "120."));
  // A new prefix starts the period again.
  data_->SetTargetVersionPrefixExpiryForTesting(base::Days(90));
  // The first of these is false because "121." is new. The second is false because the period is
  // 90 days again.
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, "121."));
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, "121."));
  // No prefix unsets both values; the next prefix is a new one.
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, std::nullopt));
  data_->SetTargetVersionPrefixExpiryForTesting(base::TimeDelta());
  // Although the period is zero, the first call is false: it only records the prefix. "121." was
  // used before, so this also shows that the call without a prefix forgot it. The second call
  // finds the period over.
  EXPECT_FALSE(data_->CheckTargetVersionPrefixExpiry(app_id_, "121."));
  EXPECT_TRUE(data_->CheckTargetVersionPrefixExpiry(app_id_, "121."));
}

TEST_P(PersistedDataTest, LastOSVersionNeedsTheWholeRecord) {
  EXPECT_FALSE(data_->GetLastOSVersion());
  data_->SetLastOSVersion();
  std::optional<OSVERSIONINFOEXW> stored = data_->GetLastOSVersion();
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->dwMajorVersion, 5u);
  // The text decodes correctly but gives 283 bytes, one fewer than the 284 of an OSVERSIONINFOEXW.
  // A short record is refused as a whole and not copied in part.
  pref_service_->SetString("last_os_version",
                           base::Base64Encode(std::string(283, 'x')));
  EXPECT_FALSE(data_->GetLastOSVersion());
  pref_service_->SetString("last_os_version", "not base64!");
  EXPECT_FALSE(data_->GetLastOSVersion());
}

TEST_P(PersistedDataTest, RemoteLoggingCookieNeedsBothParts) {
  EXPECT_FALSE(data_->GetRemoteLoggingCookie());
  // The time is 123.456789 seconds after the epoch, so storing it with less than microsecond
  // precision would fail the comparison below.
  const base::Time expiration =
      base::Time::FromDeltaSinceWindowsEpoch(base::Microseconds(123456789));
  data_->SetRemoteLoggingCookie({"abc", expiration});
  std::optional<PersistedData::Cookie> cookie = data_->GetRemoteLoggingCookie();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, "abc");
  EXPECT_EQ(cookie->expiration, expiration);
  base::Value::Dict damaged;
  damaged.Set("value", "abc");
  // The value is intact, but the expiration is no longer a number, and one bad part is enough to
  // lose the cookie.
  damaged.Set("expiration", "soon");
  pref_service_->SetDict("remote_logging_cookie", std::move(damaged));
  EXPECT_FALSE(data_->GetRemoteLoggingCookie());
  data_->ClearRemoteLoggingCookie();
  EXPECT_FALSE(data_->GetRemoteLoggingCookie());
}

TEST_P(PersistedDataTest, EulaRequiredIsMirroredUnderTheUpdaterKey) {
  data_->SetEulaRequired(true);
  EXPECT_TRUE(data_->GetEulaRequired());
  base::win::RegistryKey key;
  // Starts at 1 so that the check for 0 passes only if the read really filled it in.
  DWORD value = 1;
  ASSERT_EQ(
      key.Open(Root(scope()), kUpdateKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY),
      ERROR_SUCCESS);
  EXPECT_EQ(key.ReadValueDW(L"eulaaccepted", &value), ERROR_SUCCESS);
  // The registry value has the opposite sense of the preference: a required agreement is written
  // as 0, meaning not accepted.
  EXPECT_EQ(value, 0u);
  data_->SetEulaRequired(false);
  EXPECT_FALSE(data_->GetEulaRequired());
  // No longer requiring the agreement removes the value and does not write 1. The value lies
  // outside the keys that TearDown deletes, so this call also cleans it up.
  EXPECT_FALSE(key.HasValue(L"eulaaccepted"));
}

TEST_P(PersistedDataTest, ConstructionRecordsThePersistedData) {
  // The record of the set-up's object goes nowhere: no history is open.
  test::WaitForBlockingTasks();
  const base::FilePath history = temp_dir_.GetPath().Append(L"history.jsonl");
  // The wait above comes first: if the record of the first object were still pending, it could
  // land in this file as a second record and break the count of one below.
  OpenHistoryFile(history, 1 << 20, scope());
  data_->SetProductVersion(app_id_, base::Version("3.1"));
  data_->SetBrandCode(app_id_, "BRND");
  data_->SetEulaRequired(true);
  data_->SetLastChecked(
      base::Time::FromDeltaSinceWindowsEpoch(base::Microseconds(42)));
  // The new object is built over the same service, so what it records must come from the
  // preferences. The setters above add no record of their own, as the count shows.
  data_.reset();
  data_ =
      base::MakeSharedRef<PersistedData>(scope(), pref_service_.get(), nullptr);
  test::WaitForBlockingTasks();
  std::vector<base::Value::Dict> records = test::ReadHistoryRecords(history);
  // The history is opened by a free function and not by the fixture, so the test closes it itself,
  // before the temporary directory goes away.
  test::CloseHistoryFile();
  ASSERT_EQ(records.size(), 1u);
  const base::Value::Dict& record = records[0];
  EXPECT_EQ(*record.FindString("eventType"), "PERSISTED_DATA");
  EXPECT_EQ(*record.FindString("bound"), "INSTANT");
  EXPECT_EQ(base::Value::GetIfBool(record.Find("eulaRequired")), true);
  // Times are recorded as text, in microseconds since the Windows epoch: 42 becomes "42", and a
  // time that was never set becomes "0".
  EXPECT_EQ(*record.FindString("lastChecked"), "42");
  EXPECT_EQ(*record.FindString("lastStarted"), "0");
  const base::Value::List* apps = record.FindList("registeredApps");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  const base::Value::Dict& app = (*apps)[0].GetDict();
  EXPECT_EQ(*app.FindString("appId"), base::ToLowerAscii(app_id_));
  EXPECT_EQ(*app.FindString("version"), "3.1");
  EXPECT_EQ(*app.FindString("brandCode"), "BRND");
  // A cohort that was never set is recorded as an empty string and is not left out.
  EXPECT_EQ(*app.FindString("cohort"), "");
}

TEST_P(PersistedDataTest, UpdaterWideValues) {
  EXPECT_FALSE(data_->GetHadApps());
  data_->SetHadApps();
  EXPECT_TRUE(data_->GetHadApps());
  const base::Time time =
      base::Time::FromDeltaSinceWindowsEpoch(base::Seconds(1000));
  // The three times lie one second apart, so a setter or getter that used the key of another value
  // would be noticed.
  data_->SetLastChecked(time);
  data_->SetLastStarted(time + base::Seconds(1));
  data_->SetNextLoggingAttemptTime(time + base::Seconds(2));
  EXPECT_EQ(data_->GetLastChecked(), time);
  EXPECT_EQ(data_->GetLastStarted(), time + base::Seconds(1));
  EXPECT_EQ(data_->GetNextLoggingAttemptTime(), time + base::Seconds(2));
}

}  // namespace
}  // namespace updater
