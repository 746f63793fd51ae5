/*
 * Tests setup at three levels: the choice of files, Setup as a whole for the user scope, and the
 * run-or-roll-back step with lists made by hand. The fixture gives Setup a temporary source
 * directory and redirected registry roots, but the files land in the real versioned install
 * directory, so TearDown has to remove them. The ExecuteSetupItems tests hold a file open to make
 * a rollback fail, then follow the backup directory after its owner is gone. The last test goes
 * through InstallCandidate and checks on which thread the reply arrives.
 */
#include "brisel/updater/win/setup/win_setup.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "brisel/installer/util/test/file_tree_test_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/test/process_test_child_path.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/register_wake_task_work_item.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/setup_errors.h"
#include "brisel/updater/win/setup/setup_win.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using installer::test::HasLine;
using installer::test::KeyExists;
using installer::test::ReadString;
using installer::test::SnapshotTree;
using installer::test::WriteTestFile;

// The marker keeps an unreadable or absent file apart from an empty one and shows up in a failed
// comparison.
std::string ReadText(const base::FilePath& path) {
  std::string text;
  return base::ReadFileContents(path, &text) ? text : "<none>";
}

TEST(GetSetupFilesTest, TheUpdatersOwnFilesAndNothingBesideThem) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  WriteTestFile(dir.GetPath().Append(L"updater.exe"), "exe");
  WriteTestFile(dir.GetPath().Append(L"uninstall.cmd"), "cmd");
  // What else lies in a download folder.
  WriteTestFile(dir.GetPath().Append(L"version.dll"), "planted");
  WriteTestFile(dir.GetPath().Append(L"notes.txt"), "unrelated");
  WriteTestFile(dir.GetPath().Append(L"sub").Append(L"nested.txt"), "no");

  // The comparison covers the order too: the program comes before the script. The dll, the text
  // file and the subdirectory have to be left out.
  EXPECT_EQ(GetSetupFiles(dir.GetPath()),
            (std::vector<base::FilePath>{base::FilePath(L"updater.exe"),
                                         base::FilePath(L"uninstall.cmd")}));
}

// The third case has a directory named uninstall.cmd, which counts as missing. In the last case
// both names are absent, yet just updater.exe is reported, since the search stops at the first
// one.
TEST(GetSetupFilesTest, AMissingFileOfTheUpdaterGivesNothing) {
  const struct {
    const wchar_t* file;
    // Made a directory instead of a file.
    const wchar_t* directory;
    const char* missing;
  } cases[] = {
      {L"updater.exe", nullptr, "uninstall.cmd"},
      {L"uninstall.cmd", nullptr, "updater.exe"},
      {L"updater.exe", L"uninstall.cmd", "uninstall.cmd"},
      {nullptr, nullptr, "updater.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    base::TempDirScope dir;
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    WriteTestFile(dir.GetPath().Append(L"other.txt"), "x");
    if (c.file) {
      WriteTestFile(dir.GetPath().Append(c.file), "x");
    }
    if (c.directory) {
      ASSERT_TRUE(base::CreateDirectory(dir.GetPath().Append(c.directory)));
    }
    base::test::ScopedLogCapture log;
    EXPECT_TRUE(GetSetupFiles(dir.GetPath()).empty());
    EXPECT_TRUE(installer::test::HasLineContaining(
        log, std::string("GetSetupFiles: the updater's file is missing: ") +
                 base::ConvertWideToUTF8(dir.GetPath().value()) + "\\" +
                 c.missing));
  }
}

// Setup of the user scope into the real versioned install directory, from a
// source directory of the test's own, with both registry roots redirected
// to keys of the test.
class WinSetupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source_.CreateUniqueTempDir());
    SetSetupSourceDirectoryForTesting(source_.GetPath());
    const std::optional<base::FilePath> versioned =
        GetVersionedInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(versioned);
    versioned_ = *versioned;
    // Recorded before the call below creates the directory; afterwards the path would exist in any
    // case, and TearDown could not tell whether it may delete all of it.
    created_versioned_ = !base::PathExists(versioned_);
    // Setup creates no directory; the version's preferences do.
    ASSERT_TRUE(base::CreateDirectory(versioned_));
  }

  void TearDown() override {
    // The override is process-wide and would otherwise point later tests at a deleted directory.
    SetSetupSourceDirectoryForTesting(base::FilePath());
    {
      // Setup leaves its own COM apartment when it returns, so unregistering the task needs
      // another one.
      base::win::ComApartmentScope com(
          base::win::ComApartmentScope::Apartment::kMultiThreaded);
      UnregisterWakeTask(UpdaterScope::kUser);
    }
    if (created_versioned_) {
      EXPECT_TRUE(base::DeletePathRecursively(versioned_));
    } else {
      // A directory that was there before the test keeps its other contents. The names sub and
      // version.dll are listed in case Setup copies them after all.
      for (const wchar_t* name :
           {L"updater.exe", L"uninstall.cmd", L"sub", L"version.dll"})
        EXPECT_TRUE(base::DeletePathRecursively(versioned_.Append(name)));
    }
  }

  // What a real profile has and the redirected one lacks.
  static void CreateRunKey() {
    // A test that leaves this call out makes the run-at-startup item fail, as
    // FailedItemRollsEverythingBack does on purpose.
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, kRunAtStartupKey, KEY_SET_VALUE),
              ERROR_SUCCESS);
  }

  // Writes the two required files and two extra entries, sub and version.dll, which Setup has to
  // leave behind.
  void WriteSource(const std::string& exe, const std::string& script) {
    WriteTestFile(source_.GetPath().Append(L"updater.exe"), exe);
    WriteTestFile(source_.GetPath().Append(L"uninstall.cmd"), script);
    WriteTestFile(source_.GetPath().Append(L"sub").Append(L"nested.txt"), "x");
    // Beside a downloaded program.
    WriteTestFile(source_.GetPath().Append(L"version.dll"), "planted");
  }

  std::wstring QuotedExe() const {
    return L"\"" + versioned_.Append(L"updater.exe").value() + L"\"";
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the redirection covers
  // the whole of a test.
  test::ScopedUpdaterRegistry registry_;
  base::TempDirScope source_;
  base::FilePath versioned_;
  bool created_versioned_ = false;
};

TEST_F(WinSetupTest, NothingToSetUp) {
  WriteTestFile(source_.GetPath().Append(L"sub").Append(L"nested.txt"), "x");
  base::test::ScopedLogCapture log;
  // The qualifier is needed: inside a fixture a plain Setup finds the member that testing::Test
  // declares to catch a misspelt SetUp.
  EXPECT_EQ(updater::Setup(UpdaterScope::kUser), kErrorNoSetupFiles);
  EXPECT_TRUE(HasLine(log, "No files to set up."));
  EXPECT_FALSE(
      KeyExists(HKEY_CURRENT_USER, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
  EXPECT_FALSE(base::PathExists(versioned_.Append(L"sub")));
}

// A program without its uninstall script could never be uninstalled.
TEST_F(WinSetupTest, RefusesAProgramWithoutItsScript) {
  // With the Run key in place, the refusal cannot come from the run-at-startup item.
  CreateRunKey();
  WriteTestFile(source_.GetPath().Append(L"updater.exe"), "exe");
  base::test::ScopedLogCapture log;
  EXPECT_EQ(updater::Setup(UpdaterScope::kUser), kErrorNoSetupFiles);
  EXPECT_TRUE(HasLine(log, "No files to set up."));
  EXPECT_FALSE(base::PathExists(versioned_.Append(L"updater.exe")));
  EXPECT_FALSE(
      KeyExists(HKEY_CURRENT_USER, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
}

// The wake task cannot be registered under the redirected registry (the
// Task Scheduler does not learn the user's name there), which must not fail
// the setup.
TEST_F(WinSetupTest, SetsUpTheFilesKeysServerAndRunValue) {
  CreateRunKey();
  WriteSource("exe v1", "script v1");
  // The success message is logged with VLOG(1), which the capture would miss without verbose
  // logging.
  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  ASSERT_EQ(updater::Setup(UpdaterScope::kUser), kSetupSucceeded);
  EXPECT_TRUE(HasLine(log, "Setup succeeded."));

  EXPECT_EQ(ReadText(versioned_.Append(L"updater.exe")), "exe v1");
  EXPECT_EQ(ReadText(versioned_.Append(L"uninstall.cmd")), "script v1");
  EXPECT_FALSE(base::PathExists(versioned_.Append(L"sub")));
  EXPECT_FALSE(base::PathExists(versioned_.Append(L"version.dll")));

  for (const std::wstring& key :
       {GetUpdaterClientsKey(), GetUpdaterClientStateKey()}) {
    // The literal is kUpdaterVersion written out, here and in the run value's name below, so it
    // has to change along with that constant.
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, KEY_WOW64_32KEY, L"pv"),
              L"152.4.0.30");
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, KEY_WOW64_32KEY, L"name"),
              L"QuorviaUpdater");
  }
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER,
                       ComClassKeyPath(__uuidof(UpdaterInternalUserClass)) +
                           L"\\LocalServer32",
                       0, L""),
            QuotedExe() + L" --server --service=update-internal");
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, true));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0,
                       L"QuorviaUpdaterTaskUser152.4.0.30"),
            QuotedExe() + L" --wake");

  // Again over the installed version: every file is replaced.
  WriteSource("exe v2", "script v2");
  ASSERT_EQ(updater::Setup(UpdaterScope::kUser), kSetupSucceeded);
  EXPECT_EQ(ReadText(versioned_.Append(L"updater.exe")), "exe v2");
  EXPECT_EQ(ReadText(versioned_.Append(L"uninstall.cmd")), "script v2");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, GetUpdaterClientsKey(),
                       KEY_WOW64_32KEY, L"pv"),
            L"152.4.0.30");
}

// What ships: the built program and the uninstall script, staged beside the
// tests by the build.
TEST_F(WinSetupTest, StagedProgramAndScriptAreSetUp) {
  CreateRunKey();
  base::FilePath staging;
  ASSERT_TRUE(base::PathRegistry::Get(base::ExecutableDirectory, &staging));
  staging = staging.Append(L"setup_staging");
  SetSetupSourceDirectoryForTesting(staging);
  ASSERT_EQ(updater::Setup(UpdaterScope::kUser), kSetupSucceeded);
  for (const wchar_t* name : {L"updater.exe", L"uninstall.cmd"}) {
    std::string staged;
    ASSERT_TRUE(base::ReadFileContents(staging.Append(name), &staged));
    // Two empty files would compare equal below, so an empty staged file is caught here.
    EXPECT_FALSE(staged.empty());
    EXPECT_EQ(ReadText(versioned_.Append(name)), staged) << name;
  }
}

TEST_F(WinSetupTest, FailedItemRollsEverythingBack) {
  // The old version's files are in place; the Run key is missing, so the
  // run-at-startup item fails after the copies and the registry items.
  WriteTestFile(versioned_.Append(L"updater.exe"), "old exe");
  WriteSource("new exe", "new script");
  // Taken with updater.exe present and, in a fresh directory, uninstall.cmd absent: the rollback
  // has to restore the first and remove the second.
  const installer::test::TreeSnapshot before = SnapshotTree(versioned_);

  base::test::ScopedLogCapture log;
  EXPECT_EQ(updater::Setup(UpdaterScope::kUser), kErrorSetupRolledBack);
  EXPECT_TRUE(HasLine(log, "Install failed, rolling back..."));
  EXPECT_TRUE(HasLine(log, "Rollback complete."));

  EXPECT_EQ(SnapshotTree(versioned_), before);
  EXPECT_EQ(ReadText(versioned_.Append(L"updater.exe")), "old exe");
  EXPECT_FALSE(
      KeyExists(HKEY_CURRENT_USER, GetUpdaterClientsKey(), KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, GetUpdaterClientStateKey(),
                         KEY_WOW64_32KEY));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER,
                         ComClassKeyPath(__uuidof(UpdaterInternalUserClass)),
                         0));
  EXPECT_FALSE(AreComInterfacesPresent(UpdaterScope::kUser, true));
}

// A list that copies `source` over `target` and then fails, having opened
// the new copy into `held`, as a program started from it would hold it: its
// rollback cannot put the old file back.
std::unique_ptr<installer::WorkItemList> CopyThatCannotBeRestored(
    const base::FilePath& source,
    const base::FilePath& target,
    const base::FilePath& backup_dir,
    base::win::ScopedHandle* held) {
  // The copy goes first, so that it is done, and has a backup, by the time the second item fails.
  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  list->AppendCopyTreeItem(source, target, backup_dir);
  // The first callback runs the item and the second rolls it back. The second does nothing, so the
  // handle is still open when the copy is rolled back, whatever the order.
  list->AppendBoundCallbackItem(
      base::BindOnce(
          [](base::win::ScopedHandle* held, const base::FilePath& target,
             const installer::WorkItem&) {
            // Sharing for reading alone makes Windows refuse to write, rename or delete the file
            // while the handle is open. The handle belongs to the caller and so outlives the list.
            held->Set(::CreateFileW(target.value().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            return false;
          },
          held, target),
      base::BindOnce([](const installer::WorkItem&) {}));
  return list;
}

// The old file stays on disk when the rollback cannot put it back: here the
// new copy is held open, as a program started from it would hold it.
TEST(ExecuteSetupItemsTest, FailedRestoreKeepsTheBackup) {
  base::TempDirScope work;
  ASSERT_TRUE(work.CreateUniqueTempDir());
  const base::FilePath source = work.GetPath().Append(L"new.exe");
  const base::FilePath target = work.GetPath().Append(L"updater.exe");
  WriteTestFile(source, "new exe");
  WriteTestFile(target, "old exe");
  auto backups = std::make_unique<base::TempDirScope>();
  ASSERT_TRUE(backups->CreateUniqueTempDirUnderPath(work.GetPath(), L"b"));
  // A copy, because backups is gone by the time the directory is searched.
  const base::FilePath backup_dir = backups->GetPath();

  base::win::ScopedHandle held;
  std::unique_ptr<installer::WorkItemList> list =
      CopyThatCannotBeRestored(source, target, backup_dir, &held);

  base::test::ScopedLogCapture log;
  EXPECT_EQ(ExecuteSetupItems(UpdaterScope::kUser, list.get(), *backups),
            kErrorSetupRolledBack);
  // Without an open handle the rollback could have put the old file back, and the checks below
  // would prove nothing.
  ASSERT_TRUE(held.IsValid());
  // Setup destroys the list and then the backup directory's scope.
  list.reset();
  backups.reset();
  // Closed only now that the rollback is over; an open handle would also stop work from deleting
  // its directory.
  held.Close();

  EXPECT_TRUE(HasLine(log, "Install failed, rolling back..."));
  EXPECT_FALSE(HasLine(log, "Rollback complete."));
  EXPECT_TRUE(HasLine(log,
                      "Rollback incomplete: the replaced files are kept "
                      "in " +
                          base::ConvertWideToUTF8(backup_dir.value())));
  EXPECT_EQ(ReadText(target), "new exe");
  std::vector<std::string> kept;
  // Searches subdirectories too, so the test does not depend on where in the directory the copy
  // item puts its backup.
  base::FileEnumerator files(backup_dir, true, base::FileEnumerator::kFiles);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next())
    kept.push_back(ReadText(path));
  EXPECT_EQ(kept, std::vector<std::string>{"old exe"});
}

// The kept backup is an install directory of a run that has ended, as the
// next install, activation or wake finds it; it stays through their sweeps
// and goes only when a later setup of the same scope succeeds.
TEST(ExecuteSetupItemsTest, KeptBackupOutlivesSweepsUntilTheScopeIsSetUp) {
  // The variable does not get in the way of the namespace: a name before :: is looked up among
  // namespaces, types and templates, so base::CreateDirectory below still works.
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const test::EndedChild ended;
  ASSERT_TRUE(ended.ok());
  // The directory is named after a process that has ended: for pid 4321, run_dir(2) is
  // Brackenfold4321_2 under base.
  const auto run_dir = [&](int number) {
    return base.GetPath().Append(L"Brackenfold" +
                                 base::NumberToWString(ended.pid()) + L"_" +
                                 base::NumberToWString(number));
  };
  const base::FilePath source = base.GetPath().Append(L"new.exe");
  const base::FilePath target = base.GetPath().Append(L"updater.exe");
  WriteTestFile(source, "new exe");
  WriteTestFile(target, "old exe");
  // Set adopts a directory with a given name, where CreateUniqueTempDir would choose one.
  // EXPECT_TRUE stands here because ASSERT_TRUE returns without a value, which a lambda that
  // returns backups does not allow.
  const auto backups_at = [](const base::FilePath& path) {
    auto backups = std::make_unique<base::TempDirScope>();
    EXPECT_TRUE(base::CreateDirectory(path));
    EXPECT_TRUE(backups->Set(path));
    return backups;
  };

  // A copy whose restore fails: the new file is held open.
  const base::FilePath kept = run_dir(1);
  {
    auto backups = backups_at(kept);
    base::win::ScopedHandle held;
    std::unique_ptr<installer::WorkItemList> list =
        CopyThatCannotBeRestored(source, target, kept, &held);
    EXPECT_EQ(ExecuteSetupItems(UpdaterScope::kUser, list.get(), *backups),
              kErrorSetupRolledBack);
    list.reset();
    backups.reset();
  }
  ASSERT_TRUE(base::DirectoryExists(kept));

  // Its process has ended, so the directory would be swept if KeepRollbackBackups had not marked
  // it as kept.
  DeleteStaleInstallTempDirs(base.GetPath());
  ASSERT_TRUE(base::DirectoryExists(kept));

  // Setups that succeed, of the other scope and then of this one.
  const struct {
    UpdaterScope scope;
    bool kept_after;
  } kSetups[] = {{UpdaterScope::kSystem, true}, {UpdaterScope::kUser, false}};
  // Run 1 is the kept one; the setups use runs 2 and 3 beside it, because ExecuteSetupItems looks
  // in the parent of its own backups.
  int number = 2;
  for (const auto& setup : kSetups) {
    auto backups = backups_at(run_dir(number++));
    std::unique_ptr<installer::WorkItemList> list =
        installer::NewWorkItemList();
    // One item that just succeeds is enough to reach the cleanup. The system scope needs no
    // administrator here, as Setup makes that check and ExecuteSetupItems does not.
    list->AppendBoundCallbackItem(
        base::BindOnce([](const installer::WorkItem&) { return true; }),
        base::BindOnce([](const installer::WorkItem&) {}));
    EXPECT_EQ(ExecuteSetupItems(setup.scope, list.get(), *backups),
              kSetupSucceeded);
    // After run 2, for the system scope, the user scope's backup is still there; after run 3, for
    // the user scope, it is gone. In the reverse order the system case could show nothing.
    EXPECT_EQ(base::DirectoryExists(kept), setup.kept_after)
        << static_cast<int>(setup.scope);
  }
}

TEST_F(WinSetupTest, InstallCandidateRepliesLaterOnTheCallingSequence) {
  CreateRunKey();
  WriteSource("exe", "script");
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool thread_pool;
  std::optional<int32_t> result;
  base::RunLoop run_loop;
  const DWORD caller = ::GetCurrentThreadId();
  DWORD reply_thread = 0;
  // The callback holds plain pointers to locals. They stay valid because Run does not return until
  // the callback has quit the loop.
  InstallCandidate(UpdaterScope::kUser,
                   base::BindOnce(
                       [](std::optional<int32_t>* result, DWORD* thread,
                          base::RepeatingClosure quit, int32_t value) {
                         *result = value;
                         *thread = ::GetCurrentThreadId();
                         quit.Run();
                       },
                       &result, &reply_thread, run_loop.MakeQuitCallback()));
  // Still empty right after the call: the reply may not be made from inside InstallCandidate.
  EXPECT_FALSE(result);
  run_loop.Run();
  EXPECT_EQ(result, kSetupSucceeded);
  EXPECT_EQ(reply_thread, caller);
  EXPECT_EQ(ReadText(versioned_.Append(L"updater.exe")), "exe");
}

}  // namespace
}  // namespace updater
