/*
 * Runs InstallController from start to exit code against a scripted update service, and checks
 * which observer calls the service's states turn into. Install drives one run: it starts the
 * user-interface thread, hands over the service, begins the installation and spins the main
 * sequence until the exit code arrives. The observer works on the user-interface thread, so what
 * it sees comes back through Record, which is locked. The last tests use no controller: they call
 * MakeCompletionInfo and ExitCodeForCompletion directly.
 */
#include "brisel/updater/app/install_controller.h"

#include <windows.h>

#include <shlobj.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/test/run_loop_util.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/app/test/scripted_update_service.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/offline_manifest.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// States for another app do not reach the observer, so the helpers below fill in this id; a test
// that wants a foreign state overwrites app_id.
constexpr char kAppId[] = ZEMBLA_SAMPLE_APP_ID;

UpdateState State(UpdateState::State kind) {
  UpdateState state;
  state.app_id = kAppId;
  state.state = kind;
  return state;
}

// The observer gets the share in percent: 50 of 100 arrives as position 50, while a total of -1
// arrives as 0.
UpdateState Downloading(int64_t downloaded, int64_t total) {
  UpdateState state = State(UpdateState::State::kDownloading);
  state.downloaded_bytes = downloaded;
  state.total_bytes = total;
  return state;
}

// Progress is passed on as the position, 42 as 42, but -1 reaches the observer as 0.
UpdateState Installing(int8_t progress) {
  UpdateState state = State(UpdateState::State::kInstalling);
  state.install_progress = progress;
  return state;
}

// Any error code goes with any kind: the tests pair 3010 with both kUpdated and kUpdateError to
// show that the exit code depends on the kind as well as the number.
UpdateState Final(UpdateState::State kind,
                  int32_t error_code,
                  std::string command_line = "") {
  UpdateState state = State(kind);
  state.error_code = error_code;
  state.installer_cmd_line = std::move(command_line);
  return state;
}

// Keeps a missing estimate apart from an estimate of zero: "none" against "0".
std::string Remaining(std::optional<base::TimeDelta> time_remaining) {
  return time_remaining ? std::to_string(time_remaining->InSeconds()) : "none";
}

// What the observer on the user-interface thread saw, one line a call.
class Record {
 public:
  // Called on the user-interface thread while the test body reads on the main sequence, hence the
  // lock.
  void Add(std::string line) {
    base::AutoLock lock(lock_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can compare it while the observer may still
  // be adding lines.
  std::vector<std::string> lines() {
    base::AutoLock lock(lock_);
    return lines_;
  }
  // A later completion replaces the earlier one. The table tests share one Record among their
  // cases and so read the completion after each run.
  void SetCompletion(const InstallCompletionInfo& info) {
    base::AutoLock lock(lock_);
    completion_ = info;
  }
  std::optional<InstallCompletionInfo> completion() {
    base::AutoLock lock(lock_);
    return completion_;
  }

 private:
  base::Lock lock_;
  std::vector<std::string> lines_;
  std::optional<InstallCompletionInfo> completion_;
};

// Records every call; ends the loop on completion as the silent observer
// does, or, as a window the user closes early, at the call named `close_on`.
class RecordingObserver : public ProgressUiObserver {
 public:
  // `record` is not owned and has to outlive the observer, which the controller destroys on the
  // user-interface thread. With an empty `close_on` the loop ends only on completion.
  RecordingObserver(Record* record,
                    base::SharedRef<ProgressUiEvents> events,
                    std::string close_on)
      : record_(record), events_(std::move(events)), close_on_(close_on) {}

  void OnCheckingForUpdate() override { Add("OnCheckingForUpdate"); }
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const std::wstring& version) override {
    Add("OnUpdateAvailable " + app_id + " " +
        base::ConvertWideToUTF8(app_name) + " " +
        base::ConvertWideToUTF8(version));
  }
  void OnWaitingToDownload() override { Add("OnWaitingToDownload"); }
  void OnDownloading(const std::string&,
                     const std::wstring&,
                     std::optional<base::TimeDelta> time_remaining,
                     int position) override {
    // Position first, then the estimate in seconds: "OnDownloading 50 none" is half the download
    // with no estimate yet.
    Add("OnDownloading " + std::to_string(position) + " " +
        Remaining(time_remaining));
  }
  void OnWaitingRetryDownload() override { Add("OnWaitingRetryDownload"); }
  void OnWaitingToInstall(const std::string&, const std::wstring&) override {
    Add("OnWaitingToInstall");
  }
  void OnInstalling(const std::string&,
                    const std::wstring&,
                    std::optional<base::TimeDelta> time_remaining,
                    int position) override {
    Add("OnInstalling " + std::to_string(position) + " " +
        Remaining(time_remaining));
  }
  void OnPause() override { Add("OnPause"); }
  void OnComplete(const InstallCompletionInfo& info) override {
    // The completion and its line are stored before ExitUi. Once the loop ends the exit code goes
    // to the test, which then reads both.
    record_->SetCompletion(info);
    Add("OnComplete " + std::to_string(info.code));
    events_->ExitUi();
  }

 private:
  void Add(const std::string& line) {
    record_->Add(line);
    // The line is already recorded here, so the call that closes the window is itself in the
    // record. The match is by prefix: "OnDownloading" would also match "OnDownloading 50 none".
    // The check for empty is needed because every string starts with the empty one.
    if (!close_on_.empty() && line.starts_with(close_on_)) {
      events_->ExitUi();
    }
  }

  Record* const record_;
  const base::SharedRef<ProgressUiEvents> events_;
  const std::string close_on_;
};

class InstallControllerTest : public testing::Test {
 protected:
  InstallControllerTest() {
    // The controller reads its switches from the process's command line.
    base::CommandLine::Init(0, nullptr);
    service_->version = base::Version("1.0");
  }

  // The factory runs later, on the user-interface thread, so it gets what it needs as bound
  // arguments: a pointer to the fixture's record and its own copy of `close_on`.
  base::SharedRef<InstallController> MakeController(std::string close_on = "") {
    return base::MakeSharedRef<InstallController>(
        /*is_silent=*/false,
        base::BindRepeating(
            [](Record* record, std::string close_on,
               base::SharedRef<ProgressUiEvents> events,
               ui::UiMessagePump*) -> std::unique_ptr<ProgressUiObserver> {
              return std::make_unique<RecordingObserver>(
                  record, std::move(events), close_on);
            },
            &record_, std::move(close_on)));
  }

  // Installs kAppId through `controller` and answers the exit code.
  // `initialize`: false when the test has initialized it.
  int Install(base::SharedRef<InstallController> controller,
              bool offline = false,
              bool initialize = true) {
    // Initialize starts the user-interface thread, so a test that needed the thread earlier has
    // called it already and it must not run twice.
    if (initialize) {
      controller->Initialize();
    }
    controller->SetUpdateService(service_);
    // No test expects -1, so a code that was never written cannot pass for a success.
    int exit_code = -1;
    base::RunLoop loop;
    // The callback writes to locals of this frame. That holds because Run returns only after the
    // quit closure has run, and the code is written before it.
    auto done = base::BindOnce(
        [](int* out, base::RepeatingClosure quit, int code) {
          *out = code;
          quit.Run();
        },
        &exit_code, loop.MakeQuitCallback());
    if (offline) {
      controller->InstallAppOffline(kAppId, "App", std::move(done));
    } else {
      controller->InstallApp(kAppId, "App", std::move(done));
    }
    loop.Run();
    return exit_code;
  }

  // Declared first, so the pool and the main sequence exist before the service and the record and
  // are destroyed after them.
  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor main_;
  base::SharedRef<test::ScriptedUpdateService> service_ =
      base::MakeSharedRef<test::ScriptedUpdateService>();
  Record record_;
};

// Eleven states go in and eleven calls come out, but not one for one: the state of the other app
// is dropped, and the finished download gives two calls, OnDownloading at 100 and
// OnWaitingToInstall.
TEST_F(InstallControllerTest, StatesBecomeObserverCallsInOrder) {
  UpdateState available = State(UpdateState::State::kUpdateAvailable);
  available.next_version = "2.0";
  // Were this state let through, 1 of 2 bytes would add a line at position 50, and the exact
  // comparison below would fail.
  UpdateState other_app = Downloading(1, 2);
  other_app.app_id = "{other}";
  service_->default_progress.states = {
      State(UpdateState::State::kCheckingForUpdates),
      available,
      // The total is not known: 0 percent, no sample.
      Downloading(10, -1),
      Downloading(50, 100),
      other_app,
      // Complete: nothing left to wait for, and the install is next.
      Downloading(100, 100),
      Installing(42),
      Installing(-1),
      State(UpdateState::State::kDecompressing),
      State(UpdateState::State::kPatching),
      Final(UpdateState::State::kUpdated, 0),
  };
  EXPECT_EQ(Install(MakeController()), 0);
  // Only the finished download has an estimate, 0 seconds. At 50 of 100 there is a single sample,
  // because the unknown total before it gave none, and one sample shows no speed. Decompressing
  // and patching appear as part of the install, at position 0.
  EXPECT_EQ(record_.lines(),
            (std::vector<std::string>{
                "OnCheckingForUpdate",
                std::string("OnUpdateAvailable ") + kAppId + " App 2.0",
                "OnDownloading 0 none",
                "OnDownloading 50 none",
                "OnDownloading 100 0",
                "OnWaitingToInstall",
                "OnInstalling 42 none",
                "OnInstalling 0 none",
                "OnInstalling 0 none",
                "OnInstalling 0 none",
                "OnComplete 1",
            }));
  ASSERT_TRUE(record_.completion());
  EXPECT_EQ(record_.completion()->completion_text, L"Installation complete");
  EXPECT_EQ(service_->calls, std::vector<std::string>{"Install"});
  ASSERT_EQ(service_->registrations.size(), 1u);
  EXPECT_EQ(service_->registrations[0].app_id, kAppId);
  EXPECT_EQ(service_->registrations[0].version, "0.0.0.0");
}

// `overall` and `app` are checked separately because they can differ: the first follows the final
// state, the second also the error code and the launch command. The exit code goes by `overall`
// first. So 3010 with kUpdated exits with 0 although the app's entry asks for a restart, while
// 3010 with kUpdateError exits with 3010.
TEST_F(InstallControllerTest, FinalStatesAndResultsGiveTheExitCode) {
  struct {
    const char* what;
    std::vector<UpdateState> states;
    UpdateService::Result result;
    int exit_code;
    CompletionCode overall;
    CompletionCode app;
  } const cases[] = {
      {"installed",
       {Final(UpdateState::State::kUpdated, 0)},
       UpdateService::Result::kSuccess,
       0,
       kCompletionSuccess,
       kCompletionSuccess},
      {"restart asked, failed",
       {Final(UpdateState::State::kUpdateError, 3010)},
       UpdateService::Result::kInstallFailed,
       3010,
       kCompletionError,
       kCompletionNoticeRestartComputer},
      {"restart asked, installed",
       {Final(UpdateState::State::kUpdated, 3010)},
       UpdateService::Result::kSuccess,
       0,
       kCompletionSuccess,
       kCompletionNoticeRestartComputer},
      {"installer failed",
       {Final(UpdateState::State::kUpdateError, 1603)},
       UpdateService::Result::kInstallFailed,
       1603,
       kCompletionError,
       kCompletionError},
      {"launch command",
       {Final(UpdateState::State::kUpdated, 0, "app.exe --first-run")},
       UpdateService::Result::kSuccess,
       0,
       kCompletionSuccess,
       kCompletionLaunchCommandAndClose},
      // A later final state replaces an earlier one.
      {"error then installed",
       {Final(UpdateState::State::kUpdateError, 7),
        Final(UpdateState::State::kUpdated, 0)},
       UpdateService::Result::kSuccess,
       0,
       kCompletionSuccess,
       kCompletionSuccess},
      // Without a final state the result is the error code.
      {"check failed",
       {},
       UpdateService::Result::kUpdateCheckFailed,
       5,
       kCompletionError,
       kCompletionError},
      {"service failed",
       {},
       UpdateService::Result::kIPCConnectionFailed,
       9,
       kCompletionError,
       kCompletionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets states and result together, so nothing stays over from the case before. The controller
    // is new each time too, as its user-interface loop ends with the run.
    service_->default_progress = {c.states, c.result};
    EXPECT_EQ(Install(MakeController()), c.exit_code);
    const std::optional<InstallCompletionInfo> info = record_.completion();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, c.overall);
    // There is one entry even for the cases without a final state. There the number of the result
    // becomes the error code: 5 for the failed check, 9 for the lost connection.
    ASSERT_EQ(info->apps.size(), 1u);
    EXPECT_EQ(info->apps[0].code, c.app);
    EXPECT_EQ(info->apps[0].app_id, kAppId);
  }
}

// "No update" for an app that is installed: it is up to date. For one that
// is not, the install installed nothing.
TEST_F(InstallControllerTest, NoUpdateSucceedsOnlyForAnInstalledApp) {
  // The overall code is an error in both cases, so the exit code is taken from the app's entry.
  // Its error code is 0 for the installed app, which makes the run succeed, and 75085 for the
  // other. The entry of the installed app has an empty app_id.
  const struct {
    bool installed;
    int exit_code;
    std::string app_id;
  } cases[] = {
      {true, 0, ""},
      {false, kErrorNothingInstalled, kAppId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    // Made anew for each case: the second one needs the "pv" value written by the first to be
    // gone.
    test::ScopedUpdaterRegistry registry;
    if (c.installed) {
      // This value is what makes the app count as installed; the two cases differ in nothing else
      // that they set up.
      test::WriteString(HKEY_CURRENT_USER,
                        GetAppClientsKey(std::string_view(kAppId)), L"pv",
                        L"1.0");
    }
    service_->default_progress.states = {
        Final(UpdateState::State::kNoUpdate, 0)};
    EXPECT_EQ(Install(MakeController()), c.exit_code);
    const std::optional<InstallCompletionInfo> info = record_.completion();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->code, kCompletionError);
    EXPECT_EQ(info->completion_text,
              std::wstring(L"No update is available\nApp ID: ") +
                  base::ConvertUTF8ToWide(kAppId) +
                  L", Platform: Windows (x86_64)");
    ASSERT_EQ(info->apps.size(), 1u);
    EXPECT_EQ(info->apps[0].app_id, c.app_id);
    EXPECT_EQ(info->apps[0].error_code, c.installed ? 0 : c.exit_code);
  }
}

// With no factory the controller uses its own silent observer, and nothing reaches record_. The
// exit code is the only evidence; if the observer did not end the loop, Install would not return.
TEST_F(InstallControllerTest, SilentObserverEndsTheLoopOnCompletion) {
  service_->default_progress = {{Final(UpdateState::State::kUpdateError, 1618)},
                                UpdateService::Result::kInstallFailed};
  EXPECT_EQ(Install(base::MakeSharedRef<InstallController>(true)), 1618);
}

// The window closed before anything was recorded: 75082. What the service
// reports afterwards, and the install mode's Exit after the callback, reach
// no observer: the user-interface loop is gone.
TEST_F(InstallControllerTest, ClosedEarlyGives75082AndLaterCallsGoNowhere) {
  // The observer ends the loop at the first state. The second state is there to show that it no
  // longer reaches the observer.
  service_->default_progress.states = {
      State(UpdateState::State::kCheckingForUpdates),
      Downloading(1, 10),
  };
  // The result comes only when the test releases it, after the close.
  service_->answer_on_cancel = true;
  base::SharedRef<InstallController> controller =
      MakeController("OnCheckingForUpdate");
  EXPECT_EQ(Install(controller), kErrorUiClosedEarly);
  // Called on the service itself and not through the controller, to release the result held back
  // until now.
  service_->CancelInstalls(kAppId);
  // Runs the main sequence long enough for the released result to arrive. Without this the last
  // check could pass only because nothing had come yet.
  base::test::RunFor(base::Milliseconds(100));
  controller->Exit(kErrorUiClosedEarly);
  base::test::RunFor(base::Milliseconds(100));
  EXPECT_EQ(record_.lines(), std::vector<std::string>{"OnCheckingForUpdate"});
}

// The service holds its result until it is cancelled, so Install returns only if DoCancel gets
// from the user-interface thread to the main sequence and on to the service. A lost cancel would
// show as a hang and not as a failed check.
TEST_F(InstallControllerTest, CancelReachesTheService) {
  // A window's cancel button: DoCancel on the user-interface thread.
  class CancellingObserver : public RecordingObserver {
   public:
    using RecordingObserver::RecordingObserver;
    // DoCancel does not end the loop. The observer goes on recording, and the run ends once the
    // service has answered.
    void OnCheckingForUpdate() override {
      events_for_cancel->DoCancel();
      RecordingObserver::OnCheckingForUpdate();
    }
    // A reference of its own, because the base class keeps its events_ private.
    base::SharedRef<ProgressUiEvents> events_for_cancel;
  };
  auto controller = base::MakeSharedRef<InstallController>(
      false, base::BindRepeating(
                 [](Record* record, base::SharedRef<ProgressUiEvents> events,
                    ui::UiMessagePump*) -> std::unique_ptr<ProgressUiObserver> {
                   // `events` is copied here, not moved, as the next statement needs it again.
                   // events_for_cancel is set before the observer is handed over, so the first
                   // call already finds it.
                   auto observer =
                       std::make_unique<CancellingObserver>(record, events, "");
                   observer->events_for_cancel = events;
                   return observer;
                 },
                 &record_));
  service_->default_progress.states = {
      State(UpdateState::State::kCheckingForUpdates)};
  service_->answer_on_cancel = true;
  const int exit_code = Install(controller);
  // Canceled without a final state: the result is the error code.
  EXPECT_EQ(exit_code, 2);
  // DoCancel names no app; the controller supplies the id of the one it is installing.
  EXPECT_EQ(service_->cancelled, std::vector<std::string>{kAppId});
  // Once the install has ended the service is dropped: a cancel now does
  // nothing.
  controller->Exit(0);
}

TEST_F(InstallControllerTest, MessagesFromElsewhereRunNothing) {
  base::SharedRef<InstallController> controller = MakeController();
  // Has to come before the posts: it waits until the thread's window exists, so there is a thread
  // id to pass on and a message queue to post to.
  controller->Initialize();
  // Another process posts the queue's message, once with a pointer-like
  // lParam and once bare, before anything is queued.
  for (const char* lparam : {"305419896", "0"}) {
    base::CommandLine post(
        test::TestProgramDirectory().Append(L"post_thread_message.exe"));
    post.AppendArg(std::to_string(controller->ui_thread_id()));
    post.AppendArg(std::to_string(kMsgRunUiQueue));
    post.AppendArg("0");
    post.AppendArg(lparam);
    base::Process process = base::test::LaunchChild(
        L"install_controller_unittest", post.ToString(), {});
    ASSERT_TRUE(process.IsValid());
    int exit_code = -1;
    // Waiting for each child puts both messages into the thread's queue ahead of those for the
    // install. So both arrive while nothing is due, and the count below is exactly 2.
    ASSERT_TRUE(process.WaitForExit(&exit_code));
    ASSERT_EQ(exit_code, 0);
  }
  service_->default_progress.states = {
      State(UpdateState::State::kCheckingForUpdates),
      Final(UpdateState::State::kUpdated, 0)};
  const int exit_code =
      Install(controller, /*offline=*/false, /*initialize=*/false);
  EXPECT_EQ(exit_code, 0);
  // Read after the user-interface loop has ended, so the count is final. The controller's own
  // messages must not be in it.
  EXPECT_EQ(controller->stray_messages(), 2);
  EXPECT_EQ(record_.lines(),
            (std::vector<std::string>{"OnCheckingForUpdate", "OnComplete 1"}));
}

// An offline bundle for another platform: the refusal text, no service
// call, and a failing exit code.
TEST_F(InstallControllerTest, OfflineBundleForAnotherPlatformFailsWith10) {
  // A new GUID names the bundle's directory, so one run does not meet the files of another. The
  // switch carries this GUID alone, not a path.
  const std::string guid = test::NewBracedGuid();
  const base::FilePath offline_dir = test::TestProgramDirectory()
                                         .Append(kOfflineDirectoryName)
                                         .AppendUTF8(guid);
  ASSERT_TRUE(base::CreateDirectory(offline_dir.AppendUTF8(kAppId)));
  // The platform "mac" is what rules the bundle out. setup.exe is named but not written to disk,
  // as the refusal has to come before it would be run.
  const std::string manifest =
      std::string(
          "<response protocol=\"3.0\">"
          "<systemrequirements platform=\"mac\" arch=\"x64\" "
          "min_os_version=\"10.0\"/><app appid=\"") +
      kAppId +
      "\"><updatecheck><manifest version=\"1.2.3.4\"><actions>"
      "<action event=\"install\" run=\"setup.exe\" arguments=\"--x\"/>"
      "</actions></manifest></updatecheck></app></response>";
  ASSERT_TRUE(base::WriteFile(
      offline_dir.Append(kOfflineManifestFileName),
      std::span(reinterpret_cast<const uint8_t*>(manifest.data()),
                manifest.size())));
  // The command line belongs to the whole process, so the switch is removed again below; otherwise
  // later tests would see it.
  base::CommandLine* command_line = base::CommandLine::Current();
  command_line->AppendSwitchUTF8("offlinedir", guid);

  EXPECT_EQ(Install(MakeController(), /*offline=*/true), 10);

  command_line->RemoveSwitch("offlinedir");
  // The bundle is deleted with its contents, its parent only when empty: RemoveDirectoryW fails on
  // a directory that still holds something, such as the bundle of another run.
  EXPECT_TRUE(base::DeletePathRecursively(offline_dir));
  ::RemoveDirectoryW(offline_dir.DirName().value().c_str());
  EXPECT_TRUE(service_->calls.empty());
  const std::optional<InstallCompletionInfo> info = record_.completion();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->completion_text,
            L"Installation failed because your version of Windows is not "
            L"supported.");
  ASSERT_EQ(info->apps.size(), 1u);
  EXPECT_EQ(info->apps[0].error_code, 10);
}

// The language is fixed so that the English texts compare equal whatever the user's own is. The
// text for 75042 depends on whether the test itself runs as administrator, so the table asks.
TEST(InstallCompletionTest, ExitBeforeInstallingShowsTheStartupError) {
  struct {
    int exit_code;
    std::wstring text;
  } const cases[] = {
      {75075,
       L"Startup error: another instance of setup is currently running, "
       L"please try again later."},
      {75042, ::IsUserAnAdmin()
                  ? L"Startup error: please run the installer as a regular "
                    L"user, not as administrator."
                  : L"Startup error: please run the installer as "
                    L"administrator."},
  };
  for (const auto& c : cases) {
    UpdateState state;
    state.state = UpdateState::State::kNotStarted;
    state.error_code = c.exit_code;
    const InstallCompletionInfo info = MakeCompletionInfo(state, L"en-us");
    EXPECT_EQ(info.code, kCompletionError);
    EXPECT_EQ(info.completion_text, c.text);
    ASSERT_EQ(info.apps.size(), 1u);
    EXPECT_EQ(info.apps[0].app_id, kUpdaterAppId);
    // The updater's entry carries no error code: the caller's code stands.
    EXPECT_EQ(info.apps[0].error_code, 0);
  }
  // For this code the test checks only parts of the text. The search leaves out the first letter,
  // so "Access" and "access" both match.
  UpdateState other;
  other.state = UpdateState::State::kNotStarted;
  other.error_code = ERROR_ACCESS_DENIED;
  const std::wstring text = MakeCompletionInfo(other, L"en-us").completion_text;
  EXPECT_TRUE(text.starts_with(L"Startup error: ")) << text;
  EXPECT_NE(text.find(L"ccess"), std::wstring::npos) << text;
  EXPECT_TRUE(text.ends_with(L".")) << text;
  // The help URL carries the code as a number; ERROR_ACCESS_DENIED is 5.
  EXPECT_NE(MakeCompletionInfo(other, L"en-us").help_url.find("&error=5"),
            std::string::npos);
}

// The exit code of an error is that of the application whose completion
// code ranks highest; codes of equal rank keep the first.
TEST(InstallCompletionTest, RankingOfCompletionCodes) {
  // Rank by code 1 to 12.
  constexpr int kRank[] = {2, 0, 10, 7, 9, 6, 5, 8, 4, 3, 1, 11};
  // Tries all 144 pairs. kRank is indexed by the code minus one, and its values all differ, so a
  // tie occurs only when `a` equals `b`. For 1 and 3 the ranks are 2 and 10, and the second entry
  // wins with 203; for 3 and 3 the first stays, with 103.
  for (int a = 1; a <= 12; ++a) {
    for (int b = 1; b <= 12; ++b) {
      InstallCompletionInfo info;
      info.code = kCompletionError;
      info.apps.resize(2);
      info.apps[0].code = static_cast<CompletionCode>(a);
      // The offsets 100 and 200 show which entry was chosen even when both have the same
      // completion code.
      info.apps[0].error_code = 100 + a;
      info.apps[1].code = static_cast<CompletionCode>(b);
      info.apps[1].error_code = 200 + b;
      const int expected = kRank[b - 1] > kRank[a - 1] ? 200 + b : 100 + a;
      EXPECT_EQ(ExitCodeForCompletion(info), expected) << a << " " << b;
    }
  }
  // An error with no application to take a code from must still not exit with 0, so it has a code
  // of its own.
  InstallCompletionInfo no_apps;
  no_apps.code = kCompletionError;
  EXPECT_EQ(ExitCodeForCompletion(no_apps), kErrorNoAppCompletion);
  // Only code 3, kCompletionError, lets the application's 42 through. With the other overall codes
  // the run exits with 0 although its entry carries an error.
  for (int code = 1; code <= 12; ++code) {
    InstallCompletionInfo info;
    info.code = static_cast<CompletionCode>(code);
    info.apps.resize(1);
    info.apps[0].error_code = 42;
    EXPECT_EQ(ExitCodeForCompletion(info), code == 3 ? 42 : 0) << code;
  }
  EXPECT_EQ(ExitCodeForCompletion(std::nullopt), kErrorUiClosedEarly);
}

}  // namespace
}  // namespace updater
