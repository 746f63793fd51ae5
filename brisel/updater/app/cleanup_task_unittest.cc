#include "brisel/updater/app/cleanup_task.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/version.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/util/util.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/utils.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(CleanupCutoffTest, IsEightMajorVersionsBack) {
  EXPECT_EQ(CleanupCutoffVersion(base::Version("152.4.0.30")).GetString(),
            "144");
  EXPECT_EQ(CleanupCutoffVersion(base::Version("8.1")).GetString(), "0");
  EXPECT_FALSE(CleanupCutoffVersion(base::Version("7.9.9")).IsValid());
  EXPECT_FALSE(CleanupCutoffVersion(base::Version()).IsValid());
}

bool Logged(const base::test::ScopedLogCapture& capture,
            const std::string& text) {
  for (const auto& [severity, line] : capture.lines) {
    if (line == text)
      return true;
  }
  return false;
}

class CleanupTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp());
    ASSERT_TRUE(install_dir_.CreateUniqueTempDir());
  }

  // A version directory whose updater.exe does `behaviour` when asked to
  // uninstall itself; no behaviour: no program at all.
  base::FilePath AddVersion(const std::string& name,
                            const std::string& behaviour) {
    const base::FilePath dir = install_dir_.GetPath().AppendUTF8(name);
    EXPECT_TRUE(base::CreateDirectory(dir));
    if (!behaviour.empty()) {
      EXPECT_TRUE(base::CopyFilePath(
          base::FilePath(base::ConvertUTF8ToWide(TASK_TEST_PROGRAM)),
          dir.Append(GetUpdaterExeName())));
      EXPECT_TRUE(base::WriteFile(
          dir.Append(L"behaviour.txt"),
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(behaviour.data()),
              behaviour.size())));
    }
    return dir;
  }

  void RunTask(CleanupTask::Options options) {
    options.install_directory = install_dir_.GetPath();
    options.running_version = base::Version("152.4.0.30");
    bool done = false;
    base::MakeSharedRef<CleanupTask>(UpdaterScope::kUser, env_.config(),
                                     options)
        ->Run(base::BindOnce([](bool* out) { *out = true; }, &done));
    ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  }

  static CleanupTask::Options Quick() {
    CleanupTask::Options options;
    options.uninstall_wait = base::Seconds(30);
    options.pause_before_delete = base::TimeDelta();
    options.delete_retry_pause = base::Milliseconds(50);
    return options;
  }

  // Whether the start of the uninstall program of one of `dirs` failed.
  // Under Wine a start now and then fails (ERROR_INTERNAL_ERROR) and works
  // when tried again; the task then deletes the directory without the
  // program, so such a case runs once more.
  static bool AStartFailed(const base::test::ScopedLogCapture& capture,
                           const std::vector<base::FilePath>& dirs) {
    for (const base::FilePath& dir : dirs) {
      if (Logged(capture,
                 "Failed to launch uninstall process for " + dir.ToUTF8())) {
        std::printf(
            "the uninstall program of %s did not start; the case "
            "runs once more\n",
            dir.ToUTF8().c_str());
        return true;
      }
    }
    return false;
  }

  test::ServiceTestEnvironment env_;
  base::TempDirScope install_dir_;
};

TEST_F(CleanupTaskTest, RemovesVersionsAtOrBelowTheCutoff) {
  const struct {
    const char* name;
    const char* behaviour;
    bool removed;
  } kCases[] = {
      {"143.0.0.1", "exit 0", true},
      {"144.0.0.0", "exit 3", true},
      {"120", "", true},
      {"144.0.0.1", "exit 0", false},
      {"151.0.0.0", "exit 0", false},
      {"152.4.0.30", "exit 0", false},
      {"Download", "exit 0", false},
  };
  std::map<std::string, base::FilePath> dirs;
  test::ScopedVerboseLogging verbose;
  std::optional<base::test::ScopedLogCapture> tried;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::vector<base::FilePath> with_program;
    for (const auto& c : kCases) {
      dirs[c.name] = AddVersion(c.name, c.behaviour);
      if (*c.behaviour) {
        with_program.push_back(dirs[c.name]);
      }
    }
    tried.emplace();
    ASSERT_NO_FATAL_FAILURE(RunTask(Quick()));
    if (!base::test::IsRunningUnderWine() ||
        !AStartFailed(*tried, with_program)) {
      break;
    }
  }
  const base::test::ScopedLogCapture& capture = *tried;
  for (const auto& c : kCases)
    EXPECT_EQ(base::PathExists(dirs[c.name]), !c.removed) << c.name;
  EXPECT_TRUE(Logged(capture, "Failed to uninstall " +
                                  dirs["144.0.0.0"].ToUTF8() +
                                  " with exit code 3"));
  EXPECT_FALSE(Logged(capture, "Failed to uninstall " +
                                   dirs["143.0.0.1"].ToUTF8() +
                                   " with exit code 0"));
  EXPECT_TRUE(Logged(capture, "Failed to launch uninstall process for " +
                                  dirs["120"].ToUTF8()));
}

TEST_F(CleanupTaskTest, UninstallThatNeverEndsStillHasItsDeleteTried) {
  const std::string event_name =
      "CleanupTaskTest" +
      base::ConvertWideToUTF8(install_dir_.GetPath().BaseName().value());
  HANDLE release =
      ::CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + event_name).c_str());
  ASSERT_TRUE(release);
  CleanupTask::Options options = Quick();
  // Long enough for the program to have started under load, so that its
  // file is held when the delete is tried; it never ends by itself.
  options.uninstall_wait = base::Seconds(5);
  test::ScopedVerboseLogging verbose;
  base::FilePath dir;
  std::optional<base::test::ScopedLogCapture> tried;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    dir = AddVersion("140.1", "wait " + event_name);
    tried.emplace();
    ASSERT_NO_FATAL_FAILURE(RunTask(options));
    if (!base::test::IsRunningUnderWine() || !AStartFailed(*tried, {dir})) {
      break;
    }
  }
  const base::test::ScopedLogCapture& capture = *tried;
  EXPECT_TRUE(Logged(capture, "operator() cleaning up " + dir.ToUTF8()));
  // A time-out is not an exit code.
  for (const auto& [severity, line] : capture.lines)
    EXPECT_EQ(line.find("Failed to uninstall"), std::string::npos) << line;
  // The running program's file is kept, so the delete fails.
  EXPECT_TRUE(Logged(capture, "Failed to delete " + dir.ToUTF8()));
  ::SetEvent(release);
  ::CloseHandle(release);
  // The program goes once released; then nothing holds the directory.
  EXPECT_TRUE(update_client::RetryFileOperation(
      base::BindRepeating([](const base::FilePath& path) {
        return base::DeletePathRecursively(path);
      }),
      dir, 50, base::Milliseconds(100)));
}

TEST_F(CleanupTaskTest, DropsTheEmptyIdAndTrimsTheCache) {
  RegistrationRequest request;
  request.version = "1.0";
  request.app_id = "";
  env_.persisted_data().RegisterApp(request);
  ASSERT_TRUE(env_.persisted_data().HasApp(""));
  const std::string kept = env_.NewAppId();
  request.app_id = kept;
  env_.persisted_data().RegisterApp(request);

  base::SharedRef<update_client::CrxCache> cache = env_.config()->GetCrxCache();
  const std::string gone = env_.NewAppId();
  for (const std::string& id : {kept, gone}) {
    // The cache takes the file and removes the directory it leaves empty.
    const base::FilePath dir = install_dir_.GetPath().AppendUTF8(id);
    ASSERT_TRUE(base::CreateDirectory(dir));
    const base::FilePath file = dir.Append(L"package.crx3");
    ASSERT_TRUE(base::WriteFile(
        file, std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(id.data()), id.size())));
    bool put = false;
    cache->Put(file, id,
               id == kept ? std::string(64, 'a') : std::string(64, 'b'),
               base::BindOnce(
                   [](bool* out, const update_client::CrxCacheResult&) {
                     *out = true;
                   },
                   &put));
    ASSERT_TRUE(env_.RunUntil([&] { return put; }));
  }

  RunTask(Quick());
  EXPECT_FALSE(env_.persisted_data().HasApp(""));
  EXPECT_TRUE(env_.persisted_data().HasApp(kept));
  std::optional<std::multimap<std::string, std::string>> hashes;
  cache->ListHashesByAppId(base::BindOnce(
      [](std::optional<std::multimap<std::string, std::string>>* out,
         const std::multimap<std::string, std::string>& h) { *out = h; },
      &hashes));
  ASSERT_TRUE(env_.RunUntil([&] { return hashes.has_value(); }));
  EXPECT_EQ(hashes->count(kept), 1u);
  EXPECT_EQ(hashes->count(gone), 0u);
}

// A process of the test program that has ended (its record goes to `dir`);
// the handle keeps its id from being reused. Invalid when it did not end
// within a minute.
base::Process EndedProcess(const base::FilePath& dir) {
  base::CommandLine command(
      base::FilePath(base::ConvertUTF8ToWide(TASK_TEST_PROGRAM)));
  command.AppendArg("--record=" + dir.Append(L"record.txt").ToUTF8());
  base::Process process =
      base::test::LaunchChild(L"cleanup_task_unittest", command.ToString(), {});
  int exit_code = -1;
  if (process.IsValid() &&
      !process.WaitForExitWithTimeout(base::Seconds(60), &exit_code)) {
    ADD_FAILURE() << "The recording test program had not ended after 60 s";
    process.Terminate(1, /*wait=*/false);
    return base::Process();
  }
  return process;
}

// Killed installs leave their extraction directories ("Brackenfold<pid>_<n>")
// where installs make them; the task deletes those of runs that ended and
// keeps those of a run still alive.
TEST_F(CleanupTaskTest, DeletesInstallDirectoriesOfEndedRuns) {
  base::TempDirScope install_temp;
  ASSERT_TRUE(install_temp.CreateUniqueTempDir());
  // Held, so that its id is not reused while the task runs.
  const base::Process ended = EndedProcess(install_temp.GetPath());
  ASSERT_TRUE(ended.IsValid());
  const auto dir_of = [&](base::ProcessId pid) {
    return install_temp.GetPath().Append(L"Brackenfold" +
                                         base::NumberToWString(pid) + L"_17");
  };
  const base::FilePath left = dir_of(ended.Pid());
  const base::FilePath live = dir_of(::GetCurrentProcessId());
  for (const base::FilePath& dir : {left, live}) {
    ASSERT_TRUE(base::CreateDirectory(dir.Append(L"bin")));
  }
  CleanupTask::Options options = Quick();
  options.install_temp_directory = install_temp.GetPath();
  RunTask(options);
  EXPECT_FALSE(base::PathExists(left));
  EXPECT_TRUE(base::DirectoryExists(live.Append(L"bin")));
}

// A process started suspended from `program`, as an installer stays when
// the server that started it was killed inside its start.
base::Process StartSuspended(const base::FilePath& program) {
  PROCESS_INFORMATION info = {};
  const testing::AssertionResult started = base::test::CreateProcessWithRetry(
      L"cleanup_task_unittest", L"\"" + program.value() + L"\"",
      CREATE_SUSPENDED, info);
  if (!started) {
    ADD_FAILURE() << started.message();
    return base::Process();
  }
  ::CloseHandle(info.hThread);
  return base::Process(info.hProcess);
}

// Installers in unpack directories of the temporary directory. One that
// never started, because the server that started it was killed inside its
// start, and whose run has ended is ended, wherever in its unpack directory
// its program lies; the log says so and its directory goes. One that runs
// may be changing its application and is left alone even when its server
// has died, with its directory; so is the installer of a live run.
TEST_F(CleanupTaskTest, EndsOnlyNeverStartedInstallersOfEndedRuns) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::Process ended = EndedProcess(temp.GetPath());
  ASSERT_TRUE(ended.IsValid());
  const std::string event_name =
      "CleanupTaskTest" +
      base::ConvertWideToUTF8(temp.GetPath().BaseName().value());
  HANDLE release =
      ::CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + event_name).c_str());
  ASSERT_TRUE(release);
  const struct {
    const char* what;
    bool run_ended;
    bool suspended;
    const wchar_t* subdirectory;
    bool ends;
  } kCases[] = {
      {"never started, ended run", true, true, L"", true},
      {"never started, deeper, ended run", true, true, L"sub\\deeper", true},
      {"running, ended run", true, false, L"", false},
      {"never started, live run", false, true, L"", false},
  };
  // Ended whatever the test finds: a suspended process never ends itself.
  struct Installers : std::vector<base::Process> {
    ~Installers() {
      for (const base::Process& installer : *this) {
        if (installer.IsValid()) {
          installer.Terminate(1, /*wait=*/true);
        }
      }
    }
  } installers;
  std::vector<base::FilePath> unpack_dirs;
  std::vector<base::FilePath> programs;
  for (const auto& c : kCases) {
    const base::FilePath unpack_dir = temp.GetPath().Append(
        L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping" +
        base::NumberToWString(c.run_ended ? ended.Pid()
                                          : ::GetCurrentProcessId()) +
        L"_" + base::NumberToWString(40 + unpack_dirs.size()));
    const base::FilePath dir =
        *c.subdirectory ? unpack_dir.Append(c.subdirectory) : unpack_dir;
    ASSERT_TRUE(base::CreateDirectory(dir));
    const base::FilePath program = dir.Append(L"installer.exe");
    ASSERT_TRUE(base::CopyFilePath(
        base::FilePath(base::ConvertUTF8ToWide(TASK_TEST_PROGRAM)), program));
    if (c.suspended) {
      installers.push_back(StartSuspended(program));
    } else {
      // It waits for the event, as an installer at work takes its time.
      const std::string behaviour = "wait " + event_name;
      ASSERT_TRUE(base::WriteFile(
          dir.Append(L"behaviour.txt"),
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(behaviour.data()),
              behaviour.size())));
      installers.push_back(base::test::LaunchChild(
          L"cleanup_task_unittest", base::CommandLine(program).ToString(),
          base::ProcessLaunchOptions()));
    }
    ASSERT_TRUE(installers.back().IsValid()) << c.what;
    unpack_dirs.push_back(unpack_dir);
    programs.push_back(program);
  }

  base::test::ScopedLogCapture capture;
  EndLeftoverInstallers(temp.GetPath());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    int exit_code = -1;
    EXPECT_EQ(
        installers[i].WaitForExitWithTimeout(base::TimeDelta(), &exit_code),
        kCases[i].ends)
        << kCases[i].what;
    bool logged = false;
    for (const auto& [severity, line] : capture.lines) {
      logged |= line.starts_with(
          "Ending an application installer left over from an ended run: " +
          programs[i].ToUTF8());
    }
    EXPECT_EQ(logged, kCases[i].ends) << kCases[i].what;
  }

  // The task's own run finds the same and deletes what the ended installers
  // held; the running installer keeps its files and goes on.
  CleanupTask::Options options = Quick();
  options.temp_directory = temp.GetPath();
  RunTask(options);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(base::PathExists(programs[i]), !kCases[i].ends) << kCases[i].what;
  }
  int exit_code = -1;
  EXPECT_FALSE(
      installers[2].WaitForExitWithTimeout(base::TimeDelta(), &exit_code));
  ::SetEvent(release);
  EXPECT_TRUE(
      installers[2].WaitForExitWithTimeout(base::Seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 0);
  ::CloseHandle(release);
}

// Without a directory named, the task sweeps the secure temporary
// directory, where downloads and unpacking make theirs, and never the
// process temporary directory, which every user can write when the
// service runs as the system.
TEST_F(CleanupTaskTest, SweepsTheSecureTemporaryDirectory) {
  base::TempDirScope process_temp;
  ASSERT_TRUE(process_temp.CreateUniqueTempDir());
  // The process temporary directory of this test is a fresh one, so that
  // nothing of other tests is swept.
  struct ScopedTemp {
    explicit ScopedTemp(const base::FilePath& path) {
      wchar_t old[MAX_PATH] = {};
      const DWORD length = ::GetEnvironmentVariableW(L"TMP", old, MAX_PATH);
      had = length > 0 && length < MAX_PATH;
      if (had) {
        previous = old;
      }
      ::SetEnvironmentVariableW(L"TMP", path.value().c_str());
    }
    ~ScopedTemp() {
      ::SetEnvironmentVariableW(L"TMP", had ? previous.c_str() : nullptr);
    }
    bool had = false;
    std::wstring previous;
  } scoped_temp(process_temp.GetPath());
  base::FilePath secure_temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&secure_temp));
  base::FilePath temp;
  ASSERT_TRUE(base::GetTempDirectory(&temp));
  ASSERT_EQ(temp, process_temp.GetPath());

  const std::wstring name = L"QuorviaUpdater_brisel_url_fetcher_" +
                            process_temp.GetPath().BaseName().value();
  const base::FilePath in_secure = secure_temp.Append(name);
  const base::FilePath in_process_temp = process_temp.GetPath().Append(name);
  for (const base::FilePath& dir : {in_secure, in_process_temp}) {
    ASSERT_TRUE(base::CreateDirectory(dir.Append(L"download")));
  }
  base::TempDirScope install_temp;
  ASSERT_TRUE(install_temp.CreateUniqueTempDir());
  CleanupTask::Options options = Quick();
  options.install_temp_directory = install_temp.GetPath();
  RunTask(options);
  EXPECT_FALSE(base::PathExists(in_secure));
  SKIP_UNDER_WINE(
      "every token is the elevated half of a split pair, so the secure "
      "temporary directory is the process temporary directory");
  if (!base::IsAdministratorWithoutLinkedToken()) {
    GTEST_SKIP() << "only an administrator without a linked token, as the "
                    "service is, has a secure temporary directory of its own";
  }
  EXPECT_NE(secure_temp, process_temp.GetPath());
  EXPECT_TRUE(base::DirectoryExists(in_process_temp.Append(L"download")));
}

TEST(DeleteStaleTempDirsTest, DeletesOnlyTheUpdatersLeftovers) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const struct {
    const wchar_t* name;
    bool deleted;
  } kCases[] = {
      {L"xQuorviaUpdater_brisel_url_fetcher_1", true},
      {L"QuorviaUpdater_brisel_Unpacker_BeginUnzipping", true},
      {L"QuorviaUpdater_brisel_BITS_abc", true},
      {L"QuorviaUpdater_other", false},
      {L"_brisel_url_fetcher_1", false},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(base::CreateDirectory(temp.GetPath().Append(c.name)));
    ASSERT_TRUE(base::WriteFile(temp.GetPath().Append(c.name).Append(L"f"),
                                std::span<const uint8_t>()));
  }
  // A file of such a name is no directory of theirs.
  const base::FilePath file =
      temp.GetPath().Append(L"QuorviaUpdater_brisel_BITS_file");
  ASSERT_TRUE(base::WriteFile(file, std::span<const uint8_t>()));
  DeleteStaleTempDirs(temp.GetPath(), base::Milliseconds(10));
  for (const auto& c : kCases) {
    EXPECT_EQ(base::PathExists(temp.GetPath().Append(c.name)), !c.deleted)
        << base::ConvertWideToUTF8(c.name);
  }
  EXPECT_TRUE(base::PathExists(file));
}

}  // namespace
}  // namespace updater
