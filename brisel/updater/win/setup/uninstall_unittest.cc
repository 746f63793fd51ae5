/*
 * Tests the uninstall script on its own, then the uninstall around it in both scopes. The script
 * tests run uninstall.cmd on temporary trees and read its exit code. The UninstallTest fixture
 * works in the real user install directory with a redirected registry: Register writes what setup
 * and activation leave, a test uninstalls, and the checks cover registry, log lines and files.
 * Since UninstallImpl does not wait for the script, file checks poll for a marker file, and
 * TearDown waits for running scripts before it cleans up. The system-scope test goes through Setup
 * and real services, and skips itself where it could disturb an installation.
 */
#include "brisel/updater/win/setup/uninstall.h"

#include <windows.h>

#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/process/launch.h"
#include "base/process/process_iterator.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/installer/util/test/file_tree_test_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/installer/util/work_item.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/process_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/setup_errors.h"
#include "brisel/updater/win/setup/win_setup.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using installer::test::HasLine;
using installer::test::HasLineContaining;
using installer::test::KeyExists;
using installer::test::ReadString;
using installer::test::WriteTestFile;

// Stands for another application with state under ClientState: a plain full uninstall must leave
// it, and one with uninstall-if-unused must remove it.
constexpr wchar_t kOtherAppId[] = L"{a0a0a0a0-1111-2222-3333-444444444444}";

// The script under test has to lie in the directory of the test program; the other helpers copy it
// or run it from there.
base::FilePath ScriptBesideTheTests() {
  base::FilePath directory;
  EXPECT_TRUE(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  return directory.Append(L"uninstall.cmd");
}

// Built from the system directory as FindUninstallScript builds it, so that command lines made
// here equal the ones that UninstallImpl logs.
base::FilePath CmdExe() {
  base::FilePath system;
  EXPECT_TRUE(base::PathRegistry::Get(base::SystemDirectory, &system));
  return system.Append(L"cmd.exe");
}

// Runs the script as uninstall does and gives its exit code.
DWORD RunScript(const std::wstring& command_line) {
  base::ProcessLaunchOptions options;
  options.hide_window = true;
  base::Process process =
      base::test::LaunchChild(L"uninstall_unittest", command_line, options);
  // Two minutes leave ample room for the script's longest run, thirty attempts of about a second
  // each on a directory in use.
  EXPECT_EQ(::WaitForSingleObject(process.Handle(), 120000), WAIT_OBJECT_0);
  // Starts as a value that no test expects, so a failed query cannot pass for one of the exit
  // codes 0 to 3.
  DWORD code = 0xFFFFFFFF;
  EXPECT_TRUE(::GetExitCodeProcess(process.Handle(), &code));
  return code;
}

// Waits for `path` to disappear; false when it is still there after two
// minutes.
bool WaitUntilGone(const base::FilePath& path) {
  // 1200 rounds of 100 ms make the two minutes. The path is looked up once more after the loop, so
  // a file that goes during the last pause still counts as gone.
  for (int i = 0; i < 1200 && base::PathExists(path); ++i)
    ::Sleep(100);
  return !base::PathExists(path);
}

// Waits for the scripts that run `script` to end. Wine's cmd.exe keeps the
// batch file it runs open, so there a script never deletes its own
// directory and goes on through its thirty attempts, deleting whatever
// later tests put there. They are not ended early: a `ping` that the script
// is starting when it is ended is left hanging, and it holds this program's
// output (Wine hands the standard handles down), so the test runner would
// wait on it without end.
void EndScriptsRunning(const base::FilePath& script) {
  // Every cmd.exe on the machine is looked at, and only those whose command line contains the full
  // path of this script are waited for. Other command prompts are left alone.
  base::ExecutableProcessIterator processes(L"cmd.exe", nullptr);
  while (const base::ProcessEntry* entry = processes.NextAccepted()) {
    const HResultOr<std::wstring> command_line =
        GetProcessCommandLine(entry->th32ProcessID);
    // A process whose command line cannot be read is passed over, since it cannot be told to be
    // one of these scripts.
    if (!command_line.has_value() ||
        command_line.value().find(script.value()) == std::wstring::npos) {
      continue;
    }
    // SYNCHRONIZE is needed for the wait and PROCESS_TERMINATE for the last resort after it. The
    // open fails if the process has ended since it was listed, and then there is nothing left to
    // wait for.
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                   entry->th32ProcessID);
    if (!process)
      continue;
    // Thirty attempts of about a second each, with room for a loaded
    // machine; only a script stuck past that is ended.
    if (::WaitForSingleObject(process, 300000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "uninstall.cmd did not end";
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 10000);
    }
    ::CloseHandle(process);
  }
}

// Rebuilds the line that UninstallImpl logs just before it starts the script. That line is a
// VLOG(1), so a test that expects it must turn on verbose logging first.
std::string RunningLine(const base::FilePath& script,
                        const base::FilePath& directory) {
  return "Running " + base::ConvertWideToUTF8(GetUninstallScriptCommandLine(
                          CmdExe(), script, directory));
}

// A versioned directory of the updater's tree below `root`.
base::FilePath UpdaterTreeIn(const base::FilePath& root) {
  // The script deletes only below directories named like this, with the same case, and refuses
  // others with exit code 2. Tests that want a deletion therefore need this shape even in a
  // temporary directory.
  return root.Append(L"Brackenfold")
      .Append(L"QuorviaUpdater")
      .Append(L"1.2.3.4");
}

TEST(UninstallScriptTest, CommandLine) {
  // The paths contain spaces, so the expected text shows both pairs of inner quotes as well as the
  // outer pair that cmd.exe removes.
  EXPECT_EQ(
      GetUninstallScriptCommandLine(base::FilePath(L"C:\\w\\cmd.exe"),
                                    base::FilePath(L"C:\\v d\\uninstall.cmd"),
                                    base::FilePath(L"C:\\i d")),
      L"\"C:\\w\\cmd.exe\" /Q /C \"\"C:\\v d\\uninstall.cmd\" --dir=\"C:\\i "
      L"d\"\"");
}

// Exit code 2 means that the directory was refused and 1 that the switch was. The two files
// written first must still be there at the end, which shows that a refusal comes before any
// deletion.
TEST(UninstallScriptTest, RefusesOtherSwitchesAndForeignDirectories) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath foreign = temp.GetPath().Append(L"Other App");
  WriteTestFile(foreign.Append(L"file.txt"), "x");
  // The match is case-sensitive.
  const base::FilePath lower_case =
      temp.GetPath().Append(L"brackenfold").Append(L"QuorviaUpdater");
  WriteTestFile(lower_case.Append(L"file.txt"), "x");

  // Put together by hand because GetUninstallScriptCommandLine can only write --dir=. It leaves
  // the outer quote open, and the two quotes at the end of the --path= argument close the path and
  // then the whole command.
  const std::wstring cmd = L"\"" + CmdExe().value() + L"\" /Q /C \"\"" +
                           ScriptBesideTheTests().value() + L"\" ";
  EXPECT_EQ(RunScript(GetUninstallScriptCommandLine(
                CmdExe(), ScriptBesideTheTests(), foreign)),
            2u);
  EXPECT_EQ(RunScript(GetUninstallScriptCommandLine(
                CmdExe(), ScriptBesideTheTests(), lower_case)),
            2u);
  // The directory named here has the accepted shape, so the different exit code comes from the
  // switch and not from the path.
  EXPECT_EQ(RunScript(cmd + L"--path=\"" +
                      temp.GetPath()
                          .Append(L"Brackenfold")
                          .Append(L"QuorviaUpdater")
                          .value() +
                      L"\"\""),
            1u);
  EXPECT_TRUE(base::PathExists(foreign.Append(L"file.txt")));
  EXPECT_TRUE(base::PathExists(lower_case.Append(L"file.txt")));
}

TEST(UninstallScriptTest, DeletesAnUpdaterDirectory) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath target = UpdaterTreeIn(temp.GetPath());
  WriteTestFile(target.Append(L"sub").Append(L"file.txt"), "x");
  EXPECT_EQ(RunScript(GetUninstallScriptCommandLine(
                CmdExe(), ScriptBesideTheTests(), target)),
            0u);
  EXPECT_FALSE(base::PathExists(target));
  // Only the directory that was passed goes. Its parent stays, which matters when one version is
  // removed and others remain beside it.
  EXPECT_TRUE(base::PathExists(target.DirName()));
}

// A directory that stays in use: thirty attempts of about a second each,
// then exit code 3.
TEST(UninstallScriptTest, GivesUpOnADirectoryInUse) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath target = UpdaterTreeIn(temp.GetPath());
  const base::FilePath held = target.Append(L"held.txt");
  WriteTestFile(held, "x");
  // Shared for reading only: without FILE_SHARE_DELETE, Windows refuses to delete the file while
  // this handle is open. The handle must stay open until RunScript has returned, or one of the
  // later attempts would succeed.
  HANDLE file =
      ::CreateFileW(held.value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RunScript(GetUninstallScriptCommandLine(
                CmdExe(), ScriptBesideTheTests(), target)),
            3u);
  ::CloseHandle(file);
  EXPECT_TRUE(base::PathExists(held));
}

// Uninstall of the user scope from its real install directory, with both
// registry roots redirected to keys of the test.
class UninstallTest : public testing::Test {
 protected:
  // Uses the directories that UninstallImpl itself will look up, not a temporary one, because the
  // uninstall functions take only a scope and no path.
  void SetUp() override {
    install_dir_ = *GetInstallDirectory(UpdaterScope::kUser);
    versioned_dir_ = *GetVersionedInstallDirectory(UpdaterScope::kUser);
    // Must be read before the versioned directory is created below, which creates the install
    // directory too. TearDown relies on it to delete the whole install directory only if this test
    // made it.
    created_install_dir_ = !base::PathExists(install_dir_);
    // As setup leaves it.
    ASSERT_TRUE(base::CreateDirectory(versioned_dir_));
    // Without the script in the versioned directory, FindUninstallScript would end each uninstall
    // before its first removal.
    ASSERT_TRUE(base::CopyFilePath(ScriptBesideTheTests(), script()));
    WriteTestFile(marker(), "x");
  }

  base::FilePath script() const {
    return versioned_dir_.Append(L"uninstall.cmd");
  }
  // The script deletes it with the directory it was given.
  base::FilePath marker() const { return versioned_dir_.Append(L"marker"); }

  // Waits for the script to have deleted `directory`; where it cannot
  // delete its own file, for the rest of the directory's content. The
  // script may still end and take its own file between the two looks.
  void ExpectScriptDeleted(const base::FilePath& directory) {
    // The marker comes first, because the script runs on its own after the uninstall has returned;
    // once the marker is gone, the deletion has really begun.
    EXPECT_TRUE(WaitUntilGone(marker()));
    if (base::PathExists(directory)) {
      // One entry is allowed for the script file itself, and none when it has managed to delete
      // itself in the meantime.
      EXPECT_LE(installer::test::CountEntries(versioned_dir_), 1)
          << "only the running script may stay";
    }
  }

  void TearDown() override {
    // Has to come before the deletions: a script still in its attempts would go on to delete the
    // files that the next test puts in the same directory.
    EndScriptsRunning(script());
    // The script has deleted what the test uninstalled; what is left was
    // made here.
    if (created_install_dir_)
      base::DeletePathRecursively(install_dir_);
    else
      base::DeletePathRecursively(versioned_dir_);
  }

  // What setup and activation leave in the user scope.
  void Register() {
    // The first two are the updater's own keys, which only a full uninstall removes. They are
    // written in the 32-bit view, and the tests look for them there.
    for (const std::wstring& key :
         {GetUpdaterClientsKey(), GetUpdaterClientStateKey(),
          GetAppClientStateKey(std::wstring_view(kOtherAppId))}) {
      base::win::RegistryKey created;
      ASSERT_EQ(created.Create(HKEY_CURRENT_USER, key.c_str(),
                               KEY_SET_VALUE | KEY_WOW64_32KEY),
                ERROR_SUCCESS);
    }
    base::win::RegistryKey run;
    ASSERT_EQ(run.Create(HKEY_CURRENT_USER, kRunAtStartupKey, KEY_SET_VALUE),
              ERROR_SUCCESS);
    std::unique_ptr<installer::WorkItemList> list =
        installer::NewWorkItemList();
    const base::FilePath exe = versioned_dir_.Append(L"updater.exe");
    // True registers the internal server and false the active one. Both are needed, because
    // removing one version must take the first and leave the second.
    AppendComServerRegistration(exe, true, list.get());
    AppendComServerRegistration(exe, false, list.get());
    RegisterUserRunAtStartup(run_value_, base::CommandLine(exe), list.get());
    ASSERT_TRUE(installer::ExecuteWorkItem(list.get()));
    // Shows that the registrations exist before a test checks that they are gone; otherwise such a
    // check would pass without any uninstall.
    ASSERT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, true));
    ASSERT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, false));
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so the registry stays
  // redirected for the whole of a test, its cleanup included.
  test::ScopedUpdaterRegistry registry_;
  // Made from the same prefix and version that UninstallImpl passes to UnregisterUserRunAtStartup.
  // If the two differed, the value written by Register would survive the uninstall.
  const std::wstring run_value_ =
      GetTaskNamePrefix(UpdaterScope::kUser, base::Version(kUpdaterVersion));
  base::FilePath install_dir_;
  base::FilePath versioned_dir_;
  bool created_install_dir_ = false;
};

TEST_F(UninstallTest, CandidateVersionRemovesOnlyThisVersion) {
  Register();
  // A second version beside this one, which must still have its file once the script has finished.
  const base::FilePath other_version = install_dir_.Append(L"1.0.0.0");
  WriteTestFile(other_version.Append(L"updater.exe"), "other");

  // Verbose logging has to be on before the uninstall starts, as the line with the script's
  // command is written at verbose level 1.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(UninstallCandidateVersion(UpdaterScope::kUser), kSetupSucceeded);
  EXPECT_TRUE(HasLine(log, RunningLine(versioned_dir_.Append(L"uninstall.cmd"),
                                       versioned_dir_)));

  for (const InterfaceEntry& entry :
       GetInternalServerInterfaces(UpdaterScope::kUser)) {
    for (const REGSAM view : installer::test::kBothViews) {
      EXPECT_FALSE(
          KeyExists(HKEY_CURRENT_USER, ComInterfaceKeyPath(entry.iid), view));
    }
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ComTypeLibKeyPath(entry.iid), 0));
  }
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER,
                         ComClassKeyPath(__uuidof(UpdaterInternalUserClass)),
                         0));
  EXPECT_EQ(
      ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0, run_value_.c_str()),
      L"<none>");
  // The active server and the updater's own keys stay.
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, false));
  // A ProgID of the active server, checked here as kept and in the full uninstall below as
  // removed.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER,
                        ProgIdKeyPath(L"BrackenfoldUpdate.Update3WebUser"), 0));
  EXPECT_TRUE(
      KeyExists(HKEY_CURRENT_USER, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, GetUpdaterClientStateKey(),
                        KEY_WOW64_32KEY));

  ExpectScriptDeleted(versioned_dir_);
  EXPECT_TRUE(base::PathExists(other_version.Append(L"updater.exe")));
}

TEST_F(UninstallTest, UpdaterRemovesEverythingAndKeepsTheLog) {
  Register();
  WriteTestFile(install_dir_.Append(L"updater.log"), "the log");
  base::FilePath temp;
  ASSERT_TRUE(base::PathRegistry::Get(base::TempDirectory, &temp));
  // KeepLog copies into the user's temporary directory under the log's own file name. The copy
  // lies outside the install directory, so the script does not touch it.
  const base::FilePath kept_log = temp.Append(L"updater.log");

  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(UninstallUpdater(UpdaterScope::kUser), kSetupSucceeded);
  EXPECT_TRUE(HasLine(
      log, RunningLine(versioned_dir_.Append(L"uninstall.cmd"), install_dir_)));
  EXPECT_TRUE(HasLine(log, "Deleting clients key for the updater app"));
  EXPECT_FALSE(HasLine(log, "Failed to open clients key"));

  EXPECT_FALSE(AreComInterfacesPresent(UpdaterScope::kUser, true));
  EXPECT_FALSE(AreComInterfacesPresent(UpdaterScope::kUser, false));
  for (const CLSID& clsid : GetActiveServerClasses(UpdaterScope::kUser))
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ComClassKeyPath(clsid), 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER,
                         ProgIdKeyPath(L"BrackenfoldUpdate.Update3WebUser"),
                         0));
  EXPECT_FALSE(
      KeyExists(HKEY_CURRENT_USER, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, GetUpdaterClientStateKey(),
                         KEY_WOW64_32KEY));
  // Without uninstall-if-unused the other applications' state stays.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER,
                        GetAppClientStateKey(std::wstring_view(kOtherAppId)),
                        KEY_WOW64_32KEY));

  std::string kept;
  EXPECT_TRUE(base::ReadFileContents(kept_log, &kept));
  EXPECT_EQ(kept, "the log");
  // The copy is in the real temporary directory, which the fixture does not clean up.
  base::DeleteFile(kept_log);
  ExpectScriptDeleted(install_dir_);
}

TEST_F(UninstallTest, UninstallIfUnusedRemovesEveryApplicationsState) {
  Register();
  // DeleteUpdaterKeys reads the switch from the command line of the process and treats a missing
  // command line as no switch, so one must exist here.
  if (!base::CommandLine::HasCurrent()) {
    ASSERT_TRUE(base::CommandLine::Init(0, nullptr));
  }
  base::CommandLine::Current()->AppendSwitch("uninstall-if-unused");
  const int32_t result = UninstallUpdater(UpdaterScope::kUser);
  // Taken off again before any check, because the command line is shared by the whole process and
  // later tests must not see the switch.
  base::CommandLine::Current()->RemoveSwitch("uninstall-if-unused");
  EXPECT_EQ(result, kSetupSucceeded);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER,
                         L"Software\\Brackenfold\\Update\\ClientState",
                         KEY_WOW64_32KEY));
  // The removal stops at ClientState: the Update key above it stays.
  EXPECT_TRUE(
      KeyExists(HKEY_CURRENT_USER, L"Software\\Brackenfold\\Update", 0));
  ExpectScriptDeleted(install_dir_);
}

TEST_F(UninstallTest, MissingClientsKeyIsLoggedAndTheRestGoesOn) {
  base::test::ScopedLogCapture log;
  // Register is left out on purpose, so the redirected registry holds no clients key. The
  // uninstall still succeeds and still runs its script.
  EXPECT_EQ(UninstallUpdater(UpdaterScope::kUser), kSetupSucceeded);
  EXPECT_TRUE(HasLine(log, "Failed to open clients key"));
  EXPECT_TRUE(HasLine(log, "Failed to delete clients key for the updater app"));
  ExpectScriptDeleted(install_dir_);
}

// cmd.exe would start and find nothing to run: the files would stay while
// the uninstall reported success.
TEST_F(UninstallTest, AMissingScriptFailsTheUninstall) {
  Register();
  ASSERT_TRUE(base::DeleteFile(script()));
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(UninstallUpdater(UpdaterScope::kUser),
            kErrorFailedToRunUninstallScript);
  EXPECT_TRUE(HasLine(log, "Uninstall script missing: " +
                               base::ConvertWideToUTF8(script().value())));
  // UninstallImpl returns before it reaches the line that announces the script, so the line must
  // be absent.
  EXPECT_FALSE(HasLine(log, RunningLine(script(), install_dir_)));
  // Found before anything went: the updater keeps its registrations with
  // its files, and still works.
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, true));
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, false));
  EXPECT_NE(
      ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0, run_value_.c_str()),
      L"<none>");
  EXPECT_TRUE(base::PathExists(marker()));
  // The check made in advance gives the same error as the uninstall itself, since both take it
  // from FindUninstallScript.
  EXPECT_EQ(CheckUninstallPrerequisites(UpdaterScope::kUser),
            kErrorFailedToRunUninstallScript);
}

// By the script's start everything it would delete is unregistered: a
// start that failed is tried once more, and only a second failure fails
// the uninstall.
TEST_F(UninstallTest, AFailedScriptStartIsTriedOnceMore) {
  const struct {
    int failed_starts;
    int32_t expected;
  } kCases[] = {
      // First: it leaves the files for the next.
      {2, kErrorFailedToRunUninstallScript},
      {1, kSetupSucceeded},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failed_starts);
    // Repeated for each case: although the first one ends in an error, it has already removed the
    // internal server's registrations and the startup entry.
    Register();
    base::test::ScopedLogCapture log;
    // With 2, both attempts use up a forced failure and no script runs. With 1, the first attempt
    // fails, and the second, 100 ms later, starts the real script.
    FailUninstallScriptStartsForTesting(c.failed_starts);
    EXPECT_EQ(UninstallCandidateVersion(UpdaterScope::kUser), c.expected);
    // Clears what a case may have left of the count, so that a later uninstall in this process
    // starts its script normally.
    FailUninstallScriptStartsForTesting(0);
    EXPECT_TRUE(
        HasLineContaining(log, "Start 1 of the uninstall script failed: "));
    const std::string command_line = base::ConvertWideToUTF8(
        GetUninstallScriptCommandLine(CmdExe(), script(), versioned_dir_));
    if (c.expected == kSetupSucceeded) {
      EXPECT_FALSE(HasLineContaining(log, "Start 2 of the uninstall script"));
      EXPECT_FALSE(HasLine(log, "Failed to create process " + command_line));
      ExpectScriptDeleted(versioned_dir_);
    } else {
      EXPECT_TRUE(
          HasLineContaining(log, "Start 2 of the uninstall script failed: "));
      EXPECT_TRUE(HasLine(log, "Failed to create process " + command_line));
      // The script never started, so the files are untouched and the next case can use them.
      EXPECT_TRUE(base::PathExists(marker()));
    }
  }
}

// The system scope from setup to a full uninstall: this version's services
// with the real Service Control Manager, the registry redirected to keys of
// the test, and the system scope's real install directory, which must not
// exist yet.
TEST(SystemUninstallTest, SetupThenFullUninstall) {
  if (!::IsUserAnAdmin())
    GTEST_SKIP() << "the system scope needs an administrator";
  const base::FilePath install_dir =
      *GetInstallDirectory(UpdaterScope::kSystem);
  const base::FilePath versioned_dir =
      *GetVersionedInstallDirectory(UpdaterScope::kSystem);
  // The test ends by deleting the whole system install directory, so it must not run where an
  // installed updater already uses it.
  if (base::PathExists(install_dir))
    GTEST_SKIP() << "the system scope is installed on this machine";
  const std::wstring internal_service =
      GetServiceName(true, base::Version(kUpdaterVersion));
  const std::wstring update_service =
      GetServiceName(false, base::Version(kUpdaterVersion));
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  // Takes a service that can be opened as one that exists. The handle is closed at once, because
  // Windows removes a deleted service only after the last handle to it is closed, and one left
  // open here would keep it in place.
  auto service_exists = [scm](const std::wstring& name) {
    SC_HANDLE service = ::OpenServiceW(scm, name.c_str(), SERVICE_QUERY_CONFIG);
    if (service)
      ::CloseServiceHandle(service);
    return service != nullptr;
  };
  // The same care for the services: their names carry this version, and the uninstall below would
  // delete ones that the test did not install.
  if (service_exists(internal_service) || service_exists(update_service)) {
    ::CloseServiceHandle(scm);
    GTEST_SKIP() << "this version's services are installed already";
  }

  test::ScopedUpdaterRegistry registry;
  // Plays the part of the unpacked update: Setup takes the program and the script from here
  // instead of from its usual source.
  base::TempDirScope source;
  ASSERT_TRUE(source.CreateUniqueTempDir());
  WriteTestFile(source.GetPath().Append(L"updater.exe"), "exe");
  ASSERT_TRUE(base::CopyFilePath(ScriptBesideTheTests(),
                                 source.GetPath().Append(L"uninstall.cmd")));
  SetSetupSourceDirectoryForTesting(source.GetPath());
  ASSERT_TRUE(base::CreateDirectory(versioned_dir));
  const int32_t setup_result = updater::Setup(UpdaterScope::kSystem);
  // Reset before the result is asserted, because a failed ASSERT leaves the test at once and the
  // override would stay in force for later tests.
  SetSetupSourceDirectoryForTesting(base::FilePath());
  ASSERT_EQ(setup_result, kSetupSucceeded);

  EXPECT_TRUE(service_exists(internal_service));
  // A literal, so it has to be changed whenever the version that Setup writes changes.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, GetUpdaterClientsKey(),
                       KEY_WOW64_32KEY, L"pv"),
            L"152.4.0.30");
  // LocalService under the AppID is what makes COM start the class in that service, so it must
  // hold the exact service name.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE,
                       AppIdKeyPath(__uuidof(UpdaterInternalSystemClass)), 0,
                       L"LocalService"),
            internal_service);
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kSystem, true));
  // No run-at-startup value in the system scope.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0,
                       GetTaskNamePrefix(UpdaterScope::kUser,
                                         base::Version(kUpdaterVersion))
                           .c_str()),
            L"<none>");

  // The version becomes the active one.
  {
    // Setup has registered the internal service only. This adds the active one, so that the full
    // uninstall below has both servers to remove.
    std::unique_ptr<installer::WorkItemList> list =
        installer::NewWorkItemList();
    AppendComServiceRegistration(versioned_dir.Append(L"updater.exe"), false,
                                 list.get());
    ASSERT_TRUE(installer::ExecuteWorkItem(list.get()));
  }
  EXPECT_TRUE(service_exists(update_service));
  WriteTestFile(install_dir.Append(L"updater.log"), "system log");
  WriteTestFile(versioned_dir.Append(L"marker"), "x");
  // In the system scope KeepLog uses the system's temporary directory, not the user's.
  base::FilePath system_temp;
  ASSERT_TRUE(base::PathRegistry::Get(base::SystemTempDirectory, &system_temp));
  const base::FilePath kept_log = system_temp.Append(L"updater.log");

  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  EXPECT_EQ(UninstallUpdater(UpdaterScope::kSystem), kSetupSucceeded);
  // A successful deletion is logged at verbose level 1 and a failed one as a warning, so these two
  // lines show that both services were really deleted.
  EXPECT_TRUE(HasLine(log, "DeleteService [" +
                               base::ConvertWideToUTF8(internal_service) +
                               "] succeeded."));
  EXPECT_TRUE(HasLine(log, "DeleteService [" +
                               base::ConvertWideToUTF8(update_service) +
                               "] succeeded."));
  EXPECT_TRUE(HasLine(
      log, RunningLine(versioned_dir.Append(L"uninstall.cmd"), install_dir)));
  EXPECT_FALSE(service_exists(internal_service));
  EXPECT_FALSE(service_exists(update_service));
  ::CloseServiceHandle(scm);

  // AppID keys are removed only in the system scope, so this test is the one that covers them.
  for (const CLSID& clsid : GetActiveServerClasses(UpdaterScope::kSystem))
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AppIdKeyPath(clsid), 0));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE,
                         AppIdKeyPath(__uuidof(UpdaterInternalSystemClass)),
                         0));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE,
                         ProgIdKeyPath(L"BrackenfoldUpdate.Update3WebMachine"),
                         0));
  EXPECT_FALSE(AreComInterfacesPresent(UpdaterScope::kSystem, false));
  EXPECT_FALSE(
      KeyExists(HKEY_LOCAL_MACHINE, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
  std::string kept;
  EXPECT_TRUE(base::ReadFileContents(kept_log, &kept));
  EXPECT_EQ(kept, "system log");
  base::DeleteFile(kept_log);

  // There is no fixture here to clean up. The marker shows that the script has begun, and the wait
  // for its end keeps it from working on the directory while the test deletes what is left.
  EXPECT_TRUE(WaitUntilGone(versioned_dir.Append(L"marker")));
  EndScriptsRunning(versioned_dir.Append(L"uninstall.cmd"));
  // Passes if the script has already taken the install directory, and otherwise demands that the
  // rest can be deleted, so that a later run is not skipped.
  EXPECT_TRUE(!base::PathExists(install_dir) ||
              base::DeletePathRecursively(install_dir));
}

}  // namespace
}  // namespace updater
