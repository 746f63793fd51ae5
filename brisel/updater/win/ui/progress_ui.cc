/*
 * Ranks completion codes, so that one can stand for several applications, and starts the commands
 * that applications asked to have launched after their installation.
 */
#include "brisel/updater/win/ui/progress_ui.h"

#include "base/check.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/util/de_elevated_launch.h"

namespace updater {

// The rank is the position in the list: kCompletionSuccess gives 2 and kCompletionError 10. A new
// code must be placed here, or the CHECK stops the program.
int CompletionCodePriority(CompletionCode code) {
  constexpr CompletionCode kLowestFirst[] = {
      kCompletionCloseSilently,
      kCompletionLaunchCommandAndClose,
      kCompletionSuccess,
      kCompletionLaunchCommand,
      kCompletionNoticeRestartBrowser,
      kCompletionNoticeRestartAllBrowsers,
      kCompletionAskRestartBrowser,
      kCompletionAskRestartAllBrowsers,
      kCompletionNoticeRestartComputer,
      kCompletionAskRestartComputer,
      kCompletionError,
      kCompletionFinished,
  };
  for (size_t i = 0; i < std::size(kLowestFirst); ++i) {
    if (kLowestFirst[i] == code)
      return static_cast<int>(i);
  }
  CHECK(false);
  return -1;
}

bool LaunchPostInstallCommands(const InstallCompletionInfo& info) {
  bool all_launched = true;
  for (const AppInstallOutcome& app : info.apps) {
    if (app.error_code < 0 || app.post_install_launch_command_line.empty() ||
        (app.code != kCompletionLaunchCommand &&
         app.code != kCompletionLaunchCommandAndClose)) {
      continue;
    }
    // A failed start is remembered but does not keep the later applications from being launched.
    if (FAILED(RunDeElevatedCmdLine(
            base::ConvertUTF8ToWide(app.post_install_launch_command_line)))) {
      all_launched = false;
    }
  }
  return all_launched;
}

}  // namespace updater
