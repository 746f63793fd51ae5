/*
 * Turns the switches of a command line into one mode by testing for them in a fixed order, so the
 * order of the tests settles which mode wins when several switches are present. The winning branch
 * makes its app object, runs it and passes its result up as the exit code. A separate lookup with
 * its own list names the mode for logging and has no influence on what runs.
 */
#include "brisel/updater/main/mode_dispatch.h"

#include "base/command_line.h"
#include "base/logging.h"
#include "brisel/updater/app/app_install.h"
#include "brisel/updater/app/app_patch_worker.h"
#include "brisel/updater/app/app_recover.h"
#include "brisel/updater/app/app_server_win.h"
#include "brisel/updater/app/app_uninstall.h"
#include "brisel/updater/app/app_uninstall_self.h"
#include "brisel/updater/app/app_unzip_worker.h"
#include "brisel/updater/app/app_update.h"
#include "brisel/updater/app/app_update_apps.h"
#include "brisel/updater/app/app_wake.h"
#include "brisel/updater/app/app_wakeall.h"
#include "brisel/updater/app/server/win/updater_service_delegate.h"
#include "brisel/updater/app/service_clients.h"

namespace updater {
namespace {

constexpr int kErrorUnknownCommandLine = 75009;

bool HasInstallSwitch(const base::CommandLine& command_line) {
  return command_line.HasSwitch("install") || command_line.HasSwitch("handoff");
}

int RunInstall(const base::CommandLine& command_line) {
  return MakeAppInstall(command_line.HasSwitch("silent"), MakeServiceClients())
      ->Run();
}

}  // namespace

int RunModeForCommandLine(const base::CommandLine& command_line) {
  // Recovery comes first, and its failure ends the run: with "--force-install --install", a
  // recovery result of 5 is returned and no install starts, while 0 goes on to the install.
  if (command_line.HasSwitch("force-install")) {
    const int recovered = MakeAppRecover(MakeServiceClients())->Run();
    if (recovered != 0 || !HasInstallSwitch(command_line)) {
      return recovered;
    }
    return RunInstall(command_line);
  }
  if (HasInstallSwitch(command_line)) {
    return RunInstall(command_line);
  }
  if (command_line.HasSwitch("server")) {
    return MakeAppServer()->Run();
  }
  if (command_line.HasSwitch("update")) {
    return MakeAppUpdate()->Run();
  }
  if (command_line.HasSwitch("update-apps")) {
    return MakeAppUpdateApps(MakeServiceClients())->Run();
  }
  if (command_line.HasSwitch("windows-service")) {
    return RunWindowsService();
  }
  // Makes no app: getting this far through process startup is enough for a 0.
  if (command_line.HasSwitch("healthcheck")) {
    return 0;
  }
  if (command_line.HasSwitch("uninstall") ||
      command_line.HasSwitch("uninstall-if-unused")) {
    return MakeAppUninstall()->Run();
  }
  if (command_line.HasSwitch("uninstall-self")) {
    return MakeAppUninstallSelf()->Run();
  }
  if (command_line.HasSwitch("recover") ||
      command_line.HasSwitch("browser-version")) {
    return MakeAppRecover(MakeServiceClients())->Run();
  }
  if (command_line.HasSwitch("wake")) {
    return MakeAppWake(MakeServiceClients())->Run();
  }
  if (command_line.HasSwitch("wake-all")) {
    return MakeAppWakeAll()->Run();
  }
  if (command_line.HasSwitch("patch-worker")) {
    return MakeAppPatchWorker()->Run();
  }
  if (command_line.HasSwitch("unzip-worker")) {
    return MakeAppUnzipWorker()->Run();
  }
  // "net-worker" ends here although the name list knows it. UpdaterMain handles "test" and
  // "crash-handler" before it dispatches.
  VLOG(1) << "Unknown command line switch.";
  return kErrorUnknownCommandLine;
}

std::string ModeNameForCommandLine(const base::CommandLine& command_line) {
  // The order decides the name: "--uninstall --uninstall-self" is named "uninstall-self", though
  // the dispatch runs the plain uninstall.
  static constexpr const char* kNames[] = {
      "windows-service",
      "crash-handler",
      "install",
      "recover",
      "server",
      "test",
      "uninstall-if-unused",
      "uninstall-self",
      "uninstall",
      "update",
      "wake",
      "wake-all",
      "healthcheck",
      "handoff",
      "net-worker",
      "unzip-worker",
      "patch-worker",
  };
  for (const char* name : kNames) {
    if (command_line.HasSwitch(name)) {
      return name;
    }
  }
  // Tried last, so a listed switch wins: "--browser-version --wake" is named "wake".
  return command_line.HasSwitch("browser-version") ? "recover" : "";
}

}  // namespace updater
