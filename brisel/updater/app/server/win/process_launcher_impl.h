// The process launcher: lets an unelevated caller have the system-scope
// server run a command that an application registered for the system
// scope, and hands the caller a handle to the started process that can
// only wait on it and read its exit code. Of its four methods only
// LaunchCmdElevated works.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_PROCESS_LAUNCHER_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_PROCESS_LAUNCHER_IMPL_H_

#include <windows.h>

#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"

namespace updater {

// One implementation serves the four interfaces; each answers its own id
// in either scope, and IDispatch is refused.
class ProcessLauncherImpl : public IProcessLauncher2,
                            public IProcessLauncher2System,
                            public ComObjectBase {
 public:
  ProcessLauncherImpl();

  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;

  IFACEMETHODIMP LaunchCmdLine(LPCWSTR cmd_line) override;
  IFACEMETHODIMP LaunchBrowser(ULONG browser_type, LPCWSTR url) override;
  IFACEMETHODIMP LaunchCmdElevated(LPCWSTR app_guid,
                                   LPCWSTR cmd_id,
                                   ULONG caller_proc_id,
                                   ULONG_PTR* proc_handle) override;
  IFACEMETHODIMP LaunchCmdLineEx(LPCWSTR cmd_line,
                                 ULONG* server_proc_id,
                                 ULONG_PTR* proc_handle,
                                 ULONG_PTR* stdout_handle) override;

 private:
  ~ProcessLauncherImpl() override;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_PROCESS_LAUNCHER_IMPL_H_
