// The interfaces between the install mode and its progress windows: the
// observer through which the install mode drives a window, the events a
// window sends back, and the completion record of an installation.
//
// The install mode's controller implements and drives them from above; they
// are declared here, once, in its slot order, so that the windows build and
// test against them without depending on the modes.
#ifndef BRISEL_UPDATER_WIN_UI_PROGRESS_UI_H_
#define BRISEL_UPDATER_WIN_UI_PROGRESS_UI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace updater {

// How an installation ended, by application and overall.
enum CompletionCode : int32_t {
  kCompletionSuccess = 1,
  kCompletionCloseSilently = 2,
  kCompletionError = 3,
  kCompletionAskRestartAllBrowsers = 4,
  kCompletionAskRestartComputer = 5,
  kCompletionAskRestartBrowser = 6,
  kCompletionNoticeRestartAllBrowsers = 7,
  kCompletionNoticeRestartComputer = 8,
  kCompletionNoticeRestartBrowser = 9,
  kCompletionLaunchCommand = 10,
  kCompletionLaunchCommandAndClose = 11,
  kCompletionFinished = 12,
};

// The rank of a code, lowest first; an unknown code is a bug.
int CompletionCodePriority(CompletionCode code);

struct AppInstallOutcome {
  std::string app_id;
  std::wstring completion_message;
  CompletionCode code = kCompletionSuccess;
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
  bool is_canceled = false;
  std::string post_install_launch_command_line;
  std::string post_install_url;
};

struct InstallCompletionInfo {
  CompletionCode code = kCompletionSuccess;
  std::wstring completion_text;
  std::string help_url;
  std::vector<AppInstallOutcome> apps;
};

// Starts, as the interactive user, the launch command of every application
// whose error code is not negative and whose code is 10 or 11; true when
// every start succeeded (also when there is none).
bool LaunchPostInstallCommands(const InstallCompletionInfo& info);

class ProgressUiObserver {
 public:
  virtual ~ProgressUiObserver() = default;
  virtual void OnCheckingForUpdate() = 0;
  virtual void OnUpdateAvailable(const std::string& app_id,
                                 const std::wstring& app_name,
                                 const std::wstring& version) = 0;
  virtual void OnWaitingToDownload() = 0;
  virtual void OnDownloading(const std::string& app_id,
                             const std::wstring& app_name,
                             std::optional<base::TimeDelta> time_remaining,
                             int position) = 0;
  virtual void OnWaitingRetryDownload() = 0;
  virtual void OnWaitingToInstall(const std::string& app_id,
                                  const std::wstring& app_name) = 0;
  virtual void OnInstalling(const std::string& app_id,
                            const std::wstring& app_name,
                            std::optional<base::TimeDelta> time_remaining,
                            int position) = 0;
  virtual void OnPause() = 0;
  virtual void OnComplete(const InstallCompletionInfo& info) = 0;
};

// Called on the user-interface thread only.
class ProgressUiEvents : public base::RefCounted<ProgressUiEvents> {
 public:
  virtual void CloseUi() = 0;
  // The completed window has closed: ends the user-interface loop.
  virtual void ExitUi() = 0;
  virtual bool LaunchUrl(const std::string& url) = 0;
  virtual bool RestartApplications(bool restart_all_browsers,
                                   const std::vector<std::string>& urls) = 0;
  virtual bool RebootMachine() = 0;
  // The user asked to stop the installation.
  virtual void DoCancel() = 0;

 protected:
  friend class base::RefCounted<ProgressUiEvents>;
  virtual ~ProgressUiEvents() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_UI_PROGRESS_UI_H_
