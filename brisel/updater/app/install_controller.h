// The user-visible half of an installation: a user-interface thread with the
// progress window (or nothing, when silent), the install call to the update
// service, the translation of its progress into window calls, and the exit
// code of the run from the completion record.
#ifndef BRISEL_UPDATER_APP_INSTALL_CONTROLLER_H_
#define BRISEL_UPDATER_APP_INSTALL_CONTROLLER_H_

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "brisel/updater/progress_sampler.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/win/system_requirements.h"
#include "brisel/updater/win/ui/progress_ui.h"
#include "brisel/updater/win/ui/ui_message_pump.h"

namespace updater {

// Tells the user-interface thread to run the closures the main sequence
// queued for it; the message carries nothing else.
inline constexpr UINT kMsgRunUiQueue = WM_APP + 1;

// The run ended before any completion was recorded (the window was closed
// early), or failed without naming an application.
inline constexpr int kErrorUiClosedEarly = 75082;
inline constexpr int kErrorNoAppCompletion = 75083;
// The server offered nothing for an app that is not installed.
inline constexpr int kErrorNothingInstalled = 75085;

// What the offline manifest says about the application to install.
struct OfflineInstallInfo {
  SystemRequirements system_requirements;
  std::string installer_version;
  base::FilePath installer_path;
  std::string install_args;
  std::string install_data;
};

// The completion record of a final state. `kNotStarted` carries the exit
// code of a run that ended before installing in `error_code`. `language`
// empty: the user's.
InstallCompletionInfo MakeCompletionInfo(const UpdateState& state,
                                         const std::wstring& language);

// The exit code of a run: none recorded 75082; a code other than an error
// 0; an error without applications 75083; else the error code of the
// application whose completion code ranks highest (the earlier on a tie).
int ExitCodeForCompletion(const std::optional<InstallCompletionInfo>& info);

class InstallController : public base::ThreadSafeRefCounted<InstallController>,
                          public ui::MessageFilter {
 public:
  // Makes the observer of the user-interface thread in place of the silent
  // observer and the windows; runs on that thread.
  using ObserverFactory =
      base::RepeatingCallback<std::unique_ptr<ProgressUiObserver>(
          base::SharedRef<ProgressUiEvents> events,
          ui::UiMessagePump* pump)>;

  // Called on the main sequence, which every operation below runs on.
  explicit InstallController(bool is_silent,
                             ObserverFactory observer_factory = {});
  InstallController(const InstallController&) = delete;
  InstallController& operator=(const InstallController&) = delete;

  // Starts the user-interface thread and waits until its window exists.
  void Initialize();
  // `callback` gets the exit code once the user-interface loop has ended.
  void InstallApp(const std::string& app_id,
                  const std::string& app_name,
                  base::OnceCallback<void(int)> callback);
  // From the offline directory that the switch "offlinedir" names.
  void InstallAppOffline(const std::string& app_id,
                         const std::string& app_name,
                         base::OnceCallback<void(int)> callback);
  // Reports a run that ends before or after an installation attempt.
  void Exit(int exit_code);
  void SetUpdateService(base::SharedRef<UpdateService> update_service);

  DWORD ui_thread_id() const { return ui_thread_id_; }
  // Messages that asked the user-interface thread to run its queue when
  // nothing of ours was due: someone else's.
  int stray_messages() const { return stray_messages_; }

  // ui::MessageFilter, on the user-interface thread.
  bool PreTranslateMessage(MSG* message) override;

 private:
  friend class base::ThreadSafeRefCounted<InstallController>;
  class UiEvents;
  class UiTaskQueue;

  ~InstallController() override;

  void CreateUi(base::WaitableEvent* created);
  void RunUi();
  void OnUiEnded();
  void PreInstallApp(const std::string& app_id,
                     const std::string& app_name,
                     base::OnceCallback<void(int)> callback);
  void DoInstallAppOffline(const OfflineInstallInfo& info);
  void OnRegisteredForOfflineInstall(const OfflineInstallInfo& info,
                                     const std::string& install_settings,
                                     int result);
  void OnInstallStateChange(const UpdateState& state);
  void InstallComplete(UpdateService::Result result);
  void RecordCompletion(const UpdateState& state);
  void CancelOnMainSequence();

  // ProgressUiEvents, on the user-interface thread.
  void ExitUi();
  bool LaunchUrl(const std::string& url);
  void DoCancel();

  const base::SharedRef<base::SequenceTaskRunner> main_task_runner_;
  const base::SharedRef<base::SingleThreadTaskRunner> ui_task_runner_;
  const bool is_silent_;
  const ObserverFactory observer_factory_;
  std::string app_id_;
  std::wstring app_name_;
  base::SharedRef<UpdateService> update_service_;

  // The user-interface thread's: made, used and destroyed there.
  std::unique_ptr<ui::UiMessagePump> pump_;
  std::unique_ptr<ProgressUiObserver> observer_;
  base::SharedRef<UiEvents> events_;
  HWND window_ = nullptr;
  DWORD ui_thread_id_ = 0;
  std::atomic<int> stray_messages_ = 0;

  // The main sequence's way to the observer.
  base::SharedRef<UiTaskQueue> ui_queue_;
  std::unique_ptr<ProgressUiObserver> observer_proxy_;

  std::optional<InstallCompletionInfo> completion_;
  base::OnceCallback<void(int)> completion_callback_;
  ProgressSampler download_sampler_;
  ProgressSampler install_sampler_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_INSTALL_CONTROLLER_H_
