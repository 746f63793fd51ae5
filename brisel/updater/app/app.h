// The base of every mode of the updater program. A mode prepares itself in
// `Initialize`, starts its work from `FirstTaskRun`, and ends the main run
// loop by calling `Shutdown` with the process's exit code; `Run` returns
// that code after `Uninitialize`.
#ifndef BRISEL_UPDATER_APP_APP_H_
#define BRISEL_UPDATER_APP_APP_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class App : public base::ThreadSafeRefCounted<App> {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the mode on the calling thread, which must carry the main
  // sequence; called once per process.
  int Run();

  // Ends the run with `exit_code`; calls after the first, and calls before
  // the run loop exists, only log.
  void Shutdown(int exit_code);

  virtual UpdaterScope Scope() const;

 protected:
  friend class base::ThreadSafeRefCounted<App>;

  App();
  virtual ~App();

  // A nonzero result ends the run at once with that code.
  virtual int Initialize();
  virtual void Uninitialize();
  // Starts the mode's work; called before the run loop starts.
  virtual void FirstTaskRun() = 0;

 private:
  int RunTasks();

  base::OnceCallback<void(int)> quit_;
  const UpdaterScope updater_scope_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_H_
