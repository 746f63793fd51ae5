/*
 * Runs the installer API against a real child program that plays the installer: its command line
 * names the registry values to write and the exit code to end with. A test starts it through
 * RunChild or Run, compares the returned result as text through Describe, and then looks at what
 * is left in the registry. Results are checked in two places, the application's ClientState key
 * and the updater's own key, and the latter is shared by different applications, so runs can see
 * what earlier ones left there. The last tests call the single steps directly, without an
 * installer.
 */
#include "brisel/updater/win/installer_api.h"

#include <windows.h>

#include <sddl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/transient_start.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using ErrorCategory = UpdateService::ErrorCategory;
using test::ReadDword32;
using test::ReadString32;
using test::ValueExists32;

// Long enough that a slow start under load is not taken for a timeout. The tests of the limit
// itself pass their own values, zero and two seconds.
constexpr base::TimeDelta kGenerousTimeout = base::Seconds(300);

// The five "Last" names, in the order of the result values.
constexpr const wchar_t* kLastNames[] = {
    kRegValueLastInstallerResult, kRegValueLastInstallerError,
    kRegValueLastInstallerExtraCode1, kRegValueLastInstallerResultUIString,
    kRegValueLastInstallerSuccessLaunchCmdLine};
// The names an installer writes, which must be gone after a run. InstallerProgress is not among
// them, so ExpectOnlyLastValues does not look at it.
constexpr const wchar_t* kResultNames[] = {
    kRegValueInstallerResult, kRegValueInstallerError,
    kRegValueInstallerExtraCode1, kRegValueInstallerResultUIString,
    kRegValueInstallerSuccessLaunchCmdLine};

// The installer's arguments travel as one string, so an argument with blanks, such as
// "--string=InstallerResultUIString:Disk full.", has to be quoted here to reach the child in one
// piece. The detour through UTF-16 is needed because QuoteArgument works on wide strings.
std::string Quote(const std::string& arg) {
  return base::ConvertWideToUTF8(
      base::QuoteArgument(base::ConvertUTF8ToWide(arg)));
}

// Deletes root\path when it holds neither values nor subkeys.
void DeleteKeyIfEmpty(HKEY root, const std::wstring& path) {
  base::win::RegistryKey key;
  // The 32-bit view is used here as in the rest of the tests; without the flag a 64-bit build
  // would look at another copy of the key.
  if (key.Open(root, path.c_str(), KEY_READ | KEY_WOW64_32KEY) !=
      ERROR_SUCCESS) {
    return;
  }
  DWORD subkeys = 0;
  DWORD values = 0;
  // A failed query counts as "not empty", so a key whose contents are unknown stays. The check of
  // the values matters most: Windows refuses to delete a key that has subkeys, but deletes one
  // with values without complaint.
  if (::RegQueryInfoKeyW(key.Handle(), nullptr, nullptr, nullptr, &subkeys,
                         nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    return;
  }
  key.Close();
  ::RegDeleteKeyExW(root, path.c_str(), KEY_WOW64_32KEY, 0);
}

// Turns a result into text so that two can be compared with one EXPECT_EQ and a mismatch prints
// all five fields. Expected results are often written with fewer fields; those left out take the
// defaults of the struct, so `Describe({})` is plain success with code 0, extra code 0 and empty
// strings.
std::string Describe(const InstallerRunResult& result) {
  return "{" + std::to_string(static_cast<int>(result.error_category)) + ", " +
         std::to_string(result.error_code) + ", " +
         std::to_string(result.extra_code1) + ", \"" + result.installer_text +
         "\", \"" + result.installer_cmd_line + "\"}";
}

// Installers write into the real registry (msiexec and the child programs
// cannot see a redirected one), so each test has an application id of its
// own and removes what it made.
class InstallerApiTest : public testing::Test {
 protected:
  void TearDown() override {
    // The replacement sleep is process-wide and would otherwise carry over into the next test,
    // where it would write through a pointer that is null by then.
    SetInstallerRetrySleepForTesting(nullptr);
    // Tests run in both scopes, so both hives are cleaned. A key that was never made in one of
    // them is no error, and the results are not looked at.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      base::win::DeleteKeyTree(root, GetAppClientStateKey(app_id_).c_str(),
                               KEY_WOW64_32KEY);
      base::win::DeleteKeyTree(root, GetAppClientsKey(app_id_).c_str(),
                               KEY_WOW64_32KEY);
      base::win::RegistryKey updater_key;
      if (updater_key.Open(root, kUpdaterKey,
                           KEY_SET_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
        // The updater's key can hold values of others, so the five "Last" values are removed by
        // name and the key itself goes further down, if it is empty by then.
        for (const wchar_t* name : kLastNames)
          updater_key.DeleteValue(name);
      }
      // Children come before their parents: "Update" can be empty only after "ClientState" and
      // "Clients" are gone, and "Brackenfold" only after "Update". A key that still holds
      // something stops the chain and stays.
      for (const wchar_t* path :
           {L"Software\\Brackenfold\\Update\\ClientState",
            L"Software\\Brackenfold\\Update\\Clients",
            L"Software\\Brackenfold\\Update", L"Software\\Brackenfold"}) {
        DeleteKeyIfEmpty(root, path);
      }
    }
  }

  std::wstring ClientStateKey() const { return GetAppClientStateKey(app_id_); }

  // RunApplicationInstaller, with a start that Wine failed as the child set
  // itself up (ERROR_INTERNAL_ERROR) tried once more, as the test launchers
  // do, so that such a start is not taken for a result of the case.
  static InstallerRunResult Run(
      UpdaterScope scope,
      const std::string& app_id,
      const base::FilePath& installer_path,
      const std::string& arguments,
      const std::optional<base::FilePath>& installer_data_file = std::nullopt,
      bool usage_stats_enabled = false,
      base::TimeDelta timeout = kGenerousTimeout,
      InstallerProgressCallback progress = InstallerProgressCallback()) {
    InstallerRunResult result;
    // This line is for the retry helper alone; RunApplicationInstaller gets the path and the
    // arguments separately.
    const std::wstring command_line =
        installer_path.value() + L" " + base::ConvertUTF8ToWide(arguments);
    transient_start::StartWithRetry(
        L"installer_api_unittest", command_line.c_str(),
        [&] {
          // The lambda may run twice, so `progress` is passed as a copy rather than moved, and the
          // result of a second try replaces that of the first.
          result = RunApplicationInstaller(
              scope, app_id, installer_path, arguments, installer_data_file,
              usage_stats_enabled, timeout, progress);
          // All three parts have to match before a start is repeated. A launch failure with
          // another cause, such as a missing file, goes back to the test as the result it is.
          const bool failed_as_it_set_up =
              result.error_category == ErrorCategory::kInstall &&
              result.error_code == kErrorApplicationInstallerLaunchFailed &&
              result.extra_code1 == HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);
          ::SetLastError(failed_as_it_set_up ? ERROR_INTERNAL_ERROR
                                             : ERROR_SUCCESS);
          return failed_as_it_set_up ? FALSE : TRUE;
        },
        stdout);
    return result;
  }

  // Arguments that make the child write into this test's ClientState key.
  std::string ChildArguments(UpdaterScope scope,
                             const std::vector<std::string>& more) const {
    // The child gets the hive and key to write to on its command line, so what it writes lands
    // where RunApplicationInstaller will look for this application's values. The extra arguments
    // keep their order, which matters to tests that make the child wait before it writes.
    std::string arguments =
        std::string("--hive=") +
        (scope == UpdaterScope::kSystem ? "HKLM" : "HKCU") + " " +
        Quote("--key=" + base::ConvertWideToUTF8(ClientStateKey()));
    for (const std::string& arg : more)
      arguments += " " + Quote(arg);
    return arguments;
  }

  InstallerRunResult RunChild(
      UpdaterScope scope,
      const std::vector<std::string>& args,
      bool usage_stats_enabled = false,
      base::TimeDelta timeout = kGenerousTimeout,
      InstallerProgressCallback progress = InstallerProgressCallback()) {
    return Run(scope, app_id_, test::WinTestChildPath(),
               ChildArguments(scope, args), std::nullopt, usage_stats_enabled,
               timeout, std::move(progress));
  }

  // Checks that the run's values now stand only under their "Last" names,
  // in the application's key and in Software\Brackenfold\Update\.
  void ExpectOnlyLastValues(HKEY root,
                            const std::map<std::wstring, std::wstring>& last) {
    // First the plain names: a result value that is still here was read but not moved, and could
    // be taken for the answer of a later run.
    for (const wchar_t* name : kResultNames)
      EXPECT_FALSE(ValueExists32(root, ClientStateKey(), name)) << name;
    for (const std::wstring& key :
         {ClientStateKey(), std::wstring(kUpdaterKey)}) {
      for (const wchar_t* name : kLastNames) {
        const auto expected = last.find(name);
        // A name that the caller did not list must be absent from both keys. This is how a value
        // left by an earlier run shows up.
        if (expected == last.end()) {
          EXPECT_FALSE(ValueExists32(root, key, name)) << key << " " << name;
          continue;
        }
        // The expected map holds text for both types, so the value is read as a string and as a
        // number and whichever is there is compared. Numbers are unsigned, so an error of
        // 0x80070005 is expected as "2147942405". A value that is neither becomes 3735928559,
        // which no test expects, and so fails.
        std::optional<std::wstring> text = ReadString32(root, key, name);
        std::optional<DWORD> number = ReadDword32(root, key, name);
        EXPECT_EQ(text ? *text : std::to_wstring(number.value_or(0xdeadbeef)),
                  expected->second)
            << key << " " << name;
      }
    }
  }

  const std::string app_id_ = test::NewBracedGuid();
};

// One run of the child and what must come of it. Trailing fields of `expected` may be left out and
// then stand for their defaults.
struct ExeCase {
  const char* name;
  UpdaterScope scope;
  std::vector<std::string> child_args;
  InstallerRunResult expected;
  // "Last" values expected afterwards, numbers in decimal.
  std::map<std::wstring, std::wstring> last;
};

TEST_F(InstallerApiTest, ExitCodeAndValuesMakeTheResult) {
  // The rows pin down how the values and the exit code combine. Results 1 to 3 are failures unless
  // the code is 3010 or 1641, which count as success and keep the code. An error of 0 does not
  // count as a code: with result 1, error 0 and exit 0 there is nothing to report, so 74103 is
  // used. With result 2, no error and exit 7, the answer is 7. Error 2147942405 does not fit a
  // signed 32-bit number and comes back as -2147024891.
  const ExeCase cases[] = {
      {"exit 0, nothing written", UpdaterScope::kUser, {"--exit=0"}, {}, {}},
      {"exit 5, nothing written",
       UpdaterScope::kUser,
       {"--exit=5"},
       {ErrorCategory::kInstaller, 5},
       {}},
      {"result 4 with exit 0",
       UpdaterScope::kSystem,
       {"--dword=InstallerResult:4", "--exit=0"},
       {},
       {{kRegValueLastInstallerResult, L"4"}}},
      {"result 4 with exit 3011 needs a restart",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:4", "--exit=3011"},
       {ErrorCategory::kNone, 3011},
       {{kRegValueLastInstallerResult, L"4"}}},
      {"result 1, error 0, exit 0",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:1", "--dword=InstallerError:0", "--exit=0"},
       {ErrorCategory::kInstaller, kErrorInstallerFailedWithoutCode},
       {{kRegValueLastInstallerResult, L"1"},
        {kRegValueLastInstallerError, L"0"}}},
      {"result 1 with error 3010 succeeds",
       UpdaterScope::kSystem,
       {"--dword=InstallerResult:1", "--dword=InstallerError:3010", "--exit=0"},
       {ErrorCategory::kNone, 3010},
       {{kRegValueLastInstallerResult, L"1"},
        {kRegValueLastInstallerError, L"3010"}}},
      {"result 3 with error 1641 succeeds",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:3", "--dword=InstallerError:1641", "--exit=9"},
       {ErrorCategory::kNone, 1641},
       {{kRegValueLastInstallerResult, L"3"},
        {kRegValueLastInstallerError, L"1641"}}},
      {"error without result is ignored",
       UpdaterScope::kUser,
       {"--dword=InstallerError:1603", "--dword=InstallerExtraCode1:8",
        "--string=InstallerResultUIString:Not shown", "--exit=0"},
       {},
       {{kRegValueLastInstallerError, L"1603"},
        {kRegValueLastInstallerExtraCode1, L"8"},
        {kRegValueLastInstallerResultUIString, L"Not shown"}}},
      {"result 1 with text, error and extra code",
       UpdaterScope::kSystem,
       {"--dword=InstallerResult:1", "--dword=InstallerError:1603",
        "--dword=InstallerExtraCode1:9",
        "--string=InstallerResultUIString:It did not work.", "--exit=0"},
       {ErrorCategory::kInstaller, 1603, 9, "It did not work."},
       {{kRegValueLastInstallerResult, L"1"},
        {kRegValueLastInstallerError, L"1603"},
        {kRegValueLastInstallerExtraCode1, L"9"},
        {kRegValueLastInstallerResultUIString, L"It did not work."}}},
      {"result 2 without error takes the exit code",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:2", "--exit=7"},
       {ErrorCategory::kInstaller, 7},
       {{kRegValueLastInstallerResult, L"2"}}},
      {"a negative error stays negative",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:3", "--dword=InstallerError:2147942405",
        "--exit=0"},
       {ErrorCategory::kInstaller, static_cast<int32_t>(0x80070005)},
       {{kRegValueLastInstallerResult, L"3"},
        {kRegValueLastInstallerError, L"2147942405"}}},
      {"success keeps the launch command and drops the text",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:0", "--dword=InstallerExtraCode1:4",
        "--string=InstallerSuccessLaunchCmdLine:app.exe --first-run",
        "--string=InstallerResultUIString:Unused", "--exit=0"},
       {ErrorCategory::kNone, 0, 4, "", "app.exe --first-run"},
       {{kRegValueLastInstallerResult, L"0"},
        {kRegValueLastInstallerExtraCode1, L"4"},
        {kRegValueLastInstallerResultUIString, L"Unused"},
        {kRegValueLastInstallerSuccessLaunchCmdLine, L"app.exe --first-run"}}},
      {"a failure drops the launch command",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:1",
        "--string=InstallerSuccessLaunchCmdLine:app.exe", "--exit=6"},
       {ErrorCategory::kInstaller, 6},
       {{kRegValueLastInstallerResult, L"1"},
        {kRegValueLastInstallerSuccessLaunchCmdLine, L"app.exe"}}},
      // Only 0 to 4 are results: another value is absent, and is not
      // passed on under "LastInstallerResult".
      {"result 7 counts as absent",
       UpdaterScope::kUser,
       {"--dword=InstallerResult:7", "--dword=InstallerError:1603", "--exit=0"},
       {},
       {{kRegValueLastInstallerError, L"1603"}}},
      {"result 7 with a failing exit code",
       UpdaterScope::kSystem,
       {"--dword=InstallerResult:7", "--exit=3"},
       {ErrorCategory::kInstaller, 3},
       {}},
  };
  // Keeps the warnings of the invalid results off the log file.
  base::test::ScopedLogCapture capture;
  // The rows share one application id, and the user and system rows each share a hive. A value
  // that a run fails to clear or replace therefore shows up as a failure in a later row.
  for (const ExeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallerRunResult result = RunChild(c.scope, c.child_args);
    EXPECT_EQ(Describe(result), Describe(c.expected));
    ExpectOnlyLastValues(ScopeToRegistryRoot(c.scope), c.last);
  }
}

TEST_F(InstallerApiTest, InvalidResultIsLogged) {
  base::test::ScopedLogCapture capture;
  // 5 is the first number past the valid results 0 to 4. What the run returns is covered by the
  // table above; here the warning alone counts.
  RunChild(UpdaterScope::kUser, {"--dword=InstallerResult:5", "--exit=0"});
  bool logged = false;
  // Other lines may be logged during the run, so one match among them is enough, but severity and
  // text must both fit exactly, including the number.
  for (const auto& [severity, text] : capture.lines) {
    logged = logged ||
             (severity == logging::LOGGING_WARNING &&
              text == "Invalid `InstallerResult` in the registry, ignored: 5");
  }
  EXPECT_TRUE(logged);
}

TEST_F(InstallerApiTest, LastValuesOfAnEarlierRunDoNotOutliveALaterOne) {
  // The first run writes all five values, the second just the result, the third none, so each
  // leaves fewer "Last" values than the one before. Without the removal, "Disk full." and
  // "old.exe" would still stand beside the success of the second run.
  const InstallerRunResult failure =
      RunChild(UpdaterScope::kUser,
               {"--dword=InstallerResult:1", "--dword=InstallerError:1603",
                "--dword=InstallerExtraCode1:2",
                "--string=InstallerResultUIString:Disk full.",
                "--string=InstallerSuccessLaunchCmdLine:old.exe", "--exit=0"});
  EXPECT_EQ(failure.error_code, 1603);
  const InstallerRunResult success =
      RunChild(UpdaterScope::kUser, {"--dword=InstallerResult:0", "--exit=0"});
  EXPECT_EQ(Describe(success), Describe({}));
  // The map lists one name, so the other four must be missing from the application's key and from
  // the updater's.
  ExpectOnlyLastValues(HKEY_CURRENT_USER,
                       {{kRegValueLastInstallerResult, L"0"}});

  // A run that writes nothing leaves no "Last" value at all.
  RunChild(UpdaterScope::kUser, {"--exit=0"});
  ExpectOnlyLastValues(HKEY_CURRENT_USER, {});
}

// A run of an application without a ClientState key still replaces what an
// earlier application's run left under the updater's key.
TEST_F(InstallerApiTest, RunWithoutAppKeyClearsTheUpdatersLastValues) {
  RunChild(UpdaterScope::kUser,
           {"--dword=InstallerResult:1", "--dword=InstallerError:1603",
            "--string=InstallerResultUIString:Disk full.", "--exit=0"});
  // Makes sure there is something to clear; without it the final checks would pass on an empty
  // key.
  ASSERT_TRUE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey,
                            kRegValueLastInstallerResult));

  const std::string other_app_id = test::NewBracedGuid();
  // Calls Run with a bare "--exit=0" because RunChild would tell the child to use the key of
  // `app_id_`. The other application thus has no ClientState key before the start, and the child
  // is not told to make one.
  const InstallerRunResult success = Run(
      UpdaterScope::kUser, other_app_id, test::WinTestChildPath(), "--exit=0",
      std::nullopt, false, kGenerousTimeout, InstallerProgressCallback());
  EXPECT_EQ(Describe(success), Describe({}));
  // The run must not create the key as a side effect, and as there is none, TearDown has nothing
  // to remove for this id.
  EXPECT_FALSE(AppClientStateKeyExists(UpdaterScope::kUser, other_app_id));
  for (const wchar_t* name : kLastNames) {
    EXPECT_FALSE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey, name)) << name;
  }
}

// The same when the application's key opens for reading only.
TEST_F(InstallerApiTest, ReadOnlyAppKeyClearsTheUpdatersLastValues) {
  RunChild(UpdaterScope::kUser, {"--dword=InstallerResult:1",
                                 "--dword=InstallerError:1603", "--exit=0"});
  ASSERT_TRUE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey,
                            kRegValueLastInstallerError));

  const std::string other_app_id = test::NewBracedGuid();
  const std::wstring other_key = GetAppClientStateKey(other_app_id);
  // Writing a value creates the key while it can still be written. The value is 0, so the run is a
  // success whether this leftover is read as the result or the exit code 0 decides.
  test::WriteDword(HKEY_CURRENT_USER, other_key, kRegValueInstallerResult, 0);
  {
    // Everyone may read and delete the key, nobody may write it.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The P in the descriptor shuts out entries inherited from the parent key, which could
    // otherwise still grant the write. The SD entry is there so that the key can be deleted at the
    // end.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;KR;;;WD)(A;;SD;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    base::win::RegistryKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, other_key.c_str(),
                       WRITE_DAC | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    // The status is kept and checked after LocalFree, since a failing ASSERT leaves the function
    // at once and would leak the descriptor.
    const LONG set = ::RegSetKeySecurity(key.Handle(),
                                         DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
    ASSERT_EQ(set, ERROR_SUCCESS);
  }
  // Asks the registry itself whether the DACL takes effect. Where writes are granted all the same,
  // the case cannot be produced, and the test is skipped instead of passing for the wrong reason.
  const bool write_refused =
      !OpenAppClientStateKey(UpdaterScope::kUser, other_app_id, KEY_SET_VALUE);
  if (write_refused) {
    const InstallerRunResult success = Run(
        UpdaterScope::kUser, other_app_id, test::WinTestChildPath(), "--exit=0",
        std::nullopt, false, kGenerousTimeout, InstallerProgressCallback());
    EXPECT_EQ(Describe(success), Describe({}));
    for (const wchar_t* name : kLastNames) {
      EXPECT_FALSE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey, name)) << name;
    }
  }
  // TearDown knows `app_id_` alone, so this key has to be deleted here. The skip comes afterwards
  // because GTEST_SKIP returns from the test and would leave the key behind.
  EXPECT_EQ(base::win::DeleteKeyTree(HKEY_CURRENT_USER, other_key.c_str(),
                                     KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  if (!write_refused)
    GTEST_SKIP() << "The registry grants writes that the key's DACL refuses";
}

// The DACL of a key, set for a scope and put back at its end.
class ScopedKeyDacl {
 public:
  // Reads the present DACL before setting the new one, so that nothing is changed unless it can be
  // put back. A failure at any step leaves `set_` false. A constructor cannot use ASSERT to end
  // the test, so the caller has to check set().
  ScopedKeyDacl(HKEY root, const wchar_t* path, const wchar_t* sddl) {
    if (key_.Open(root, path, READ_CONTROL | WRITE_DAC | KEY_WOW64_32KEY) !=
        ERROR_SUCCESS) {
      return;
    }
    // The first call has no buffer and is expected to fail; it is made for the size it reports. A
    // size still 0 afterwards means the descriptor could not be read.
    DWORD size = 0;
    ::RegGetKeySecurity(key_.Handle(), DACL_SECURITY_INFORMATION, nullptr,
                        &size);
    previous_.resize(size);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (size == 0 ||
        ::RegGetKeySecurity(key_.Handle(), DACL_SECURITY_INFORMATION,
                            previous_.data(), &size) != ERROR_SUCCESS ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      previous_.clear();
      return;
    }
    set_ = ::RegSetKeySecurity(key_.Handle(), DACL_SECURITY_INFORMATION,
                               descriptor) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
  }
  // A copy would restore the DACL a second time when it is destroyed.
  ScopedKeyDacl(const ScopedKeyDacl&) = delete;
  ScopedKeyDacl& operator=(const ScopedKeyDacl&) = delete;
  ~ScopedKeyDacl() {
    // Restores through the handle opened in the constructor, whose rights were granted before the
    // DACL was narrowed. Nothing is done when the DACL was never changed, as `previous_` may then
    // be empty.
    if (set_) {
      EXPECT_EQ(::RegSetKeySecurity(key_.Handle(), DACL_SECURITY_INFORMATION,
                                    previous_.data()),
                ERROR_SUCCESS);
    }
  }

  bool set() const { return set_; }

 private:
  base::win::RegistryKey key_;
  // The key's earlier security descriptor as raw bytes, in the form in which RegSetKeySecurity
  // takes it back.
  std::vector<uint8_t> previous_;
  bool set_ = false;
};

// An updater key whose "Last" values cannot be cleared keeps an earlier
// application's result: that is logged, not passed over in silence.
TEST_F(InstallerApiTest, UpdaterKeyThatCannotBeClearedIsLogged) {
  RunChild(UpdaterScope::kUser, {"--dword=InstallerResult:1",
                                 "--dword=InstallerError:1603", "--exit=0"});
  ASSERT_TRUE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey,
                            kRegValueLastInstallerResult));
  // Starts after the first run, so that the lines searched below come from the second one.
  base::test::ScopedLogCapture capture;
  {
    // Everyone may read the key and set its DACL back, nobody may change it.
    const ScopedKeyDacl read_only(HKEY_CURRENT_USER, kUpdaterKey,
                                  L"D:P(A;;KRWD;;;WD)");
    ASSERT_TRUE(read_only.set());
    const InstallerRunResult success =
        Run(UpdaterScope::kUser, test::NewBracedGuid(),
            test::WinTestChildPath(), "--exit=0");
    // A key that cannot be cleared does not turn a successful installation into a failure; the
    // warning is its one trace in this test.
    EXPECT_EQ(Describe(success), Describe({}));
    // Confirms that the DACL really kept the value in place. Otherwise the key might have been
    // cleared normally.
    EXPECT_TRUE(ValueExists32(HKEY_CURRENT_USER, kUpdaterKey,
                              kRegValueLastInstallerResult));
  }
  bool logged = false;
  // Compares the beginning of the message alone, so whatever follows it, such as an error code,
  // may vary.
  for (const auto& [severity, text] : capture.lines) {
    logged = logged || (severity == logging::LOGGING_WARNING &&
                        text.starts_with("could not open the updater's key to "
                                         "clear the last installer result"));
  }
  EXPECT_TRUE(logged);
}

TEST_F(InstallerApiTest, ExtensionDecidesHowTheInstallerRuns) {
  test::ScratchDirectory directory;
  // Leftovers of an earlier run, which only a real run clears.
  test::WriteDword(HKEY_CURRENT_USER, ClientStateKey(),
                   kRegValueInstallerResult, 1);

  // The file is a copy of the working child, so its extension is the one thing that can get it
  // refused.
  const base::FilePath zip = directory.path().Append(L"setup.zip");
  ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), zip));
  const InstallerRunResult refused =
      Run(UpdaterScope::kUser, app_id_, zip,
          ChildArguments(UpdaterScope::kUser, {}), std::nullopt, false,
          kGenerousTimeout, InstallerProgressCallback());
  EXPECT_EQ(Describe(refused),
            Describe({ErrorCategory::kInstall, kErrorApplicationInstallerFailed,
                      kErrorUnsupportedInstallerType}));
  // The unsupported type is turned down before the values are cleared: the leftover 1 is still
  // under its plain name.
  EXPECT_EQ(ReadDword32(HKEY_CURRENT_USER, ClientStateKey(),
                        kRegValueInstallerResult),
            1u);

  // The upper-case extension checks that the comparison ignores case.
  const base::FilePath upper = directory.path().Append(L"setup.EXE");
  ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), upper));
  const InstallerRunResult ran =
      Run(UpdaterScope::kUser, app_id_, upper,
          ChildArguments(UpdaterScope::kUser, {"--exit=4"}), std::nullopt,
          false, kGenerousTimeout, InstallerProgressCallback());
  // This result alone would not show that the leftover was cleared: result 1 without an error also
  // takes the exit code and would give 4 too. The missing LastInstallerResult below is what tells
  // the two apart.
  EXPECT_EQ(Describe(ran), Describe({ErrorCategory::kInstaller, 4}));
  // The leftover was cleared before the start.
  EXPECT_FALSE(ValueExists32(HKEY_CURRENT_USER, ClientStateKey(),
                             kRegValueLastInstallerResult));
}

TEST_F(InstallerApiTest, InstallerSeesScopeAndUsageStatsInItsEnvironment) {
  // Between the two rows both settings change, and in opposite directions, so a fixed value or two
  // swapped variables would be noticed in at least one row.
  const struct {
    UpdaterScope scope;
    bool usage_stats;
    const wchar_t* is_machine;
    const wchar_t* usage;
  } cases[] = {
      {UpdaterScope::kUser, true, L"0", L"1"},
      {UpdaterScope::kSystem, false, L"1", L"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_machine);
    const InstallerRunResult result =
        RunChild(c.scope, {"--record-env", "--exit=0"}, c.usage_stats);
    EXPECT_EQ(Describe(result), Describe({}));
    const HKEY root = ScopeToRegistryRoot(c.scope);
    EXPECT_EQ(ReadString32(root, ClientStateKey(), L"TestEnvIsMachine"),
              c.is_machine);
    EXPECT_EQ(ReadString32(root, ClientStateKey(), L"TestEnvUsageStats"),
              c.usage);
  }
}

// The system scope's TEMP is the machine's shared one, where any user makes
// entries: its installer gets a directory of its own in the secure
// temporary directory as TEMP and TMP, there while it runs and gone, with
// what it left in it, once it has ended. The user scope's installer keeps
// the user's own, private TEMP.
TEST_F(InstallerApiTest, SystemInstallerUnpacksInATemporaryDirectoryOfItsOwn) {
  // The test's own TEMP is the measure for both scopes: the user's installer must see the same
  // path, the system's a different one.
  wchar_t own[MAX_PATH * 2] = {};
  const DWORD own_length =
      ::GetEnvironmentVariableW(L"TEMP", own, MAX_PATH * 2);
  ASSERT_GT(own_length, 0u);
  const std::wstring own_temp(own, own_length);
  const std::optional<base::FilePath> secure = GetInstallTempBaseDirectory();
  ASSERT_TRUE(secure);
  for (const UpdaterScope scope :
       {UpdaterScope::kSystem, UpdaterScope::kUser}) {
    const bool system = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(system ? "system" : "user");
    const InstallerRunResult result =
        RunChild(scope, {"--record-temp", "--exit=0"});
    EXPECT_EQ(Describe(result), Describe({}));
    const HKEY root = ScopeToRegistryRoot(scope);
    const std::optional<std::wstring> temp =
        ReadString32(root, ClientStateKey(), L"TestEnvTemp");
    ASSERT_TRUE(temp);
    EXPECT_EQ(ReadString32(root, ClientStateKey(), L"TestEnvTmp"), *temp);
    // The child looked at the directory while it was running, so 1 shows that it existed then. The
    // check after the run shows that it is gone for the system scope.
    EXPECT_EQ(ReadDword32(root, ClientStateKey(), L"TestTempIsDirectory"), 1u);
    const base::FilePath directory(*temp);
    if (system) {
      EXPECT_NE(*temp, own_temp);
      EXPECT_EQ(directory.DirName(), *secure);
      EXPECT_TRUE(directory.BaseName().value().starts_with(L"Brackenfold"))
          << *temp;
      EXPECT_FALSE(base::PathExists(directory));
    } else {
      EXPECT_EQ(*temp, own_temp);
      // Nobody cleans up in the user's own TEMP, so the file that the child leaves there is
      // removed by the test.
      EXPECT_TRUE(base::DeleteFile(directory.Append(L"leftover.tmp")));
    }
  }
}

TEST_F(InstallerApiTest, InstallerDataFileIsNamedLast) {
  test::ScratchDirectory directory;
  // The blank in the name is deliberate: if the path were not quoted on the command line, the
  // child would record just its first part.
  const base::FilePath data_file = directory.path().Append(L"data file.dat");
  const InstallerRunResult result =
      Run(UpdaterScope::kUser, app_id_, test::WinTestChildPath(),
          ChildArguments(UpdaterScope::kUser, {"--exit=0"}), data_file, false,
          kGenerousTimeout, InstallerProgressCallback());
  EXPECT_EQ(Describe(result), Describe({}));
  EXPECT_EQ(
      ReadString32(HKEY_CURRENT_USER, ClientStateKey(), L"TestInstallerData"),
      data_file.value());
}

TEST_F(InstallerApiTest, ProgressIsReportedAtTheStartAndWithOutput) {
  const std::wstring event_name =
      L"Local\\InstallerApiTest" + base::ConvertUTF8ToWide(app_id_);
  // A manual-reset event stays set, so it makes no difference whether the first report comes
  // before or after the child begins to wait, and setting it again with later reports does no
  // harm.
  base::win::ScopedHandle started(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(started.IsValid());
  struct Progress {
    HANDLE started;
    std::vector<int> seen;
  } progress{started.Get(), {}};
  // The child waits for the event before it writes progress or output, and the event is set by the
  // progress callback. The first report is therefore made while no progress exists, which is why
  // it must be -1.
  const InstallerRunResult result = RunChild(
      UpdaterScope::kUser,
      {"--wait-event=" + base::ConvertWideToUTF8(event_name), "--progress=150",
       "--stdout=step one\n", "--stderr=step two\n", "--exit=0"},
      false, kGenerousTimeout,
      base::BindRepeating(
          [](Progress* progress, int percent) {
            progress->seen.push_back(percent);
            ::SetEvent(progress->started);
          },
          &progress));
  EXPECT_EQ(Describe(result), Describe({}));
  // Before the installer wrote anything, then 150 read as 100 once output
  // came.
  ASSERT_GE(progress.seen.size(), 2u);
  EXPECT_EQ(progress.seen.front(), -1);
  EXPECT_EQ(progress.seen.back(), 100);
  // How many reports follow is not fixed, but once progress has been written none may fall back to
  // -1 or pass on the raw 150.
  for (size_t i = 1; i < progress.seen.size(); ++i)
    EXPECT_EQ(progress.seen[i], 100) << i;
}

// The sleep hook is a plain function pointer, so its lambda cannot capture anything and reaches
// the test's vector through this global.
std::vector<base::TimeDelta>* g_sleeps = nullptr;

TEST_F(InstallerApiTest, InstallerInProgressIsStartedFourTimes) {
  std::vector<base::TimeDelta> sleeps;
  g_sleeps = &sleeps;
  SetInstallerRetrySleepForTesting(
      [](base::TimeDelta delay) { g_sleeps->push_back(delay); });
  const InstallerRunResult result =
      RunChild(UpdaterScope::kUser, {"--count-starts", "--exit=1618"});
  // The vector is a local, so the pointer is dropped once the run that could use it is over.
  g_sleeps = nullptr;
  EXPECT_EQ(Describe(result),
            Describe({ErrorCategory::kInstall,
                      kErrorApplicationInstallerMsiInProgress, 0}));
  EXPECT_EQ(ReadDword32(HKEY_CURRENT_USER, ClientStateKey(), L"TestStarts"),
            4u);
  // Three waits lie between four starts, each twice as long as the last: 5, 10 and 20 seconds, 35
  // in all. There is none after the fourth start. They are recorded, not slept.
  EXPECT_EQ(sleeps,
            (std::vector<base::TimeDelta>{base::Seconds(5), base::Seconds(10),
                                          base::Seconds(20)}));
}

TEST_F(InstallerApiTest, NoTimeLeftMeansNoStart) {
  const InstallerRunResult result =
      RunChild(UpdaterScope::kUser, {"--count-starts", "--exit=0"}, false,
               base::TimeDelta());
  // With no time at all the result is the code for an installation in progress, not the one for a
  // timeout, which belongs to an installer that was started.
  EXPECT_EQ(Describe(result),
            Describe({ErrorCategory::kInstall,
                      kErrorApplicationInstallerMsiInProgress, 0}));
  EXPECT_FALSE(
      ValueExists32(HKEY_CURRENT_USER, ClientStateKey(), L"TestStarts"));
}

TEST_F(InstallerApiTest, InstallerPastTheTimeLimitKeepsRunning) {
  const std::wstring event_name =
      L"Local\\InstallerApiTestRelease" + base::ConvertUTF8ToWide(app_id_);
  // Holds the child until the test is done with it, so the child cannot end by itself within the
  // two seconds.
  base::win::ScopedHandle release(
      ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(release.IsValid());
  const InstallerRunResult result = RunChild(
      UpdaterScope::kUser,
      {"--record-pid", "--wait-event=" + base::ConvertWideToUTF8(event_name),
       "--exit=0"},
      false, base::Seconds(2));
  EXPECT_EQ(Describe(result),
            Describe({ErrorCategory::kInstall,
                      kErrorApplicationInstallerTimedOut, 0}));

  // The child writes its id first thing; under load that may come late.
  std::optional<DWORD> pid;
  // Polls for at most 1200 times 50 milliseconds, about a minute, and stops as soon as the id is
  // there.
  for (int i = 0; i < 1200 && !pid; ++i) {
    pid = ReadDword32(HKEY_CURRENT_USER, ClientStateKey(), L"TestPid");
    if (!pid)
      ::Sleep(50);
  }
  ASSERT_TRUE(pid);
  test::ExpectRunningUntilReleased(*pid, release.Get());
}

TEST_F(InstallerApiTest, InstallerThatCannotStartIsALaunchFailure) {
  test::ScratchDirectory directory;
  const InstallerRunResult result = Run(
      UpdaterScope::kUser, app_id_, directory.path().Append(L"missing.exe"), "",
      std::nullopt, false, kGenerousTimeout, InstallerProgressCallback());
  // The extra code carries the Windows error as an HRESULT, here 0x80070002. As it is not
  // ERROR_INTERNAL_ERROR, Run does not try the start again.
  EXPECT_EQ(
      Describe(result),
      Describe({ErrorCategory::kInstall, kErrorApplicationInstallerLaunchFailed,
                HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}));
}

// A package made by wixl, run by the prefix's own msiexec, answers through
// its Registry table.
TEST_F(InstallerApiTest, MsiPackageAnswersThroughTheRegistry) {
  test::ScratchDirectory directory;
  // The package is copied to a scratch directory because the run leaves its log next to it, which
  // is checked below.
  const base::FilePath package = directory.path().Append(L"test.msi");
  ASSERT_TRUE(base::CopyFilePath(
      test::TestProgramDirectory().Append(L"installer_api_test.msi"), package));
  // The launch already waits for the end, so the zero timeout just fetches the exit code. -1
  // stands for an msiexec that could not be started.
  const auto msiexec = [](const std::wstring& arguments) {
    base::ProcessLaunchOptions options;
    options.wait_for_exit = true;
    const base::Process process = base::test::LaunchChild(
        L"installer_api_unittest", L"msiexec " + arguments, options);
    int exit_code = -1;
    if (process.IsValid())
      process.WaitForExitWithTimeout(base::TimeDelta(), &exit_code);
    return exit_code;
  };
  // An install left behind by an interrupted run would make this one a
  // maintenance run that writes nothing.
  msiexec(L"/x " + base::QuoteArgument(package.value()) + L" /qn");

  const base::FilePath data_file = directory.path().Append(L"data file.dat");
  // The id is handed over as the property APPID, which ties what the package writes to the key of
  // this test.
  const InstallerRunResult result =
      Run(UpdaterScope::kUser, app_id_, package, "APPID=" + app_id_, data_file,
          false, kGenerousTimeout, InstallerProgressCallback());
  EXPECT_EQ(Describe(result), Describe({ErrorCategory::kInstaller, 1603, 77,
                                        "The package says no."}));
  ExpectOnlyLastValues(
      HKEY_CURRENT_USER,
      {{kRegValueLastInstallerResult, L"1"},
       {kRegValueLastInstallerError, L"1603"},
       {kRegValueLastInstallerExtraCode1, L"77"},
       {kRegValueLastInstallerResultUIString, L"The package says no."}});
  EXPECT_EQ(
      ReadString32(HKEY_CURRENT_USER, ClientStateKey(), L"TestInstallerData"),
      data_file.value());
  EXPECT_TRUE(base::PathExists(package.AddExtension(L".log")));

  // Removes the product again and at the same time proves that it had been installed: msiexec
  // answers 1605, not 0, for a product it does not know.
  EXPECT_EQ(msiexec(L"/x " + base::QuoteArgument(package.value()) + L" /qn"),
            0);
}

TEST_F(InstallerApiTest, ClearingNeedsTheKey) {
  // Without the key, clearing fails and reading gives none, instead of an empty outcome.
  EXPECT_FALSE(ClearInstallerValues(UpdaterScope::kUser, app_id_));
  EXPECT_FALSE(ReadInstallerValues(UpdaterScope::kUser, app_id_));
  EXPECT_FALSE(AppClientStateKeyExists(UpdaterScope::kUser, app_id_));
  // An id that is not UTF-8 names no key.
  EXPECT_FALSE(
      OpenAppClientStateKey(UpdaterScope::kUser, "\xff\xfe", KEY_READ));

  for (const wchar_t* name :
       {kRegValueInstallerProgress, kRegValueInstallerResult,
        kRegValueInstallerError, kRegValueInstallerExtraCode1}) {
    test::WriteDword(HKEY_CURRENT_USER, ClientStateKey(), name, 1);
  }
  test::WriteString(HKEY_CURRENT_USER, ClientStateKey(),
                    kRegValueInstallerResultUIString, L"text");
  // "pv" lives in the same key but is no installer value; it must survive the clearing.
  test::WriteString(HKEY_CURRENT_USER, ClientStateKey(), L"pv", L"1.0");
  // Gives true although InstallerSuccessLaunchCmdLine was never written: a value that is already
  // missing does not count as a failure.
  EXPECT_TRUE(ClearInstallerValues(UpdaterScope::kUser, app_id_));
  for (const wchar_t* name :
       {kRegValueInstallerProgress, kRegValueInstallerResult,
        kRegValueInstallerError, kRegValueInstallerExtraCode1,
        kRegValueInstallerResultUIString}) {
    EXPECT_FALSE(ValueExists32(HKEY_CURRENT_USER, ClientStateKey(), name));
  }
  EXPECT_TRUE(ValueExists32(HKEY_CURRENT_USER, ClientStateKey(), L"pv"));
}

TEST(MakeInstallerRunResultTest, WithoutOutcomeTheExitCodeDecides) {
  EXPECT_EQ(Describe(MakeInstallerRunResult(std::nullopt, 0)), Describe({}));
  EXPECT_EQ(Describe(MakeInstallerRunResult(std::nullopt, 3010)),
            Describe({ErrorCategory::kNone, 3010}));
  EXPECT_EQ(Describe(MakeInstallerRunResult(std::nullopt, -2)),
            Describe({ErrorCategory::kInstaller, -2}));
  // Values stored without a result are not used.
  InstallerRegistryOutcome outcome;
  // `installer_result` stays empty, so the error 1603, the extra code and the text are ignored,
  // and the exit code 2 is the answer.
  outcome.installer_error = 1603;
  outcome.installer_extracode1 = 5;
  outcome.installer_text = "unused";
  EXPECT_EQ(Describe(MakeInstallerRunResult(outcome, 2)),
            Describe({ErrorCategory::kInstaller, 2}));
}

TEST(ReadRegisteredAppVersionTest, ReadsPvOrGivesTheDefault) {
  // No child process has to see the registry here, so the test does without the fixture and its
  // real keys, and a fixed id will do.
  test::ScopedUpdaterRegistry registry;
  const base::Version fallback("9.9");
  const std::string app = "{6B1A3E57-0000-4000-8000-0000000000AA}";
  // The application's key does not exist yet; that gives the default just as an invalid version
  // does.
  EXPECT_EQ(ReadRegisteredAppVersion(UpdaterScope::kUser, app, fallback),
            fallback);
  const struct {
    const wchar_t* pv;
    base::Version expected;
  } cases[] = {
      {L"1.2.3", base::Version("1.2.3")},
      {L"abc", fallback},
      {L"", fallback},
      {L"01.2", fallback},
  };
  for (const auto& c : cases) {
    for (UpdaterScope scope : {UpdaterScope::kUser, UpdaterScope::kSystem}) {
      // Each row overwrites the value of the one before, so the default has to come from the
      // present text and not from a missing value.
      test::WriteString(ScopeToRegistryRoot(scope), GetAppClientsKey(app),
                        L"pv", c.pv);
      EXPECT_EQ(ReadRegisteredAppVersion(scope, app, fallback), c.expected)
          << c.pv;
    }
  }
  // A "pv" of another type is no version.
  test::WriteDword(HKEY_CURRENT_USER, GetAppClientsKey(app), L"pv", 1);
  EXPECT_EQ(ReadRegisteredAppVersion(UpdaterScope::kUser, app, fallback),
            fallback);
}

}  // namespace
}  // namespace updater
