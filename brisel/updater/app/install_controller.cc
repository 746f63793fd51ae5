/*
 * Drives the installation of one application from the main sequence while a dedicated thread shows
 * its progress. State reports from the update service are turned into observer calls, which a
 * proxy wraps as closures and a queue hands to the user-interface thread. The last report becomes
 * a completion record; showing it lets the user interface end, and the exit code for the caller is
 * then worked out from that record. Initialize has to come before an install, because the proxy,
 * the queue and the window come from it, and the update service has to be set by then too.
 */
#include "brisel/updater/app/install_controller.h"

#include <olectl.h>
#include <shlobj.h>

#include <deque>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/escape.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/system/sys_info.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/desktop_shell.h"
#include "base/win/registry.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/de_elevated_launch.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/util/system_error_text.h"
#include "brisel/updater/win/installer_api.h"
#include "brisel/updater/win/offline_manifest.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"
#include "brisel/updater/win/ui/progress_wnd.h"
#include "brisel/updater/win/ui/webview_progress_wnd.h"

namespace updater {
namespace {

using tagging::GetAppArgs;
using tagging::GetDecodedInstallDataFromAppArgs;
using tagging::GetInstallDataIndexFromAppArgs;
using tagging::GetTagArgs;
using tagging::GetTagLanguage;
using tagging::TagAppArgs;
using tagging::TagArgs;

// MakeCompletionInfo gives these two codes a message of their own; other start-up errors get the
// system's text for the code.
constexpr int kErrorWrongUser = 75042;
constexpr int kErrorSetupLock = 75075;

std::wstring TagLanguage() {
  return base::ConvertUTF8ToWide(GetTagLanguage());
}

std::optional<TagArgs> ProcessTagArgs() {
  return GetTagArgs().tag_args;
}

// The maker's help page, on the installer content host of the deployment.
std::string HelpPageUrl() {
  return std::string("https://") + deployment::kInstallerContentHost + "/help";
}

// System codes with which Windows installers report a success that needs, or has begun, a restart.
// They are not zero, so code that treats nonzero as failure has to ask here first.
bool IsRestartCode(int32_t error_code) {
  return error_code == 3010 || error_code == 3011 || error_code == 1641;
}

// Builds the request from the version the caller passes and from what the tag holds. Without
// arguments for this application, or without a tag, the matching fields keep their defaults; a
// missing tag is not an error.
RegistrationRequest MakeRegistrationRequest(const std::string& app_id,
                                            const std::string& version) {
  RegistrationRequest request;
  request.app_id = app_id;
  request.version = version;
  if (std::optional<TagAppArgs> app_args = GetAppArgs(app_id)) {
    request.ap = app_args->ap;
  }
  if (std::optional<TagArgs> tag = ProcessTagArgs()) {
    request.brand_code = tag->brand_code;
    request.install_id = tag->installation_id;
  }
  return request;
}

void WriteReferral(const std::string& app_id) {
  // With no tag or an empty referral nothing is written, so a value already in the registry stays
  // as it is.
  const std::optional<TagArgs> tag = ProcessTagArgs();
  if (!tag || tag->referral_id.empty()) {
    return;
  }
  SetRegistryString(ScopeToRegistryRoot(GetUpdaterScope()),
                    GetAppClientStateKey(app_id), L"referral",
                    base::ConvertUTF8ToWide(tag->referral_id));
}

// Stores the tag's usage-statistics choice for the application.
void PersistUsageStats(UpdaterScope scope,
                       const std::string& app_id,
                       std::optional<bool> usage_stats) {
  // Unset differs from false here: an unset choice leaves the registry untouched, while false is
  // written as 0 and true as 1.
  if (!usage_stats) {
    return;
  }
  base::win::RegistryKey key;
  LONG result = key.Create(ScopeToRegistryRoot(scope),
                           GetAppClientStateKey(app_id).c_str(),
                           Wow6432Access(KEY_WRITE));
  if (result == ERROR_SUCCESS) {
    result = key.WriteValueDW(L"usagestats", *usage_stats ? 1 : 0);
  }
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Error writing usage stats for " << app_id << ":" << result;
    return;
  }
  // Reached only when the main value was written. For a system install the value under the medium
  // key is then deleted, so that an older choice there does not stand beside the new one. The
  // result of the deletion is not checked.
  if (scope == UpdaterScope::kSystem) {
    base::win::RegistryKey medium;
    if (medium.Create(HKEY_LOCAL_MACHINE,
                      GetAppClientStateMediumKey(app_id).c_str(),
                      Wow6432Access(KEY_WRITE)) == ERROR_SUCCESS) {
      medium.DeleteValue(L"usagestats");
    }
  }
}

// The tag and the scope are read on the calling sequence and bound as values; just the registry
// work, which may block, goes to the pool. Nobody waits for it, so the install goes on whether or
// not the write succeeds.
void PostUsageStatsTask(const std::string& app_id) {
  const std::optional<TagArgs> tag = ProcessTagArgs();
  base::PostTaskOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock(),
      base::BindOnce(&PersistUsageStats, GetUpdaterScope(), app_id,
                     tag ? tag->usage_stats_enable : std::nullopt));
}

// Runs on the single-threaded COM apartment that PreInstallApp asks the pool for, because the
// download and decoding of the picture may block and go through COM. The logo is optional: each
// failure is logged and ends the function, and the window stays without it.
void LoadLogo(const std::string& app_id, HWND window) {
  const std::string base_url =
      CreateExternalConstants()->AppLogoUrl().UrlSpec();
  if (base_url.empty()) {
    VLOG(1) << "LoadLogo"
            << "No url specified";
    return;
  }
  // The identifier is escaped because it becomes a path component: braces, for instance, turn into
  // %7B and %7D. The language of the user interface goes into the query.
  const std::string url =
      base_url + base::EscapeUrlComponent(app_id, /*use_plus=*/false) +
      ".bmp?lang=" + base::ConvertWideToUTF8(PickUiLanguage());
  IPicture* picture = nullptr;
  // OleLoadPicturePath takes a pointer to non-const text, so the address is kept in a mutable
  // string of its own.
  std::wstring wide_url = base::ConvertUTF8ToWide(url);
  HRESULT hr =
      ::OleLoadPicturePath(wide_url.data(), nullptr, 0, 0, IID_IPicture,
                           reinterpret_cast<void**>(&picture));
  if (FAILED(hr)) {
    VLOG(1) << "LoadLogo"
            << "::OleLoadPicturePath failed: " << url << ": " << std::hex << hr
            << ": " << base::ConvertWideToUTF8(GetTextForSystemError(hr));
    return;
  }
  OLE_HANDLE handle = 0;
  hr = picture->get_Handle(&handle);
  if (FAILED(hr)) {
    VLOG(1) << "LoadLogo"
            << "picture->get_Handle failed: " << std::hex << hr << ": "
            << base::ConvertWideToUTF8(GetTextForSystemError(hr));
    picture->Release();
    return;
  }
  // The handle belongs to the picture object and dies with it. The copy is what outlives the
  // Release below and can be handed to another thread.
  HANDLE bitmap =
      ::CopyImage(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                  IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR);
  picture->Release();
  if (!bitmap) {
    VLOG(1) << "LoadLogo"
            << "::CopyImage failed";
    return;
  }
  // Posting gives the bitmap away: after a successful post it must not be deleted here, since the
  // window's thread may already be using it. If the post fails nobody else knows the handle, so it
  // is deleted.
  if (!::PostMessageW(window, ui::kSetAppLogoMessage,
                      reinterpret_cast<WPARAM>(bitmap), 0)) {
    VLOG(1) << "LoadLogo"
            << "::PostMessage failed";
    ::DeleteObject(bitmap);
  }
}

OfflineInstallInfo ReadOfflineInstallInfo(const std::wstring& offline_dir,
                                          const std::string& app_id) {
  // The manifest is read through MSXML.
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  OfflineInstallInfo info;
  std::string manifest_install_data;
  ReadOfflineManifestCommand(
      offline_dir, app_id, GetInstallDataIndexFromAppArgs(app_id),
      info.system_requirements, info.installer_version, info.installer_path,
      info.install_args, manifest_install_data);
  // Install data from the tag wins; the manifest's data is used just when the tag gives none. The
  // manifest is therefore read into a separate string, not straight into the result.
  info.install_data = GetDecodedInstallDataFromAppArgs(app_id);
  if (info.install_data.empty()) {
    info.install_data = std::move(manifest_install_data);
  }
  return info;
}

// In silent mode: launches what the installers asked for, then ends the
// user-interface loop.
class SilentObserver : public ProgressUiObserver {
 public:
  explicit SilentObserver(base::SharedRef<ProgressUiEvents> events)
      : events_(std::move(events)) {}

  void OnCheckingForUpdate() override {}
  void OnUpdateAvailable(const std::string&,
                         const std::wstring&,
                         const std::wstring&) override {}
  void OnWaitingToDownload() override {}
  void OnDownloading(const std::string&,
                     const std::wstring&,
                     std::optional<base::TimeDelta>,
                     int) override {}
  void OnWaitingRetryDownload() override {}
  void OnWaitingToInstall(const std::string&, const std::wstring&) override {}
  void OnInstalling(const std::string&,
                    const std::wstring&,
                    std::optional<base::TimeDelta>,
                    int) override {}
  void OnPause() override {}
  void OnComplete(const InstallCompletionInfo& info) override {
    VLOG(1) << "OnComplete";
    // Post-install commands run in silent mode only if this switch is present. The loop is ended
    // either way, since there is no window whose closing would end it.
    if (base::CommandLine::Current()->HasSwitch("alwayslaunchcmd")) {
      base::win::ComApartmentScope com(
          base::win::ComApartmentScope::Apartment::kSingleThreaded);
      LaunchPostInstallCommands(info);
    }
    events_->ExitUi();
  }

 private:
  const base::SharedRef<ProgressUiEvents> events_;
};

}  // namespace

// The closures that the main sequence hands to the user-interface thread.
// The thread message only says "run the queue", so a message that someone
// else posts to the thread cannot make it run anything; once the loop has
// ended the queue takes nothing more.
class InstallController::UiTaskQueue
    : public base::ThreadSafeRefCounted<UiTaskQueue> {
 public:
  explicit UiTaskQueue(DWORD thread_id) : thread_id_(thread_id) {}

  // Callable from any thread. The count goes up under the lock before the message is posted;
  // otherwise the user-interface thread could receive the message first, find a count of zero and
  // reject it as foreign. If posting fails the count is taken back, but the task stays queued and
  // runs with the next message that gets through.
  void Post(base::OnceClosure task) {
    {
      base::AutoLock lock(lock_);
      if (closed_) {
        return;  // `task` is freed here, never run.
      }
      tasks_.push_back(std::move(task));
      ++messages_in_flight_;
    }
    if (!::PostThreadMessageW(thread_id_, kMsgRunUiQueue, 0, 0)) {
      PLOG(ERROR) << "Cannot wake the user-interface thread";
      base::AutoLock lock(lock_);
      --messages_in_flight_;
    }
  }

  // For one message: false when no message of ours was due, so it came from
  // elsewhere.
  bool RunQueued() {
    {
      base::AutoLock lock(lock_);
      // Messages and tasks need not pair up. With two posts the count is 2; the first message
      // lowers it to 1 and may run both tasks, and the second lowers it to 0, finds the queue
      // empty and still returns true, because it was expected.
      if (messages_in_flight_ == 0) {
        return false;
      }
      --messages_in_flight_;
    }
    // One at a time: a task that ends the loop closes the queue, and what
    // follows it is not run.
    while (true) {
      base::OnceClosure task;
      {
        base::AutoLock lock(lock_);
        if (closed_ || tasks_.empty()) {
          break;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run without the lock held: a task may call Post or Close, as OnComplete does through
      // ExitUi in silent mode, and these take the same lock, which is not recursive.
      std::move(task).Run();
    }
    return true;
  }

  // Declared before the lock, the local queue is destroyed after the lock is released, so
  // destructors of the bound arguments do not run under it. Closing twice is harmless, which
  // matters because both ExitUi and RunUi do it.
  void Close() {
    std::deque<base::OnceClosure> dropped;
    base::AutoLock lock(lock_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  // The destructor is private so that only the reference count can delete the queue. The
  // controller and the callback inside the proxy both hold references, and the last one to go
  // frees it.
  friend class base::ThreadSafeRefCounted<UiTaskQueue>;
  ~UiTaskQueue() = default;

  const DWORD thread_id_;
  // Guards the queue, the count and the closed flag, which the posting thread and the
  // user-interface thread both touch. The thread id is constant and needs no lock.
  base::Lock lock_;
  std::deque<base::OnceClosure> tasks_;
  // Wake-up messages announced by Post and not yet taken by RunQueued. Zero means that an arriving
  // message is not ours.
  size_t messages_in_flight_ = 0;
  // Set once and not cleared again: after it, Post discards tasks and RunQueued stops between two
  // of them.
  bool closed_ = false;
};

// What the windows call back on the user-interface thread. The windows
// keep it counted; the controller outlives them (RunUi holds it).
class InstallController::UiEvents : public ProgressUiEvents {
 public:
  explicit UiEvents(InstallController* controller) : controller_(controller) {}

  // Closing a window needs nothing from the controller; what ends the loop is ExitUi.
  void CloseUi() override {}
  void ExitUi() override { controller_->ExitUi(); }
  bool LaunchUrl(const std::string& url) override {
    return controller_->LaunchUrl(url);
  }
  // Restarting applications or the machine is not offered by this controller; false tells the
  // window that nothing was started.
  bool RestartApplications(bool, const std::vector<std::string>&) override {
    return false;
  }
  bool RebootMachine() override { return false; }
  void DoCancel() override { controller_->DoCancel(); }

 private:
  ~UiEvents() override = default;
  InstallController* const controller_;
};

namespace {

// The observer as the main sequence sees it: each call it forwards is bound
// with copies of its arguments and queued for the user-interface thread.
class UiObserverProxy : public ProgressUiObserver {
 public:
  using Post = base::RepeatingCallback<void(base::OnceClosure)>;

  UiObserverProxy(ProgressUiObserver* observer, Post post)
      : observer_(observer), post_(std::move(post)) {}

  void OnCheckingForUpdate() override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnCheckingForUpdate,
                             base::Unretained(observer_)));
  }
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const std::wstring& version) override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnUpdateAvailable,
                             base::Unretained(observer_), app_id, app_name,
                             version));
  }
  // OnInstallStateChange does not report this state, a download retry or a pause, so these
  // overrides queue nothing.
  void OnWaitingToDownload() override {}
  void OnDownloading(const std::string& app_id,
                     const std::wstring& app_name,
                     std::optional<base::TimeDelta> time_remaining,
                     int position) override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnDownloading,
                             base::Unretained(observer_), app_id, app_name,
                             time_remaining, position));
  }
  void OnWaitingRetryDownload() override {}
  void OnWaitingToInstall(const std::string& app_id,
                          const std::wstring& app_name) override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnWaitingToInstall,
                             base::Unretained(observer_), app_id, app_name));
  }
  void OnInstalling(const std::string& app_id,
                    const std::wstring& app_name,
                    std::optional<base::TimeDelta> time_remaining,
                    int position) override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnInstalling,
                             base::Unretained(observer_), app_id, app_name,
                             time_remaining, position));
  }
  void OnPause() override {}
  void OnComplete(const InstallCompletionInfo& info) override {
    post_.Run(base::BindOnce(&ProgressUiObserver::OnComplete,
                             base::Unretained(observer_), info));
  }

 private:
  // Used only on the user-interface thread, by the queued closures, which
  // the queue drops before the observer goes.
  ProgressUiObserver* const observer_;
  // Bound in Initialize to the queue's Post together with a reference to the queue, so a late call
  // through the proxy still finds a live queue, which drops the task if it is closed.
  const Post post_;
};

}  // namespace

// Accepts the four states handled below and stops the process on others, so callers must pass a
// final state or kNotStarted. The result has exactly one application entry, which
// OnInstallStateChange relies on when it takes the front element.
InstallCompletionInfo MakeCompletionInfo(const UpdateState& state,
                                         const std::wstring& language) {
  InstallCompletionInfo info;
  // Error is the starting value and only kUpdated replaces it. A kNoUpdate result therefore also
  // keeps the error code here, and its exit code comes from the application entry.
  info.code = kCompletionError;
  switch (state.state) {
    case UpdateState::State::kNotStarted:
      VLOG(1) << "Updater error: " << state.error_code << ".";
      if (state.error_code == kErrorSetupLock) {
        info.completion_text =
            GetLocalizedString(kMsgSetupAlreadyRunning, language);
      } else if (state.error_code == kErrorWrongUser) {
        // The advice is the opposite of the present state: an elevated process is told to run as a
        // regular user, a process without administrator rights to run as administrator.
        info.completion_text = GetLocalizedString(
            ::IsUserAnAdmin() ? kMsgRunAsRegularUser : kMsgRunAsAdministrator,
            language);
      } else {
        info.completion_text = GetLocalizedStringFormatted(
            kMsgStartupError,
            GetTextForSystemError(static_cast<DWORD>(state.error_code)),
            language);
      }
      break;
    case UpdateState::State::kUpdated:
      VLOG(1) << "Update success.";
      info.code = kCompletionSuccess;
      info.completion_text =
          GetLocalizedString(kMsgInstallationComplete, language);
      break;
    case UpdateState::State::kNoUpdate:
      VLOG(1) << "No updates.";
      info.completion_text =
          GetLocalizedString(kMsgNoUpdate, language) + L"\nApp ID: " +
          base::ConvertUTF8ToWide(state.app_id) + L", Platform: Windows (" +
          base::ConvertUTF8ToWide(base::CurrentArchitectureName()) + L")";
      VLOG(1) << "Diagnostic details: "
              << base::ConvertWideToUTF8(info.completion_text);
      break;
    case UpdateState::State::kUpdateError:
      VLOG(1) << "Updater error: " << state.error_code << ".";
      info.completion_text =
          GetLocalizedString(kMsgInstallationFailed, language);
      break;
    default:
      CHECK(false) << "No completion for state "
                   << static_cast<int>(state.state);
  }
  // For error code 5 the address ends in "&error=5". The identifier is escaped so that it cannot
  // break the query; it is empty when Exit builds the state, as no application is set there.
  info.help_url = HelpPageUrl() +
                  "?product=" + base::EscapeUrlComponent(state.app_id, false) +
                  "&error=" + std::to_string(state.error_code);

  AppInstallOutcome app;
  if (state.state == UpdateState::State::kNotStarted) {
    app.app_id = kUpdaterAppId;
  } else if (state.state != UpdateState::State::kNoUpdate) {
    app.app_id = state.app_id;
    app.error_code = state.error_code;
    app.extra_code1 = state.extra_code1;
    app.completion_message = base::ConvertUTF8ToWide(state.installer_text);
    app.post_install_launch_command_line = state.installer_cmd_line;
    logging::LogStream category;
    WriteErrorCategoryName(category, state.error_category);
    VLOG(1) << app.app_id << " installation completed: error category["
            << category.text() << "], error_code[" << app.error_code
            << "], extra_code1[" << app.extra_code1 << "], completion_message["
            << state.installer_text << "], post_install_launch_command_line["
            << app.post_install_launch_command_line << "]";
    // The order matters. A restart code such as 3010 would otherwise count as a failure by the
    // next test. Zero with a launch command means launch and close, and zero without one is plain
    // success.
    if (IsRestartCode(app.error_code)) {
      app.code = kCompletionNoticeRestartComputer;
    } else if (app.error_code != 0) {
      app.code = kCompletionError;
    } else if (!app.post_install_launch_command_line.empty()) {
      app.code = kCompletionLaunchCommandAndClose;
    } else {
      app.code = kCompletionSuccess;
    }
  }
  info.apps.push_back(std::move(app));
  return info;
}

// Without a record the user interface ended before the install did, which has its own code. A
// record that is not an error gives 0, whatever its entries hold. Otherwise the entry with the
// highest priority decides: a kUpdateError whose single entry carries 1603 returns 1603.
int ExitCodeForCompletion(const std::optional<InstallCompletionInfo>& info) {
  if (!info) {
    return kErrorUiClosedEarly;
  }
  if (info->code != kCompletionError) {
    return 0;
  }
  if (info->apps.empty()) {
    return kErrorNoAppCompletion;
  }
  const AppInstallOutcome* highest = &info->apps.front();
  for (const AppInstallOutcome& app : info->apps) {
    // The strict comparison keeps the earlier entry when two have equal priority.
    if (CompletionCodePriority(app.code) >
        CompletionCodePriority(highest->code)) {
      highest = &app;
    }
  }
  return highest->error_code;
}

// Must be constructed on the main sequence, because the current runner is remembered as the place
// for replies. The user interface gets a dedicated thread: windows belong to the thread that
// creates them, and the message loop occupies it until the end.
InstallController::InstallController(bool is_silent,
                                     ObserverFactory observer_factory)
    : main_task_runner_(base::CurrentSequencedTaskRunner()),
      ui_task_runner_(base::CreateSingleThreadTaskRunnerOnPool(
          base::TaskAttributes().MayBlock(),
          base::SingleThreadTaskRunnerThreadMode::kDedicated)),
      is_silent_(is_silent),
      observer_factory_(std::move(observer_factory)),
      download_sampler_(base::Seconds(5), base::Seconds(1)),
      install_sampler_(base::Seconds(5), base::Seconds(1)) {}

InstallController::~InstallController() = default;

void InstallController::Initialize() {
  base::WaitableEvent created;
  // The posted closures hold references to the controller, so it must already be owned through a
  // reference when this is called.
  ui_task_runner_->PostTask(
      base::Location("Initialize", __FILE__, __LINE__),
      base::BindOnce(&InstallController::CreateUi,
                     base::SharedRef<InstallController>(this), &created));
  // The thread id and the observer are written on the other thread and read just below; the wait
  // makes them visible here. It blocks the caller until the window, if there is one, has been
  // created.
  created.Wait(FROM_HERE);

  // The queue and the proxy are in place before RunUi is posted, since the loop passes its
  // messages to PreTranslateMessage, which uses the queue. This is why creating and running the
  // user interface are two separate tasks.
  ui_queue_ = base::MakeSharedRef<UiTaskQueue>(ui_thread_id_);
  observer_proxy_ = std::make_unique<UiObserverProxy>(
      observer_.get(), base::BindRepeating(&UiTaskQueue::Post, ui_queue_));
  ui_task_runner_->PostTask(
      base::Location("Initialize", __FILE__, __LINE__),
      base::BindOnce(&InstallController::RunUi,
                     base::SharedRef<InstallController>(this)));
}

void InstallController::CreateUi(base::WaitableEvent* created) {
  pump_ = std::make_unique<ui::UiMessagePump>();
  // The loop shows its messages to PreTranslateMessage through this registration; without it the
  // wake-up messages of the queue would run nothing. RunUi removes it before the pump is
  // destroyed.
  pump_->RegisterDialogFilter(this);
  ui_thread_id_ = ::GetCurrentThreadId();
  // The thread's message queue must exist before anything is posted to it.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  events_ = base::MakeSharedRef<UiEvents>(this);
  std::wstring bundle_name;
  if (std::optional<TagArgs> tag = ProcessTagArgs()) {
    bundle_name = base::ConvertUTF8ToWide(tag->bundle_name);
  }
  // The first match wins: a supplied factory, silent mode, the web view switch, then the native
  // window. The first two leave the window handle null, and PreInstallApp then skips the logo.
  if (observer_factory_) {
    observer_ = observer_factory_.Run(events_, pump_.get());
  } else if (is_silent_) {
    observer_ = std::make_unique<SilentObserver>(events_);
  } else if (base::CommandLine::Current()->HasSwitch("webviewui")) {
    auto window = std::make_unique<ui::WebView2ProgressWnd>();
    window->AttachWebViewInstallController(events_);
    window->CreateCenteredWindow();
    // The handle is taken before the window object moves into the observer, as the local pointer
    // is empty afterwards.
    window_ = window->hwnd();
    observer_ = std::move(window);
  } else {
    auto window = std::make_unique<ui::ProgressWnd>(pump_.get(), nullptr);
    window->set_bundle_name(bundle_name);
    window->AttachInstallController(events_);
    window->InitializeWindow();
    window->Show();
    window_ = window->hwnd();
    observer_ = std::move(window);
  }
  // Signalled last, since Initialize goes on to read the fields set above. The event lives on the
  // stack of Initialize and must not be touched after this.
  created->Signal();
}

// Occupies the thread until the loop ends, then takes the user interface down in order and reports
// to the main sequence. The thread check matters because a window can be destroyed only by the
// thread that created it.
void InstallController::RunUi() {
  CHECK(ui_task_runner_->RunsTasksInCurrentSequence());
  CHECK_EQ(::GetCurrentThreadId(), ui_thread_id_);
  pump_->PumpUiMessages();
  // Nothing queued from now on reaches the observer that goes below.
  ui_queue_->Close();
  pump_->UnregisterDialogFilter(this);
  // The window may already be gone if its closing ended the loop; otherwise it is destroyed here,
  // while its observer object still exists.
  if (window_ && ::IsWindow(window_)) {
    ::DestroyWindow(window_);
  }
  // The observer goes before the pump, because the native window was given a raw pointer to the
  // pump. The proxy still holds the old observer's address, but the closed queue no longer runs
  // anything that would use it.
  observer_.reset();
  pump_.reset();
  main_task_runner_->PostTask(
      base::Location("RunUI", __FILE__, __LINE__),
      base::BindOnce(&InstallController::OnUiEnded,
                     base::SharedRef<InstallController>(this)));
}

// Moving the callback out makes it run at most once. It is empty if no install was started. If the
// user closes the window before a completion is recorded, the caller receives kErrorUiClosedEarly.
void InstallController::OnUiEnded() {
  // Read here, on the main sequence that writes the record, so the code
  // follows every completion recorded before the loop ended.
  if (completion_callback_) {
    std::move(completion_callback_).Run(ExitCodeForCompletion(completion_));
  }
}

// Returning true means the message is consumed and goes no further, which covers strays with our
// message number too; other messages return false and take their normal way.
bool InstallController::PreTranslateMessage(MSG* message) {
  if (message->message != kMsgRunUiQueue) {
    return false;
  }
  // Our own wake-ups go to the thread, with no window and zero parameters. The fields are tested
  // first, so a message with wParam 5, say, is rejected without using up a count that belongs to a
  // real wake-up.
  if (message->hwnd || message->wParam || message->lParam ||
      !ui_queue_->RunQueued()) {
    ++stray_messages_;
    LOG(WARNING) << "Ignoring a stray message " << std::hex << message->message
                 << " (wParam " << message->wParam << ", lParam "
                 << message->lParam << ").";
  }
  return true;
}

// Needed before InstallApp or the offline path reaches the service; without it the install ends
// with kServiceFailed. InstallComplete and Exit drop this reference.
void InstallController::SetUpdateService(
    base::SharedRef<UpdateService> update_service) {
  update_service_ = std::move(update_service);
}

void InstallController::PreInstallApp(const std::string& app_id,
                                      const std::string& app_name,
                                      base::OnceCallback<void(int)> callback) {
  // The identifier is kept for the whole install: reports for another one are ignored and a cancel
  // names it. The callback waits here until OnUiEnded, so the caller hears back when the user
  // interface has ended, not when the installer has.
  app_id_ = app_id;
  app_name_ = base::ConvertUTF8ToWide(app_name);
  completion_callback_ = std::move(callback);
  // Without a window there is nothing to show a logo in.
  if (window_) {
    base::CreateComStaTaskRunnerOnPool(base::TaskAttributes().MayBlock())
        ->PostTask(base::Location("PreInstallApp", __FILE__, __LINE__),
                   base::BindOnce(&LoadLogo, app_id, window_));
  }
}

void InstallController::InstallApp(const std::string& app_id,
                                   const std::string& app_name,
                                   base::OnceCallback<void(int)> callback) {
  PreInstallApp(app_id, app_name, std::move(callback));
  RegistrationRequest request = MakeRegistrationRequest(app_id, "0.0.0.0");
  WriteReferral(app_id);
  PostUsageStatsTask(app_id);
  // A missing service takes the normal completion path too, so the user sees an error and the
  // caller still gets an exit code.
  if (!update_service_) {
    InstallComplete(UpdateService::Result::kServiceFailed);
    return;
  }
  update_service_->Install(
      request, GetDecodedInstallDataFromAppArgs(app_id),
      GetInstallDataIndexFromAppArgs(app_id),
      UpdateService::Priority::kForeground, GetTagLanguage(),
      base::BindRepeating(&InstallController::OnInstallStateChange,
                          base::SharedRef<InstallController>(this)),
      base::BindOnce(&InstallController::InstallComplete,
                     base::SharedRef<InstallController>(this)));
}

void InstallController::InstallAppOffline(
    const std::string& app_id,
    const std::string& app_name,
    base::OnceCallback<void(int)> callback) {
  PreInstallApp(app_id, app_name, std::move(callback));
  // The manifest is read on the pool, since file access may block, and the reply comes back to
  // this sequence. The directory switch is read here, before the task is posted.
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("InstallAppOffline", __FILE__, __LINE__),
      base::TaskAttributes().MayBlock(),
      base::BindOnce(
          &ReadOfflineInstallInfo,
          base::CommandLine::Current()->GetSwitchValueWide("offlinedir"),
          app_id),
      base::BindOnce(&InstallController::DoInstallAppOffline,
                     base::SharedRef<InstallController>(this)));
}

void InstallController::DoInstallAppOffline(const OfflineInstallInfo& info) {
  // Checked before anything is registered or written, so a refused application leaves no registry
  // traces from this method.
  if (!MeetsSystemRequirements(info.system_requirements)) {
    UpdateState state;
    state.app_id = app_id_;
    state.state = UpdateState::State::kUpdateError;
    state.error_category = UpdateService::ErrorCategory::kInstall;
    // The refusal is a failed install, and the exit code says so.
    state.error_code =
        static_cast<int32_t>(UpdateService::Result::kInstallFailed);
    // Filling the record first makes InstallComplete keep it, with the specific text about
    // Windows, instead of building a general one from the result.
    completion_ = MakeCompletionInfo(state, TagLanguage());
    completion_->completion_text =
        GetLocalizedString(kMsgWindowsNotSupported, TagLanguage());
    InstallComplete(UpdateService::Result::kInstallFailed);
    return;
  }

  base::Value::Dict settings;
  settings.Set("installer_version", info.installer_version);
  const base::CommandLine& command_line = *base::CommandLine::Current();
  settings.Set("enterprise", command_line.HasSwitch("enterprise"));
  settings.Set("sessionid", command_line.GetSwitchValueUTF8("sessionid"));
  settings.Set("installsource",
               command_line.GetSwitchValueUTF8("installsource"));
  std::string install_settings;
  // A failure to serialize is logged and does not stop the installation.
  if (!WriteJsonToString(base::Value(std::move(settings)), &install_settings,
                         200)) {
    VLOG(1) << "Failed to serialize install settings.";
  }

  const base::Version registered =
      ReadRegisteredAppVersion(GetUpdaterScope(), app_id_, base::Version());
  RegistrationRequest request = MakeRegistrationRequest(
      app_id_, registered.IsValid() ? registered.GetString() : "0.0.0.0");
  WriteReferral(app_id_);
  // The install data may carry secrets of the application: only its size
  // goes to the log.
  VLOG(1) << "DoInstallAppOffline"
          << ": " << info.installer_path << ": " << info.install_args << ": "
          << info.install_data.size() << " bytes of install data";
  PostUsageStatsTask(app_id_);
  if (!update_service_) {
    InstallComplete(UpdateService::Result::kServiceFailed);
    return;
  }
  // Registration is asynchronous, so the installer starts in the reply. The info and the settings
  // are copied into the callback, because the reference and the local string are gone by then.
  update_service_->RegisterApp(
      request, base::BindOnce(&InstallController::OnRegisteredForOfflineInstall,
                              base::SharedRef<InstallController>(this), info,
                              install_settings));
}

void InstallController::OnRegisteredForOfflineInstall(
    const OfflineInstallInfo& info,
    const std::string& install_settings,
    int result) {
  if (result != 0) {
    VLOG(1) << "Registration failed: " << result;
    InstallComplete(UpdateService::Result::kServiceFailed);
    return;
  }
  // Tested again because Exit may have dropped the service while the registration was under way.
  if (!update_service_) {
    InstallComplete(UpdateService::Result::kServiceFailed);
    return;
  }
  update_service_->RunInstaller(
      app_id_, info.installer_path, info.install_args, info.install_data,
      install_settings, GetTagLanguage(),
      base::BindRepeating(&InstallController::OnInstallStateChange,
                          base::SharedRef<InstallController>(this)),
      base::BindOnce(&InstallController::InstallComplete,
                     base::SharedRef<InstallController>(this)));
}

// Runs on the main sequence and shows progress through the proxy. Final states are just recorded
// here; InstallComplete shows them.
void InstallController::OnInstallStateChange(const UpdateState& state) {
  if (state.app_id != app_id_) {
    // The service's report is outside input: a wrong one is not worth the
    // installation.
    LOG(WARNING) << "Ignoring the state of another application: "
                 << state.app_id;
    return;
  }
  switch (state.state) {
    case UpdateState::State::kCheckingForUpdates:
      observer_proxy_->OnCheckingForUpdate();
      break;
    case UpdateState::State::kUpdateAvailable:
      observer_proxy_->OnUpdateAvailable(
          app_id_, app_name_, base::ConvertUTF8ToWide(state.next_version));
      break;
    case UpdateState::State::kDownloading: {
      int percent = ProgressPercent(state.downloaded_bytes, state.total_bytes);
      // At 100 percent the display moves on to waiting at once, with no time remaining, instead of
      // standing at a full download until the service reports the next state.
      if (percent > 99) {
        observer_proxy_->OnDownloading(app_id_, app_name_, base::TimeDelta(),
                                       percent);
        observer_proxy_->OnWaitingToInstall(app_id_, app_name_);
        break;
      }
      // A negative percentage means the progress is unknown: 0 is shown and no sample is added, so
      // the estimate of the remaining time is not distorted.
      if (percent < 0) {
        percent = 0;
      } else {
        download_sampler_.AddSample(state.downloaded_bytes);
      }
      observer_proxy_->OnDownloading(
          app_id_, app_name_,
          download_sampler_.EstimateRemaining(state.total_bytes), percent);
      break;
    }
    case UpdateState::State::kInstalling: {
      int percent = state.install_progress;
      if (percent < 0) {
        percent = 0;
      } else {
        // Samples here are percentages, hence the target of 100 below: at 40 the sampler estimates
        // the time for the remaining 60. The download case uses bytes and the total size instead.
        install_sampler_.AddSample(percent);
      }
      observer_proxy_->OnInstalling(
          app_id_, app_name_, install_sampler_.EstimateRemaining(100), percent);
      break;
    }
    case UpdateState::State::kDecompressing:
    case UpdateState::State::kPatching:
      // These steps carry no usable progress, so the bar stands at 0 and no sample is taken.
      observer_proxy_->OnInstalling(app_id_, app_name_,
                                    install_sampler_.EstimateRemaining(100), 0);
      break;
    case UpdateState::State::kUpdated:
    case UpdateState::State::kNoUpdate:
    case UpdateState::State::kUpdateError:
      completion_ = MakeCompletionInfo(state, TagLanguage());
      // "Up to date" stands for an app that is there; for one that is not,
      // the install installed nothing.
      if (state.state == UpdateState::State::kNoUpdate &&
          !ReadRegisteredAppVersion(GetUpdaterScope(), app_id_, base::Version())
               .IsValid()) {
        LOG(ERROR) << "Nothing installed for " << app_id_ << ".";
        // The overall code is already an error for kNoUpdate, so setting the entry's code is
        // enough to make ExitCodeForCompletion return kErrorNothingInstalled.
        AppInstallOutcome& app = completion_->apps.front();
        app.app_id = app_id_;
        app.error_code = kErrorNothingInstalled;
        app.code = kCompletionError;
      }
      break;
    default:
      break;
  }
}

// The end of both install paths, including their early failures. The result counts only if no
// final state was recorded; a recorded completion has the more exact codes and text. For example,
// a bare kUpdateCheckFailed becomes an update error in the update-check category.
void InstallController::InstallComplete(UpdateService::Result result) {
  VLOG(1) << "InstallComplete";
  if (!completion_) {
    UpdateState state;
    state.app_id = app_id_;
    state.state = UpdateState::State::kUpdateError;
    state.error_code = static_cast<int32_t>(result);
    state.error_category = result == UpdateService::Result::kUpdateCheckFailed
                               ? UpdateService::ErrorCategory::kUpdateCheck
                           : result == UpdateService::Result::kInstallFailed
                               ? UpdateService::ErrorCategory::kInstall
                               : UpdateService::ErrorCategory::kService;
    completion_ = MakeCompletionInfo(state, TagLanguage());
  }
  // From here on a cancel finds no service and does nothing.
  update_service_ = nullptr;
  if (observer_proxy_) {
    observer_proxy_->OnComplete(*completion_);
  }
}

// Ends without an install result: 0 sends a default completion, other codes are shown as a
// start-up error through kNotStarted. Before Initialize there is no proxy, and so nothing to show.
void InstallController::Exit(int exit_code) {
  VLOG(1) << "Exit";
  update_service_ = nullptr;
  if (!observer_proxy_) {
    return;
  }
  if (exit_code == 0) {
    observer_proxy_->OnComplete(InstallCompletionInfo());
    return;
  }
  UpdateState state;
  state.state = UpdateState::State::kNotStarted;
  state.error_code = exit_code;
  observer_proxy_->OnComplete(MakeCompletionInfo(state, TagLanguage()));
}

// Must run on the user-interface thread, because PostQuitMessage addresses the loop of the calling
// thread. When a queued task calls this, the closed queue also stops RunQueued from running the
// tasks behind it.
void InstallController::ExitUi() {
  CHECK_EQ(::GetCurrentThreadId(), ui_thread_id_);
  // The loop is ending: nothing more is shown.
  ui_queue_->Close();
  ::PostQuitMessage(0);
}

bool InstallController::LaunchUrl(const std::string& url) {
  CHECK_EQ(::GetCurrentThreadId(), ui_thread_id_);
  // The shell's automation objects need COM on this thread.
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kSingleThreaded);
  base::win::ShellExecuteRequest request;
  request.working_directory = base::FilePath(L".");
  return SUCCEEDED(base::win::ShellExecuteViaDesktopShell(
      base::FilePath(base::ConvertUTF8ToWide(url)), L"", request));
}

// Only passes the request on: it neither ends the loop nor records a completion.
void InstallController::DoCancel() {
  CHECK_EQ(::GetCurrentThreadId(), ui_thread_id_);
  // The service reference belongs to the main sequence: looked at there.
  main_task_runner_->PostTask(
      base::Location("DoCancel", __FILE__, __LINE__),
      base::BindOnce(&InstallController::CancelOnMainSequence,
                     base::SharedRef<InstallController>(this)));
}

void InstallController::CancelOnMainSequence() {
  // The service may have been dropped between the click and this task, as the install can finish
  // in the meantime; the cancel is then ignored.
  if (update_service_) {
    update_service_->CancelInstalls(app_id_);
  }
}

}  // namespace updater
