// The legacy automation object that runs one registered application
// command and reports on it: `execute` starts the command with up to nine
// substitutions, `status`, `exitCode` and `output` follow it. When the
// command ends, fails to start or outlives its time limit, the outcome
// goes to the update server as an app-command ping (event 41), provided a
// registered application allows usage statistics; the server stays up
// until that ping has been answered.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_APP_COMMAND_WEB_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_APP_COMMAND_WEB_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <variant>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/win/app_command_runner.h"

namespace updater {

// The outcome of one run, as the ping carries it.
struct AppCommandErrorParams {
  int32_t error_code = 0;
  int32_t extra_code1 = 0;
};

// Extra codes of the ping for a launch that failed and a run that had not
// ended at the time limit.
inline constexpr int32_t kAppCommandExtraLaunchFailed = 74105;
inline constexpr int32_t kAppCommandExtraTimedOut = 74106;

// (scope, application id, command id, outcome, reply with the ping's
// result).
using AppCommandPingCallback =
    base::RepeatingCallback<void(UpdaterScope,
                                 const std::string&,
                                 const std::string&,
                                 AppCommandErrorParams,
                                 base::OnceCallback<void(int)>)>;

class AppCommandWebImpl : public DualObjectImpl<IAppCommandWeb,
                                                IID_IAppCommandWebUser,
                                                IID_IAppCommandWebSystem> {
 public:
  AppCommandWebImpl();

  HRESULT RuntimeClassInitialize(UpdaterScope scope,
                                 const std::wstring& app_id,
                                 const std::wstring& command_id,
                                 AppCommandPingCallback ping_callback);

  // Makes and initialises one with the app-command ping; answers it with
  // its creation reference, or the failure of its initialisation.
  static HRESULT Create(UpdaterScope scope,
                        const std::wstring& app_id,
                        const std::wstring& command_id,
                        AppCommandWebImpl** object);

  // The app-command ping: sends event 41 for the application when a
  // registered application allows usage statistics, else answers 0.
  static void SendPing(UpdaterScope scope,
                       const std::string& app_id,
                       const std::string& command_id,
                       AppCommandErrorParams outcome,
                       base::OnceCallback<void(int)> reply);

  // How long the completion task waits for the command to end (900
  // seconds); a zero delta restores that.
  static void SetCompletionWaitForTesting(base::TimeDelta wait);

  IFACEMETHODIMP get_status(UINT* status) override;
  IFACEMETHODIMP get_exitCode(ULONG* exit_code) override;
  IFACEMETHODIMP get_output(BSTR* output) override;
  IFACEMETHODIMP execute(VARIANT substitution1,
                         VARIANT substitution2,
                         VARIANT substitution3,
                         VARIANT substitution4,
                         VARIANT substitution5,
                         VARIANT substitution6,
                         VARIANT substitution7,
                         VARIANT substitution8,
                         VARIANT substitution9) override;

  // A duplicate of the started process's handle; invalid before a launch.
  base::Process DuplicateProcess();

 private:
  ~AppCommandWebImpl() override;

  base::Lock lock_;
  base::Process process_;
  bool execute_in_progress_ = false;
  std::variant<base::SharedRef<AppCommandRunner>, HRESULT> app_command_runner_ =
      E_UNEXPECTED;
  UpdaterScope scope_ = UpdaterScope::kSystem;
  std::string app_id_;
  std::string command_id_;
  AppCommandPingCallback ping_callback_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_APP_COMMAND_WEB_IMPL_H_
