#include "brisel/updater/app/app.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/run_loop.h"
#include "base/threading/thread_restrictions.h"
#include "brisel/updater/updater_helper.h"

namespace updater {

App::App() : updater_scope_(GetUpdaterScope()) {}

App::~App() = default;

UpdaterScope App::Scope() const {
  return updater_scope_;
}

int App::Initialize() {
  return 0;
}

void App::Uninitialize() {}

int App::Run() {
  if (const int result = Initialize(); result != 0) {
    return result;
  }
  const int exit_code = RunTasks();
  Uninitialize();
  return exit_code;
}

int App::RunTasks() {
  // Blocking work of a mode belongs on the thread pool, never on the main
  // sequence that serves every caller.
  base::ScopedDisallowBlocking no_blocking;
  int exit_code = 0;
  base::RunLoop loop;
  quit_ = base::BindOnce(
      [](base::RepeatingClosure quit_when_idle, int* code_out, int code) {
        *code_out = code;
        quit_when_idle.Run();
      },
      loop.MakeQuitWhenIdleCallback(), &exit_code);
  FirstTaskRun();
  loop.Run(base::Location("RunTasks", __FILE__, __LINE__));
  return exit_code;
}

void App::Shutdown(int exit_code) {
  VLOG(1) << "Shutdown"
          << ": " << exit_code;
  if (quit_.is_null()) {
    return;
  }
  base::OnceCallback<void(int)> quit = std::move(quit_);
  if (UpdaterHelper* helper = GetUpdaterHelper()) {
    // The loop keeps running until the maker's hook has flushed its
    // telemetry and hands the exit code on.
    helper->OnAppShutdown(base::BindOnce(
        [](base::SharedRef<App> app, base::OnceCallback<void(int)> quit,
           int exit_code) { std::move(quit).Run(exit_code); },
        base::SharedRef<App>(this), std::move(quit), exit_code));
    return;
  }
  std::move(quit).Run(exit_code);
}

}  // namespace updater
