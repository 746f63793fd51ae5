// Named commands that a registered application leaves in the registry for
// other programs to run through the updater: loading one, checking where its
// program lies, formatting its command line with the caller's substitutions,
// and running it hidden with its output captured and its run recorded in the
// event history.
#ifndef BRISEL_UPDATER_WIN_APP_COMMAND_RUNNER_H_
#define BRISEL_UPDATER_WIN_APP_COMMAND_RUNNER_H_

#include <windows.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// How long a command may run before its run counts as timed out; the
// process itself is left running.
inline constexpr base::TimeDelta kAppCommandTimeLimit = base::Seconds(900);

// The process could not be started.
inline constexpr HRESULT kErrorAppCommandLaunchFailed =
    static_cast<HRESULT>(0x80040901);
// The process was still running at the time limit.
inline constexpr HRESULT kErrorAppCommandTimedOut =
    static_cast<HRESULT>(0x80040904);

class AppCommandRunner : public base::ThreadSafeRefCounted<AppCommandRunner> {
 public:
  explicit AppCommandRunner(std::wstring app_id);
  AppCommandRunner(const AppCommandRunner&) = delete;
  AppCommandRunner& operator=(const AppCommandRunner&) = delete;

  // Starts the command with `substitutions` for its placeholders and
  // returns once the process has started (S_OK, `process` set) or failed to
  // start. Each launch clears the output of the one before.
  HRESULT LaunchAppCommand(const std::vector<std::wstring>& substitutions,
                           base::Process& process);

  // True when the last run has ended; a zero `wait` only polls.
  bool TimedWait(base::TimeDelta wait);

  // Standard output and standard error of the last run, in arrival order.
  std::string GetOutput();

  const std::wstring& app_id() const { return app_id_; }
  const base::FilePath& executable() const { return executable_; }
  const std::vector<std::wstring>& parameters() const { return parameters_; }

 private:
  friend class base::ThreadSafeRefCounted<AppCommandRunner>;
  friend std::variant<base::SharedRef<AppCommandRunner>, HRESULT>
  ReadAppCommand(UpdaterScope scope,
                 const std::wstring& app_id,
                 const std::wstring& command_id);
  class LaunchState;

  virtual ~AppCommandRunner();

  // The run task, on a pool sequence of its own.
  void Run(base::SharedRef<LaunchState> state,
           std::wstring command_line,
           AppCommandEndEvent end_record);
  void AppendOutput(std::string_view chunk);

  const std::wstring app_id_;
  base::FilePath executable_;
  std::vector<std::wstring> parameters_;
  base::WaitableEvent completed_;
  base::Lock output_lock_;
  std::string output_;
};

// Loads command `command_id` of `app_id`: the command key's "CommandLine",
// or in the system scope the legacy "cmd" value of old applications. A
// registry failure is its HRESULT; a refused command E_INVALIDARG.
std::variant<base::SharedRef<AppCommandRunner>, HRESULT> ReadAppCommand(
    UpdaterScope scope,
    const std::wstring& app_id,
    const std::wstring& command_id);

// The commands of `app_id` marked "AutoRunOnOSUpgrade"; those that fail to
// load are skipped.
std::vector<base::SharedRef<AppCommandRunner>> ReadOsUpgradeAppCommands(
    UpdaterScope scope,
    const std::wstring& app_id);

// Splits `command_line` into its program and parameters and checks that the
// program is one the scope may run.
HRESULT GetAppCommandFormatComponents(UpdaterScope scope,
                                      const std::wstring& command_line,
                                      base::FilePath& executable,
                                      std::vector<std::wstring>& parameters);

// `parameter` with "%1" to "%9" replaced by the substitutions and "%%" by
// "%"; nothing for any other use of "%" or a missing substitution.
std::optional<std::wstring> FormatParameter(
    const std::wstring& parameter,
    const std::vector<std::wstring>& substitutions);

// The formatted parameters, each quoted where the splitter needs it, joined
// by spaces; nothing when one fails to format.
std::optional<std::wstring> FormatAppCommandLine(
    const std::vector<std::wstring>& parameters,
    const std::vector<std::wstring>& substitutions);

// Replaces the run time limit for tests; a zero delta restores it.
void SetAppCommandTimeLimitForTesting(base::TimeDelta time_limit);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_APP_COMMAND_RUNNER_H_
