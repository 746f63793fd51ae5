/*
 * Checks the updater's path, name and temporary-directory helpers against the real file system,
 * with live and ended child processes standing in for earlier runs. Most directory tests follow
 * one course: build directories whose names carry a process id, run a sweep, then check which are
 * left. The id of an ended child makes a directory stale, while the id of the test process makes
 * it live. Tests of CreateInstallTempDir, the crash database and the leftover search work in the
 * machine's real directories, so they remove what they make. The last tests open the sealed
 * installer data again, in C++ and through a Python script.
 */
#include "brisel/updater/util/util.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/test/process_test_child_path.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/test/scoped_test_process.h"
#include "crypto/aead.h"
#include "ferrow/components/ferrow_crypt/envelope_key.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(UpdaterUserAgentTest, NamesTheUpdaterAndItsVersion) {
  EXPECT_EQ(GetUpdaterUserAgent(base::Version("152.4.0.30")),
            "QuorviaUpdater 152.4.0.30");
}

// Looks up the base directory that an expected path starts from, so the expectations hold on
// machines with other drive or profile locations. It uses EXPECT because gtest's ASSERT macros
// return without a value and do not compile in a function that returns one; a failed lookup is
// reported with its key and the test goes on.
base::FilePath Known(int key) {
  base::FilePath path;
  EXPECT_TRUE(base::PathRegistry::Get(key, &path)) << key;
  return path;
}

TEST(UpdaterPathsTest, PathsOfEachScope) {
  struct Case {
    UpdaterScope scope;
    int install_base;
    int legacy_base;
  };
  // The scopes differ in where the legacy updater lies: the system scope looks for it under the
  // 32-bit program directory even though its own install goes to ProgramFiles6432, while the user
  // scope has both under the local application data.
  const Case kCases[] = {
      {UpdaterScope::kSystem, base::ProgramFiles6432, base::ProgramFilesX86},
      {UpdaterScope::kUser, base::LocalAppData, base::LocalAppData},
  };
  // This must equal kUpdaterVersion: the calls below without a version argument fall back to that
  // constant, and their expected paths spell out the same number.
  const base::Version version("152.4.0.30");
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    const base::FilePath install =
        Known(c.install_base).Append(L"Brackenfold").Append(L"QuorviaUpdater");
    EXPECT_EQ(GetInstallDirectory(c.scope), install);
    EXPECT_EQ(GetVersionedInstallDirectory(c.scope, base::Version("1.2.3")),
              install.Append(L"1.2.3"));
    // The current version is the default.
    EXPECT_EQ(GetVersionedInstallDirectory(c.scope),
              install.Append(L"152.4.0.30"));
    EXPECT_EQ(GetUpdaterExecutablePath(c.scope, version),
              install.Append(L"152.4.0.30").Append(L"updater.exe"));
    EXPECT_EQ(GetCrashDatabasePath(c.scope),
              install.Append(L"152.4.0.30").Append(L"Crashpad"));
    EXPECT_EQ(GetCrxCacheDirectory(c.scope), install.Append(L"crx_cache"));
    EXPECT_EQ(GetLogFilePath(c.scope), install.Append(L"updater.log"));
    EXPECT_EQ(GetHistoryFilePath(c.scope),
              install.Append(L"updater_history.jsonl"));
    EXPECT_EQ(GetLegacyUpdaterExePath(c.scope),
              Known(c.legacy_base)
                  .Append(L"Brackenfold")
                  .Append(L"Update")
                  .Append(L"BrackenfoldUpdate.exe"));
  }
  EXPECT_EQ(GetUpdaterExeName().value(), L"updater.exe");
}

TEST(UpdaterPathsTest, EnsureCrashDatabasePathCreatesIt) {
  const std::optional<base::FilePath> install =
      GetInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(install);
  // Only what this test created is removed again.
  const bool existed = base::PathExists(*install);
  const std::optional<base::FilePath> path =
      EnsureCrashDatabasePath(UpdaterScope::kUser);
  ASSERT_TRUE(path);
  EXPECT_TRUE(base::DirectoryExists(*path));
  EXPECT_EQ(path, GetCrashDatabasePath(UpdaterScope::kUser));
  // The crash database lies two levels below the install directory, and its parents were created
  // with it, so deleting the install directory clears them all. When the install directory was
  // there before, it is left alone, since a recursive delete would take an installed updater with
  // it.
  if (!existed) {
    EXPECT_TRUE(base::DeletePathRecursively(*install));
  }
}

TEST(UpdaterPathsTest, CreateInstallTempDir) {
  base::FilePath expected_base;
  // The expected base depends on the rights of the test process, as the choice in
  // GetInstallTempBaseDirectory does, so the test covers one branch when run elevated and the
  // other when not.
  ASSERT_TRUE(::IsUserAnAdmin() ? base::PathRegistry::Get(
                                      base::SystemTempDirectory, &expected_base)
                                : base::GetTempDirectory(&expected_base));
  // The second call sweeps the base directory before it makes its own directory. The first one
  // carries the id of this live process, so it must survive that sweep, which the existence check
  // below confirms.
  const std::optional<base::FilePath> first = CreateInstallTempDir();
  const std::optional<base::FilePath> second = CreateInstallTempDir();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both names hold the same process id, so only the number after the underscore can tell them
  // apart.
  EXPECT_NE(first, second);
  for (const base::FilePath& path : {*first, *second}) {
    EXPECT_TRUE(base::DirectoryExists(path));
    EXPECT_EQ(path.DirName(), expected_base);
    EXPECT_TRUE(path.BaseName().value().starts_with(L"Brackenfold")) << path;
    // CreateInstallTempDir leaves deletion to its caller. Without this the directories would stay
    // for the whole life of the test process, since sweeps keep what a live process made.
    EXPECT_TRUE(base::DeletePathRecursively(path));
  }
}

using test::EndedChild;

// Builds a name in the form that InstallTempDirOwner parses: process id 1234 and number 5 give
// "Brackenfold1234_5". The tests pass a different number for each directory to keep names with the
// same id apart.
std::wstring InstallTempDirName(base::ProcessId pid, int number) {
  return L"Brackenfold" + base::NumberToWString(pid) + L"_" +
         base::NumberToWString(number);
}

TEST(UpdaterPathsTest, InstallTempDirOwnerReadsOnlyItsOwnNames) {
  EXPECT_EQ(InstallTempDirOwner(L"Brackenfold1234_98765"), 1234u);
  // Each name breaks one part of the form: a missing or empty id or number, a stray letter or
  // sign, or another prefix. The last id, 99999999999, is above 4294967295, the largest 32-bit
  // process id, and must be refused rather than wrapped to the id of some unrelated process.
  for (const wchar_t* name :
       {L"Brackenfold", L"Brackenfold1234", L"Brackenfold_5", L"Brackenfold5_",
        L"Brackenfold12x_5", L"Brackenfold12_5x", L"Brackenfold-1_5",
        L"Other1234_5", L"Brackenfold99999999999_5"}) {
    EXPECT_FALSE(InstallTempDirOwner(name)) << name;
  }
}

// Killed runs leave their directories; a later run deletes those whose
// process has ended or whose id another process now has, never one of a
// run that is still alive, nor anything else in the directory.
TEST(UpdaterPathsTest, DeletesInstallTempDirsOfEndedRunsOnly) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  // This and the next directory differ in whether the process in the name still lives. The
  // creation time does not decide here: both are made now, after this process started, so the live
  // id counts as the true owner.
  const base::FilePath gone =
      base.GetPath().Append(InstallTempDirName(ended.pid(), 1));
  const base::FilePath alive =
      base.GetPath().Append(InstallTempDirName(::GetCurrentProcessId(), 2));
  // None of these has an owner: the first has no id, the second has an id but no "_" and number,
  // and the third has a full name only after a foreign prefix. The ended id in the last two shows
  // that it is the form of the name that saves them.
  const base::FilePath others[] = {
      base.GetPath().Append(L"Brackenfold"),
      base.GetPath().Append(L"Brackenfold" +
                            base::NumberToWString(ended.pid())),
      base.GetPath().Append(L"Unrelated" + InstallTempDirName(ended.pid(), 3))};
  const uint8_t kByte[] = {1};
  // Both directories get a nested file, so the stale one can only go by a recursive delete, and
  // the live one is checked for its contents rather than for its mere existence.
  for (const base::FilePath& dir : {gone, alive}) {
    ASSERT_TRUE(base::CreateDirectory(dir.Append(L"bin")));
    ASSERT_TRUE(
        base::WriteFile(dir.Append(L"bin").Append(L"updater.exe"), kByte));
  }
  for (const base::FilePath& dir : others) {
    ASSERT_TRUE(base::CreateDirectory(dir));
  }
  // A file of such a name is not a directory of a run.
  const base::FilePath file =
      base.GetPath().Append(InstallTempDirName(ended.pid(), 4));
  ASSERT_TRUE(base::WriteFile(file, kByte));

  DeleteStaleInstallTempDirs(base.GetPath());

  EXPECT_FALSE(base::PathExists(gone));
  EXPECT_TRUE(base::PathExists(alive.Append(L"bin").Append(L"updater.exe")));
  for (const base::FilePath& dir : others) {
    EXPECT_TRUE(base::DirectoryExists(dir)) << dir;
  }
  EXPECT_TRUE(base::PathExists(file));
}

// A live process whose id is in the name but that started after the
// directory was made is not the run that made it.
TEST(UpdaterPathsTest, DeletesInstallTempDirOfAReusedProcessId) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  // The id of the test process is certainly alive, so only the comparison of the times can mark
  // this directory as stale.
  const base::FilePath reused =
      base.GetPath().Append(InstallTempDirName(::GetCurrentProcessId(), 5));
  ASSERT_TRUE(base::CreateDirectory(reused));
  {
    const base::Time started = base::Process::Current().CreationTime();
    ASSERT_FALSE(started.is_null());
    // One hour before the process started puts the directory clearly before its supposed maker:
    // for a process started at 12:00 the directory says 11:00, so the process with that id cannot
    // have made it.
    const FILETIME made = (started - base::Hours(1)).ToFileTime();
    // Windows opens a directory through CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS, and
    // SetFileTime needs FILE_WRITE_ATTRIBUTES. The enclosing block closes the handle before the
    // sweep; held open, it would itself be a sign that the directory is in use.
    base::win::ScopedHandle dir(::CreateFileW(
        reused.value().c_str(), FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(dir.IsValid());
    // The first time is the creation time; the null pointers leave the access and write times as
    // they are.
    ASSERT_TRUE(::SetFileTime(dir.Get(), &made, nullptr, nullptr));
  }
  base::FileInfo info;
  ASSERT_TRUE(base::GetFileInfo(reused, &info));
  // If the creation time still lies after the process start, the directory looks like one that
  // this live process made, and the sweep would rightly keep it. The time is read back so that the
  // test is skipped only where the change did not take.
  if (base::test::IsRunningUnderWine() &&
      info.creation_time > base::Process::Current().CreationTime()) {
    GTEST_SKIP() << "Wine gap: a directory's creation time cannot be set";
  }
  DeleteStaleInstallTempDirs(base.GetPath());
  EXPECT_FALSE(base::PathExists(reused));
}

// The next install deletes what a killed one left.
TEST(UpdaterPathsTest, CreateInstallTempDirDeletesThoseOfEndedRuns) {
  const std::optional<base::FilePath> base_directory =
      GetInstallTempBaseDirectory();
  ASSERT_TRUE(base_directory);
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  // The directory is planted in the real base directory, because CreateInstallTempDir takes no
  // path and sweeps only where it is about to create.
  const base::FilePath left =
      base_directory->Append(InstallTempDirName(ended.pid(), 6));
  ASSERT_TRUE(base::CreateDirectory(left.Append(L"bin")));
  const std::optional<base::FilePath> made = CreateInstallTempDir();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->DirName(), *base_directory);
  EXPECT_FALSE(base::PathExists(left));
  EXPECT_TRUE(base::DeletePathRecursively(*made));
}

// A killed install leaves its download and unpacked package (the
// application's installer) where the update client made them; the next
// install deletes those of ended runs, never those of a live one nor what a
// live process runs from, and leaves BITS's, whose jobs outlive their run.
TEST(UpdaterPathsTest, DeletesTheUpdateClientDirectoriesOfEndedRuns) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  const std::wstring gone = base::NumberToWString(ended.pid());
  const std::wstring alive = base::NumberToWString(::GetCurrentProcessId());
  // The flag tells whether the first sweep deletes the row's directory. The rows that stay each
  // miss one condition: the owner lives, the marker is BITS, the number after the id is missing,
  // the product name is another, or a program runs from the directory.
  const struct {
    std::wstring name;
    bool deleted;
  } kCases[] = {
      {L"QuorviaUpdater_brisel_url_fetcher_" + gone + L"_1", true},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + gone + L"_2", true},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + alive + L"_3", false},
      {L"QuorviaUpdater_brisel_BITS_" + gone + L"_4", false},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + gone, false},
      {L"Other_brisel_url_fetcher_" + gone + L"_5", false},
      // An installer still runs from it.
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + gone + L"_6", false},
  };
  const uint8_t kByte[] = {1};
  for (const auto& c : kCases) {
    ASSERT_TRUE(base::CreateDirectory(base.GetPath().Append(c.name)));
    ASSERT_TRUE(
        base::WriteFile(base.GetPath().Append(c.name).Append(L"f"), kByte));
  }
  // Index 6 is the row whose name ends in "_6", the one an installer runs from. A row added before
  // it would shift the index here and in the last check.
  const base::FilePath installer =
      base.GetPath().Append(kCases[6].name).Append(L"setup.exe");
  ASSERT_TRUE(base::CopyFilePath(test::ProcessTestChildPath(), installer));
  {
    // The child must be up before the sweep, since the id in the directory's name belongs to an
    // ended process and only the running program protects it. The block ends the child's part of
    // the test before the second sweep.
    test::ScopedTestProcess child(test::StartReadyChild(installer));
    ASSERT_TRUE(child.get().IsValid());
    DeleteStaleUpdateClientTempDirs(base.GetPath());
    for (const auto& c : kCases) {
      EXPECT_EQ(base::PathExists(base.GetPath().Append(c.name).Append(L"f")),
                !c.deleted)
          << base::ConvertWideToUTF8(c.name);
    }
    // Waiting matters: Windows does not delete the file of a program that is still running, so a
    // sweep begun before the process is fully gone would leave the directory.
    child.get().Terminate(0, /*wait=*/true);
  }
  // Once its installer has ended, that run is over too.
  DeleteStaleUpdateClientTempDirs(base.GetPath());
  EXPECT_FALSE(base::PathExists(base.GetPath().Append(kCases[6].name)));
}

// The next install is where they go: it makes its own directory.
TEST(UpdaterPathsTest, CreateInstallTempDirDeletesTheUpdateClientsOfEndedRuns) {
  base::FilePath secure_temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&secure_temp));
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  // This goes into the secure temporary directory, where the update client works, and not into the
  // base directory of CreateInstallTempDir. The two can differ, and one call has to sweep both.
  const base::FilePath left =
      secure_temp.Append(L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" +
                         base::NumberToWString(ended.pid()) + L"_7");
  ASSERT_TRUE(base::CreateDirectory(left));
  const uint8_t kByte[] = {1};
  ASSERT_TRUE(base::WriteFile(left.Append(L"setup.exe"), kByte));
  const std::optional<base::FilePath> made = CreateInstallTempDir();
  ASSERT_TRUE(made);
  EXPECT_FALSE(base::PathExists(left));
  EXPECT_TRUE(base::DeletePathRecursively(*made));
}

// A run ends only when no process of it lives: the updater that a killed
// metainstaller started still runs from the metainstaller's directory, and
// what it holds open there stays too.
TEST(UpdaterPathsTest, KeepsInstallTempDirsThatALiveProcessRunsFromOrHolds) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  const uint8_t kByte[] = {1};
  const base::FilePath offline_package =
      base::FilePath(L"bin")
          .Append(L"Offline")
          .Append(L"{8d4b6ab6-1f21-4e43-a9a1-0d6bd3b1a0c5}")
          .Append(L"app.msi");
  const base::FilePath updater = base::FilePath(L"bin").Append(L"updater.exe");
  // Makes a complete directory of an ended run: a package three levels deep and a one-byte
  // updater.exe. The depth makes the check for open files look below the top level. The lambda
  // returns a path, so it uses EXPECT; ASSERT would not compile in it.
  const auto make_run = [&](int number) {
    const base::FilePath dir =
        base.GetPath().Append(InstallTempDirName(ended.pid(), number));
    EXPECT_TRUE(base::CreateDirectory(dir.Append(offline_package).DirName()));
    EXPECT_TRUE(base::WriteFile(dir.Append(offline_package), kByte));
    EXPECT_TRUE(base::WriteFile(dir.Append(updater), kByte));
    return dir;
  };
  const base::FilePath runs_from = make_run(11);
  const base::FilePath holds = make_run(12);
  const base::FilePath idle = make_run(13);
  // Replaces the one-byte placeholder with a real program, which can be started from inside the
  // directory.
  ASSERT_TRUE(base::CopyFilePath(test::ProcessTestChildPath(),
                                 runs_from.Append(updater)));

  std::vector<std::unique_ptr<test::ScopedTestProcess>> children;
  children.push_back(std::make_unique<test::ScopedTestProcess>(
      test::StartReadyChild(runs_from.Append(updater))));
  {
    // The handle is inheritable, and the block closes this process's copy once the child has its
    // own, so the child alone holds the package. The handle shares deletion too, so its sharing
    // mode would not stop a delete: the file stays only if the sweep notices the open handle
    // first.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    base::win::ScopedHandle file(::CreateFileW(
        holds.Append(offline_package).value().c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.IsValid());
    children.push_back(std::make_unique<test::ScopedTestProcess>(
        test::StartReadyChild(test::ProcessTestChildPath(), std::wstring(),
                              nullptr, {file.Get()})));
  }
  for (const auto& child : children) {
    ASSERT_TRUE(child->get().IsValid());
  }
  // All three directories name the same ended process, so the answers differ only by what live
  // processes do there: one runs the updater, one holds the package, and nothing touches the
  // third.
  EXPECT_TRUE(IsDirectoryInUse(runs_from));
  EXPECT_TRUE(IsDirectoryInUse(holds));
  EXPECT_FALSE(IsDirectoryInUse(idle));

  DeleteStaleInstallTempDirs(base.GetPath());
  // Nothing of a directory in use goes, not only what is held.
  for (const base::FilePath& dir : {runs_from, holds}) {
    EXPECT_TRUE(base::PathExists(dir.Append(offline_package))) << dir;
    EXPECT_TRUE(base::PathExists(dir.Append(updater))) << dir;
  }
  EXPECT_FALSE(base::PathExists(idle));

  // Once its last process has ended, the run is over.
  for (const auto& child : children) {
    // The wait makes sure that the image and the inherited handle are released before the
    // directories are asked about again.
    child->get().Terminate(0, /*wait=*/true);
  }
  EXPECT_FALSE(IsDirectoryInUse(runs_from));
  EXPECT_FALSE(IsDirectoryInUse(holds));
  DeleteStaleInstallTempDirs(base.GetPath());
  EXPECT_FALSE(base::PathExists(runs_from));
  EXPECT_FALSE(base::PathExists(holds));
}

// Installers open their packages sharing reading only, and a program opens
// the file it writes sharing nothing, so asking whether an entry is in use
// must never make such an open fail: the sweeps of ended runs, going on all
// the while, keep the tree that a live process holds and no open of that
// process fails.
TEST(UpdaterPathsTest, SweepsDenyNoOpenOfTheFilesOfALiveProcess) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  const base::FilePath dir =
      base.GetPath().Append(InstallTempDirName(ended.pid(), 31));
  // The file read over and over lies where every walk meets it before the
  // held one, which is in a subdirectory.
  const base::FilePath read = dir.Append(L"app.msi");
  const base::FilePath held = dir.Append(L"Offline").Append(L"setup.cab");
  const base::FilePath result = base.GetPath().Append(L"result.txt");
  const uint8_t kBytes[] = {1, 2, 3};
  ASSERT_TRUE(base::CreateDirectory(held.DirName()));
  ASSERT_TRUE(base::WriteFile(read, kBytes));
  ASSERT_TRUE(base::WriteFile(held, kBytes));

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Both events are manual-reset and start unsignaled, so a signal stays set until someone looks,
  // whichever side gets there first. They are inheritable so that the child can use them.
  const base::win::ScopedHandle ready(
      ::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  const base::win::ScopedHandle stop(
      ::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(ready.IsValid());
  ASSERT_TRUE(stop.IsValid());
  // Writes a handle as hexadecimal text for the command line; a handle of 420 becomes "1a4". An
  // inherited handle has the same value in the child, so the text is enough to find it. A 64-bit
  // value takes at most 16 digits, which leaves room in the buffer.
  const auto hex = [](HANDLE handle) {
    wchar_t text[32];
    swprintf(
        text, std::size(text), L"%llx",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    return std::wstring(text);
  };
  base::ProcessLaunchOptions options;
  // Only inherited handles mean anything in the child, so both events whose values go on the
  // command line must also be listed here.
  options.inherited_handles = {ready.Get(), stop.Get()};
  test::ScopedTestProcess child(base::test::LaunchChild(
      L"util_unittest",
      base::QuoteArgument(test::ProcessTestChildPath().value()) +
          L" read-loop " + hex(ready.Get()) + L" " + hex(stop.Get()) + L" " +
          base::QuoteArgument(held.value()) + L" " +
          base::QuoteArgument(read.value()) + L" " +
          base::QuoteArgument(result.value()),
      options));
  ASSERT_TRUE(child.get().IsValid());
  // The wait ends at whichever comes first. A child that dies before it signals ends the wait with
  // the second index, so the test fails at once instead of after the full minute.
  const HANDLE started[] = {ready.Get(), child.get().Handle()};
  ASSERT_EQ(::WaitForMultipleObjects(2, started, FALSE, 60000), WAIT_OBJECT_0)
      << "the child did not start reading";

  // A few seconds of sweeps, and some sweeps however slow they are.
  const base::TimeTicks end = base::TimeTicks::Now() + base::Seconds(3);
  int sweeps = 0;
  while (sweeps < 10 || base::TimeTicks::Now() < end) {
    ++sweeps;
    // The held file has to be found on every pass. A single wrong answer would let the sweep on
    // the next line delete the tree under the live process, since the id in its name is that of an
    // ended one.
    ASSERT_TRUE(IsDirectoryInUse(dir)) << "sweep " << sweeps;
    DeleteStaleInstallTempDirs(base.GetPath());
    ASSERT_TRUE(base::PathExists(read)) << "sweep " << sweeps;
    ASSERT_TRUE(base::PathExists(held)) << "sweep " << sweeps;
  }
  ASSERT_TRUE(::SetEvent(stop.Get()));
  // The result is read only after the child has exited, so the file is complete by then. An exit
  // code other than 0 means that its numbers cannot be relied on.
  ASSERT_EQ(child.WaitForExit(base::Seconds(60)), 0)
      << "the child did not report its reads";
  std::string text;
  ASSERT_TRUE(base::ReadFileContents(result, &text));
  unsigned long opens = 0;
  unsigned long failures = 0;
  unsigned long first_error = 0;
  ASSERT_EQ(
      std::sscanf(text.c_str(), "%lu %lu %lu", &opens, &failures, &first_error),
      3)
      << text;
  // Without this check, a child that never opened the file would report no failures and the test
  // would pass without having tried anything.
  EXPECT_GT(opens, 0u);
  EXPECT_EQ(failures, 0u) << "of " << opens << " opens during " << sweeps
                          << " sweeps; the first failed with error "
                          << first_error;

  // Once the process has ended, nothing keeps the tree.
  EXPECT_FALSE(IsDirectoryInUse(dir));
  DeleteStaleInstallTempDirs(base.GetPath());
  EXPECT_FALSE(base::PathExists(dir));
}

// The directories that this process's own runs make are live, between
// their steps too, when nothing is held open there; those of an ended run
// are not.
TEST(UpdaterPathsTest, TheDirectoriesOfThisProcessAreInUse) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  const std::wstring self = base::NumberToWString(::GetCurrentProcessId());
  const std::wstring gone = base::NumberToWString(ended.pid());
  // Nothing runs from these directories and WriteFile has closed its file, so only the name can
  // make one count as in use. The BITS row counts too, although the sweeps leave that marker out:
  // the question of use covers every leftover marker.
  const struct {
    std::wstring name;
    bool in_use;
  } kCases[] = {
      {L"Brackenfold" + self + L"_1", true},
      {L"QuorviaUpdater_brisel_url_fetcher_" + self + L"_2", true},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + self + L"_3", true},
      {L"QuorviaUpdater_brisel_BITS_" + self + L"_4", true},
      {L"Brackenfold" + gone + L"_5", false},
      {L"QuorviaUpdater_brisel_url_fetcher_" + gone + L"_6", false},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" + gone + L"_7", false},
      // Another product's name with this process's id is not its own.
      {L"Other" + self + L"_8", false},
  };
  const uint8_t kByte[] = {1};
  for (const auto& c : kCases) {
    const base::FilePath dir = base.GetPath().Append(c.name);
    ASSERT_TRUE(base::CreateDirectory(dir));
    ASSERT_TRUE(base::WriteFile(dir.Append(L"f"), kByte));
    EXPECT_EQ(IsDirectoryInUse(dir), c.in_use) << dir;
  }
}

// What a failed rollback kept stays through the sweeps of ended runs and
// goes when a later setup of its scope succeeds, not one of another scope.
TEST(UpdaterPathsTest, KeepsWhatAFailedRollbackKeptUntilItsScopeIsSetUp) {
  base::TempDirScope base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  const EndedChild ended;
  ASSERT_TRUE(ended.ok());
  const uint8_t kByte[] = {1};
  const struct {
    UpdaterScope scope;
    int number;
  } kKept[] = {{UpdaterScope::kUser, 21}, {UpdaterScope::kSystem, 22}};
  std::vector<base::FilePath> kept;
  // Both names carry the id of an ended process and nothing is open in them, so the sweep would
  // delete them but for the mark. The file in the subdirectory shows later that the contents were
  // kept and not just the directory.
  for (const auto& k : kKept) {
    kept.push_back(
        base.GetPath().Append(InstallTempDirName(ended.pid(), k.number)));
    ASSERT_TRUE(base::CreateDirectory(kept.back().Append(L"b")));
    ASSERT_TRUE(base::WriteFile(kept.back().Append(L"b").Append(L"updater.exe"),
                                kByte));
    ASSERT_TRUE(KeepRollbackBackups(k.scope, kept.back()));
  }
  // The capture has to start before the sweep, which is what logs the place of each kept
  // directory.
  base::test::ScopedLogCapture log;
  DeleteStaleInstallTempDirs(base.GetPath());
  for (const base::FilePath& dir : kept) {
    EXPECT_TRUE(base::PathExists(dir.Append(L"b").Append(L"updater.exe")))
        << dir;
    bool said_where = false;
    // The path is looked for together with its quotes and the words before it, so that another log
    // line that merely mentions the directory does not count.
    for (const auto& [severity, line] : log.lines) {
      said_where |=
          line.find(" kept in '" + dir.ToUTF8() + "'") != std::string::npos;
    }
    EXPECT_TRUE(said_where) << dir;
  }

  // Only the user scope is cleared first, so a delete that ignored the scope in the mark would
  // also take the second directory and fail the next check.
  DeleteKeptRollbackBackups(UpdaterScope::kUser, base.GetPath());
  EXPECT_FALSE(base::PathExists(kept[0]));
  EXPECT_TRUE(base::PathExists(kept[1].Append(L"b").Append(L"updater.exe")));
  DeleteKeptRollbackBackups(UpdaterScope::kSystem, base.GetPath());
  EXPECT_FALSE(base::PathExists(kept[1]));
  // The marks go with them: nothing is left in the base directory.
  EXPECT_TRUE(base::IsDirectoryEmpty(base.GetPath()));
}

TEST(UpdaterPathsTest, CreateSecureTempDirDeletesItsDirectoryWithTheScope) {
  base::FilePath expected_base;
  ASSERT_TRUE(::IsUserAnAdmin() ? base::PathRegistry::Get(
                                      base::SystemTempDirectory, &expected_base)
                                : base::GetTempDirectory(&expected_base));
  // Declared outside the block because the scope object, and its path with it, is gone by the time
  // the deletion is checked.
  base::FilePath path;
  {
    std::unique_ptr<base::TempDirScope> scope = CreateSecureTempDir();
    ASSERT_TRUE(scope);
    path = scope->GetPath();
    EXPECT_EQ(path.DirName(), expected_base);
    EXPECT_TRUE(path.BaseName().value().starts_with(L"Brackenfold")) << path;
    // Even an empty file makes a plain directory removal fail, so the scope has to delete the
    // contents as well.
    ASSERT_TRUE(
        base::WriteFile(path.Append(L"inside"), std::span<const uint8_t>()));
  }
  EXPECT_FALSE(base::PathExists(path));
}

TEST(UpdaterNamesTest, TaskAndServiceNames) {
  // The version is part of every name below, so two installed versions never share a task or
  // service name. The prefix is the description with its spaces taken out, as "QuorviaUpdater Task
  // User" becomes "QuorviaUpdaterTaskUser".
  const base::Version version("152.4.0.30");
  EXPECT_EQ(GetTaskDescription(UpdaterScope::kSystem, version),
            L"QuorviaUpdater Task System 152.4.0.30");
  EXPECT_EQ(GetTaskDescription(UpdaterScope::kUser, version),
            L"QuorviaUpdater Task User 152.4.0.30");
  EXPECT_EQ(GetTaskNamePrefix(UpdaterScope::kSystem, version),
            L"QuorviaUpdaterTaskSystem152.4.0.30");
  EXPECT_EQ(GetTaskNamePrefix(UpdaterScope::kUser, version),
            L"QuorviaUpdaterTaskUser152.4.0.30");
  EXPECT_EQ(GetServiceName(false, version), L"QuorviaUpdaterService152.4.0.30");
  EXPECT_EQ(GetServiceName(true, version),
            L"QuorviaUpdaterInternalService152.4.0.30");
}

TEST(IsValidAppIdTest, Table) {
  // The longest valid id; with one more letter, 257 bytes, it must be refused.
  const std::string kLetters256(256, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // A dot is refused only at the start, so "a.pp" passes. Byte 0x7F is just past the printable
  // range, and C3 A9 is a letter outside ASCII in UTF-8. The id with a zero byte is given its
  // length, because a plain literal would end at that byte and be tested as the valid "a".
  const Case kCases[] = {
      {"", false},
      {kLetters256, true},
      {kLetters256 + "a", false},
      {".app", false},
      {"a.pp", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {" ", true},
      {"~!@#$%^&*()_+{}|:\"<>?`-=[];',", true},
      {"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsValidAppId(c.id), c.valid) << c.id;
  }
}

TEST(UpdaterFilesTest, FindFilesMatching) {
  // The predicate accepts everything, so the empty result comes from the empty path and not from
  // the filter.
  EXPECT_TRUE(FindFilesMatching(base::FilePath(), [](const base::FilePath&) {
                return true;
              }).empty());
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath sub = temp.GetPath().Append(L"sub");
  ASSERT_TRUE(base::CreateDirectory(sub));
  const uint8_t kByte[] = {1};
  ASSERT_TRUE(base::WriteFile(temp.GetPath().Append(L"a.msi"), kByte));
  ASSERT_TRUE(base::WriteFile(temp.GetPath().Append(L"b.txt"), kByte));
  ASSERT_TRUE(base::WriteFile(sub.Append(L"c.msi"), kByte));
  std::vector<base::FilePath> found =
      FindFilesMatching(temp.GetPath(), [](const base::FilePath& path) {
        return path.value().ends_with(L".msi");
      });
  // The results come in the order of the file system, so they are sorted before being compared by
  // position.
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], temp.GetPath().Append(L"a.msi"));
  EXPECT_EQ(found[1], sub.Append(L"c.msi"));
}

TEST(UpdaterFilesTest, EnumeratesLeftoverTempDirectories) {
  base::FilePath secure_temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&secure_temp));
  base::TempDirScope leftover_fetcher;
  base::TempDirScope leftover_bits;
  base::TempDirScope unrelated;
  // The leading "x" shows that the product name may stand anywhere in the directory's name, not
  // only at its start.
  ASSERT_TRUE(leftover_fetcher.CreateUniqueTempDirUnderPath(
      secure_temp, L"xQuorviaUpdater_brisel_url_fetcher_"));
  ASSERT_TRUE(leftover_bits.CreateUniqueTempDirUnderPath(
      secure_temp, L"QuorviaUpdater_brisel_BITS_"));
  // This has a marker but not the full product name, and so must not be visited.
  ASSERT_TRUE(unrelated.CreateUniqueTempDirUnderPath(
      secure_temp, L"OtherUpdater_brisel_BITS_"));
  // A file with a marker is not a directory.
  const base::FilePath file =
      secure_temp.Append(L"QuorviaUpdater_brisel_BITS_file_" +
                         std::to_wstring(::GetCurrentProcessId()));
  const uint8_t kByte[] = {1};
  ASSERT_TRUE(base::WriteFile(file, kByte));

  std::vector<base::FilePath> seen;
  EnumerateLeftoverTempDirectories(
      [&](const base::FilePath& path) { seen.push_back(path); });
  // No scope owns this file, so it is deleted by hand, before the checks and after the search has
  // passed it.
  base::DeleteFile(file);

  // The secure temporary directory may hold leftovers of other runs, so the checks count single
  // paths and not the size of the list. A count of 1 also shows that no directory is visited
  // twice.
  const auto count = [&](const base::FilePath& path) {
    return std::count(seen.begin(), seen.end(), path);
  };
  EXPECT_EQ(count(leftover_fetcher.GetPath()), 1);
  EXPECT_EQ(count(leftover_bits.GetPath()), 1);
  EXPECT_EQ(count(unrelated.GetPath()), 0);
  EXPECT_EQ(count(file), 0);
  // Markers are visited in order.
  const auto fetcher_at =
      std::find(seen.begin(), seen.end(), leftover_fetcher.GetPath());
  const auto bits_at =
      std::find(seen.begin(), seen.end(), leftover_bits.GetPath());
  // The fetcher marker comes before the BITS marker in kLeftoverTempDirectoryMarkers, and each
  // marker is searched in full before the next. Other entries may lie between the two, so only
  // their order is compared.
  EXPECT_LT(fetcher_at, bits_at);
}

// Counts the files directly in the directory; subdirectories are neither entered nor counted.
int CountFiles(const base::FilePath& directory) {
  int count = 0;
  base::FileEnumerator files(directory, false, base::FileEnumerator::kFiles);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    ++count;
  }
  return count;
}

TEST(InstallerDataFileTest, HoldsTheSealedDataAndLogsOnlyItsSize) {
  base::TempDirScope directory;
  ASSERT_TRUE(directory.CreateUniqueTempDir());
  const std::string data = "{\"license\":\"SECRET-KEY-1234\"}";
  // The level is lowered so that the search for the secret also covers detailed messages. It is
  // put back right after the call, before an ASSERT can leave the test, so that later tests do not
  // run with it.
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-2);
  base::test::ScopedLogCapture capture;
  const std::optional<base::FilePath> path =
      WriteInstallerDataToTempFile(directory.GetPath(), data);
  logging::SetMinLogLevel(old_level);
  ASSERT_TRUE(path);
  EXPECT_TRUE(directory.GetPath().IsParent(*path));

  bool size_logged = false;
  for (const auto& [severity, text] : capture.lines) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    // The size is that of the data alone: the JSON text has 29 bytes, and the three bytes of the
    // byte-order mark are not counted.
    size_logged |= text.find("29 bytes of installer data") != std::string::npos;
  }
  EXPECT_TRUE(size_logged);

  // The envelope under the built-in key: magic, key id, nonce, sealed text.
  std::string envelope;
  ASSERT_TRUE(base::ReadFileContents(*path, &envelope));
  EXPECT_EQ(envelope.find("SECRET"), std::string::npos);
  const ferrow::crypt::EnvelopeKey& key = ferrow::crypt::BuiltInEnvelopeKey();
  // The fixed 64 bytes are a prefix of 4, a key id of 32, a nonce of 12 and the GCM tag of 16; the
  // other 3 are the byte-order mark. With 29 bytes of data the file has 96. The offsets below
  // follow: the nonce starts at 36 and the sealed text, with its tag, at 48.
  ASSERT_EQ(envelope.size(), 3 + data.size() + 64);
  EXPECT_EQ(envelope.substr(0, 4), key.Prefix());
  EXPECT_EQ(envelope.substr(4, 32), key.KeyIdentifier());
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  ASSERT_TRUE(aead.Init(key.KeyBytes()));
  std::string plaintext;
  // The associated data is empty here and must match what was sealed: data sealed with anything
  // else there would fail to open even under the right key.
  ASSERT_TRUE(
      aead.Open(envelope.substr(48), envelope.substr(36, 12), "", &plaintext));
  EXPECT_EQ(plaintext, "\xEF\xBB\xBF" + data);
}

// What an application installer sees: python3-cryptography opens the file
// with the key of the build setting.
TEST(InstallerDataFileTest, AnInstallerOpensItWithTheBuiltInKey) {
  base::TempDirScope directory;
  ASSERT_TRUE(directory.CreateUniqueTempDir());
  const std::string data = "appguid={B0E34494}&installerdata=\xC3\xA9t\xC3\xA9";
  const std::optional<base::FilePath> path =
      WriteInstallerDataToTempFile(directory.GetPath(), data);
  ASSERT_TRUE(path);
  const std::optional<std::string> host = test::HostPath(*path);
  ASSERT_TRUE(host);
  const std::string plaintext = "\xEF\xBB\xBF" + data;
  // The script answers in hexadecimal, so the comparison is byte for byte and no text encoding on
  // the way can alter the accented letters or the byte-order mark.
  const std::string expected = base::HexEncodeLower(std::span(
      reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
  // The key comes from the build setting and not from BuiltInEnvelopeKey, so this also checks that
  // the two agree. The second call passes 64 hex digits, a key of the right length, so it is
  // refused for its value and not its form.
  EXPECT_EQ(test::RunPython3Script("open_installer_data.py",
                                   {FERROW_ENVELOPE_KEY_HEX, *host},
                                   directory.GetPath().Append(L"answer.txt")),
            "OK " + expected);
  // A key other than the installers' does not open it.
  EXPECT_EQ(test::RunPython3Script("open_installer_data.py",
                                   {std::string(64, 'e'), *host},
                                   directory.GetPath().Append(L"other.txt")),
            "ERROR sealed by another key");
}

TEST(InstallerDataFileTest, NothingForEmptyDataOrAMissingDirectory) {
  base::TempDirScope directory;
  ASSERT_TRUE(directory.CreateUniqueTempDir());
  // Empty data is turned away before a file is made, as the count shows; otherwise an installer
  // would be handed a file holding only a byte-order mark.
  EXPECT_FALSE(WriteInstallerDataToTempFile(directory.GetPath(), ""));
  EXPECT_EQ(CountFiles(directory.GetPath()), 0);
  EXPECT_FALSE(WriteInstallerDataToTempFile(
      directory.GetPath().Append(L"missing"), "data"));
  EXPECT_EQ(CountFiles(directory.GetPath()), 0);
}

}  // namespace
}  // namespace updater
