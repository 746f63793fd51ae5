/*
 * Turns a registry command line into a program plus parameter templates, then fills the templates
 * and runs the program on a pool sequence. ReadAppCommand finds the line and returns a runner only
 * once GetAppCommandFormatComponents has accepted its program for the scope. LaunchAppCommand
 * formats the substitutions, writes the start record, posts Run and blocks until the process
 * exists or has failed to start. Run stays with the process until it exits or the time limit
 * passes, then queues the end record and signals completion. The two threads meet in a
 * LaunchState, handed over through its event.
 */
#include "brisel/updater/win/app_command_runner.h"

#include <shellapi.h>

#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include "base/command_line.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/updater/util/app_registry.h"

namespace updater {
namespace {

// The legacy command of old applications, read from the application's key.
constexpr wchar_t kLegacyCommandId[] = L"cmd";
constexpr wchar_t kRegValueName[] = L"name";
constexpr wchar_t kRegValueCommandLine[] = L"CommandLine";
constexpr wchar_t kRegValueAutoRunOnOSUpgrade[] = L"AutoRunOnOSUpgrade";
// Only this application, up to this version, still writes the legacy form.
constexpr wchar_t kLegacyAppNamePrefix[] = L"Quorvia";
constexpr char kLastLegacyVersion[] = "110.0.5435.0";

// Zero stands for no override. Atomic, because the run task loads it on a pool thread while a test
// may store it from another.
std::atomic<int64_t> g_time_limit_for_testing_us{0};

base::TimeDelta AppCommandTimeLimit() {
  const int64_t override_us = g_time_limit_for_testing_us.load();
  return override_us ? base::Microseconds(override_us) : kAppCommandTimeLimit;
}

// Registry calls report Win32 codes, so a missing key (2) becomes 0x80070002. Callers pass
// failures only, since ERROR_SUCCESS would turn into S_OK and look like a good result.
HRESULT HResultFromRegistryError(LONG error) {
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(error));
}

std::string Utf8(const std::wstring& text) {
  return base::ConvertWideToUTF8(text);
}

std::string Join(const std::vector<std::wstring>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      joined += ',';
    joined += Utf8(items[i]);
  }
  return joined;
}

REGSAM QueryAccess() {
  return Wow6432Access(KEY_QUERY_VALUE);
}

// The command line of the legacy "cmd" value, or the refusal.
std::variant<std::wstring, HRESULT> LoadLegacyProcessLauncherFormat(
    const std::wstring& app_id,
    const std::wstring& command_id) {
  std::wstring pv;
  std::wstring name;
  // Case matters here, although registry value names ignore it, so "CMD" is refused. Without a
  // match `pv` and `name` stay empty and the warning below shows blanks for them.
  if (command_id == kLegacyCommandId) {
    base::win::RegistryKey app_key;
    const LONG open_error = app_key.Open(
        HKEY_LOCAL_MACHINE, GetAppClientsKey(app_id).c_str(), QueryAccess());
    if (open_error != ERROR_SUCCESS)
      return HResultFromRegistryError(open_error);
    app_key.ReadValue(kRegValuePv, &pv);
    app_key.ReadValue(kRegValueName, &name);
    const base::Version version(Utf8(pv));
    // The bound is inclusive: 110.0.5435.0 still loads and 110.0.5436.0 does not. Validity is
    // tested first, so that an unparsable `pv` is refused and not compared.
    if (version.IsValid() &&
        version.CompareTo(base::Version(kLastLegacyVersion)) <= 0 &&
        name.starts_with(kLegacyAppNamePrefix)) {
      std::wstring command_line;
      const LONG read_error =
          app_key.ReadValue(command_id.c_str(), &command_line);
      if (read_error != ERROR_SUCCESS)
        return HResultFromRegistryError(read_error);
      return command_line;
    }
  }
  LOG(WARNING) << "LoadLegacyProcessLauncherFormat"
               << "Legacy ProcessLauncher format not supported, use more "
                  "secure AppCommand format: "
               << Utf8(app_id) << ": " << Utf8(pv) << ": " << Utf8(name) << ": "
               << Utf8(command_id);
  return E_INVALIDARG;
}

// A system-scope command runs with the updater's rights, so its program
// must lie inside a program-files directory, which only administrators can
// write.
bool IsSecureAppCommandExePath(UpdaterScope scope, const base::FilePath& exe) {
  // What a relative path names depends on the directory or search path at launch, so both scopes
  // refuse it.
  if (!exe.IsAbsolute())
    return false;
  if (scope != UpdaterScope::kSystem)
    return true;
  // The parent test compares components only, so "..\" could climb out of
  // the directory it names.
  if (exe.ReferencesParent())
    return false;
  // A directory that cannot be looked up is skipped, and the others still count. No directory is
  // its own parent, so the bare Program Files path is refused as well.
  for (const int key :
       {base::ProgramFiles, base::ProgramFilesX86, base::ProgramFiles6432}) {
    base::FilePath directory;
    if (base::PathRegistry::Get(key, &directory) && directory.IsParent(exe))
      return true;
  }
  return false;
}

}  // namespace

// Shared by one launch and its run task.
class AppCommandRunner::LaunchState
    : public base::ThreadSafeRefCounted<LaunchState> {
 public:
  LaunchState() = default;

  // Written by the run task before `launched` is signalled; read by the
  // launching call only after.
  std::optional<base::Process> process;
  // Stored when the wait for the process ends. The launching call reads it only if `process` is
  // empty, and then it was the signal at the end of Run that woke it.
  std::optional<HRESULT> result;
  std::optional<int32_t> exit_code;
  base::WaitableEvent launched;

 private:
  friend class base::ThreadSafeRefCounted<LaunchState>;
  virtual ~LaunchState() = default;
};

AppCommandRunner::AppCommandRunner(std::wstring app_id)
    : app_id_(std::move(app_id)) {}

AppCommandRunner::~AppCommandRunner() = default;

// Refusals happen on the calling thread, before anything is posted, and leave `process` alone.
// Once the task is posted, Run owns the end record. `output_` and `completed_` belong to the
// runner and not to one launch, so they describe a single run only while launches do not overlap.
HRESULT AppCommandRunner::LaunchAppCommand(
    const std::vector<std::wstring>& substitutions,
    base::Process& process) {
  AppCommandStartEvent start;
  start.SetAppId(Utf8(app_id_));
  // Writes both records at once, so a launch that is refused still has its end in the history. The
  // error goes into the start record; the outer zeros appear there as "category" and "extracode1".
  const auto refuse = [&start](HRESULT error) {
    start.AddError({0, error, 0});
    start.WriteStartAndCreateEnd().WriteAsync();
    return error;
  };

  if (executable_.empty())
    return refuse(E_UNEXPECTED);

  VLOG(2) << "Run"
          << ": " << executable_ << ": " << Join(parameters_) << " : "
          << Join(substitutions);

  // Formatted before the output is cleared, so a bad substitution leaves the results of the
  // previous run readable.
  const std::optional<std::wstring> formatted =
      FormatAppCommandLine(parameters_, substitutions);
  if (!formatted) {
    LOG(ERROR) << "Run"
               << "!command_line_parameters";
    return refuse(E_INVALIDARG);
  }
  const std::wstring command_line =
      base::QuoteArgument(executable_.value()) + L" " + *formatted;
  VLOG(2) << "Run"
          << ": " << Utf8(command_line);

  if (!executable_.IsAbsolute()) {
    LOG(ERROR) << "Run"
               << "!executable_.IsAbsolute(): " << executable_;
    return refuse(E_INVALIDARG);
  }

  {
    base::AutoLock lock(output_lock_);
    output_.clear();
  }
  // Reset before the task is posted. Done later, it could wipe out the signal of a short run and
  // leave its waiters hanging; not done, TimedWait would answer for the run before.
  completed_.Reset();

  start.SetCommandLine(Utf8(command_line));
  AppCommandEndEvent end = start.WriteStartAndCreateEnd();

  auto state = base::MakeSharedRef<LaunchState>();
  const base::SharedRef<base::SequenceTaskRunner> runner =
      base::CreateSequenceTaskRunner(
          base::TaskAttributes()
              .MayBlock()
              .WithBaseSyncPrimitives()
              .WithPriority(base::TaskPriority::kUserVisible));
  // The task holds references to the runner and the state, so both outlive a caller that lets go
  // of the runner while the command still runs.
  runner->PostTask(
      FROM_HERE, base::BindOnce(&AppCommandRunner::Run,
                                base::SharedRef<AppCommandRunner>(this), state,
                                command_line, std::move(end)));

  state->launched.Wait(FROM_HERE);

  if (state->process) {
    process = state->process->Duplicate();
    VLOG(2) << "Run"
            << ": Started process with PID: " << process.Pid();
    return S_OK;
  }
  const HRESULT error = state->result.value_or(E_UNEXPECTED);
  LOG(ERROR) << "Run"
             << ": base::LaunchProcess failed: " << std::hex
             << static_cast<unsigned long>(error);
  return error;
}

// GetAppOutputWithTimeout starts the process, feeds the observer and returns at exit or at the
// limit. Its status then selects the error for the end record: none, timed out or failed to
// launch. After a timeout the recorded output is what had arrived by then.
void AppCommandRunner::Run(base::SharedRef<LaunchState> state,
                           std::wstring command_line,
                           AppCommandEndEvent end_record) {
  base::ProcessLaunchOptions options;
  options.hide_window = true;
  options.no_feedback_cursor = true;

  // The first call hands the process to the launching thread, even if it brings no bytes. `state`
  // is captured by reference, which relies on the observer not being called after this function
  // returns.
  const base::AppOutputObserver observer = [this, &state](
                                               const base::Process& process,
                                               std::span<const char> bytes) {
    // Stored before the signal, because the launching thread reads `process` as soon as it wakes.
    // Later calls leave it unchanged.
    if (!state->process) {
      state->process = process.Duplicate();
      VLOG(1) << "AppCommand pid: " << process.Pid();
      state->launched.Signal();
    }
    if (!bytes.empty()) {
      const std::string_view chunk(bytes.data(), bytes.size());
      VLOG(1) << "AppCommand output: " << chunk;
      AppendOutput(chunk);
    }
  };

  int exit_code = 0;
  base::AppOutputStatus status = base::AppOutputStatus::kLaunchFailed;
  const bool exited = base::GetAppOutputWithTimeout(
      command_line, /*include_standard_error=*/true, /*output=*/nullptr,
      &exit_code, AppCommandTimeLimit(), options, observer, &status);
  // Kept only after a real exit; otherwise the initial 0 would be recorded as if the program had
  // succeeded.
  if (exited && status == base::AppOutputStatus::kExited)
    state->exit_code = exit_code;

  // A nonzero exit code is no error here: the result stays S_OK and the code is recorded by
  // itself.
  HRESULT result = S_OK;
  if (status == base::AppOutputStatus::kStillRunning) {
    // The process is left running; only the wait ends.
    VLOG(1) << "AppCommand timed out";
    result = kErrorAppCommandTimedOut;
  } else if (status == base::AppOutputStatus::kLaunchFailed) {
    VLOG(1) << "AppCommand failed to launch";
    result = kErrorAppCommandLaunchFailed;
  }
  state->result = result;

  if (FAILED(result))
    end_record.AddError({0, result, 0});
  if (state->exit_code)
    end_record.SetExitCode(*state->exit_code);
  std::string output = GetOutput();
  if (!output.empty())
    end_record.SetOutput(std::move(output));
  // Queued before the run counts as ended, so a caller that waited sees a
  // history that already holds the run's end; and `completed` before
  // `launched`, so a failed launch has ended when LaunchAppCommand returns.
  end_record.WriteAsync();
  completed_.Signal();
  state->launched.Signal();
}

void AppCommandRunner::AppendOutput(std::string_view chunk) {
  base::AutoLock lock(output_lock_);
  output_.append(chunk);
}

// A refused launch does not touch the event, so the answer then still concerns the run before it.
bool AppCommandRunner::TimedWait(base::TimeDelta wait) {
  return completed_.TimedWait(wait, FROM_HERE);
}

std::string AppCommandRunner::GetOutput() {
  base::AutoLock lock(output_lock_);
  return output_;
}

// The legacy value is tried only in the system scope, and only when the command key or its
// "CommandLine" cannot be read; a line that was read but then refused does not fall back. Legacy
// lines pass the same path check. In the system scope the legacy lookup's error replaces the first
// one.
std::variant<base::SharedRef<AppCommandRunner>, HRESULT> ReadAppCommand(
    UpdaterScope scope,
    const std::wstring& app_id,
    const std::wstring& command_id) {
  std::wstring command_line;
  base::win::RegistryKey command_key;
  LONG error = command_key.Open(ScopeToRegistryRoot(scope),
                                GetAppCommandKey(app_id, command_id).c_str(),
                                QueryAccess());
  if (error == ERROR_SUCCESS)
    error = command_key.ReadValue(kRegValueCommandLine, &command_line);
  if (error != ERROR_SUCCESS) {
    if (scope != UpdaterScope::kSystem)
      return HResultFromRegistryError(error);
    std::variant<std::wstring, HRESULT> legacy =
        LoadLegacyProcessLauncherFormat(app_id, command_id);
    if (std::holds_alternative<HRESULT>(legacy))
      return std::get<HRESULT>(legacy);
    command_line = std::move(std::get<std::wstring>(legacy));
  }

  auto runner = base::MakeSharedRef<AppCommandRunner>(app_id);
  const HRESULT result = GetAppCommandFormatComponents(
      scope, command_line, runner->executable_, runner->parameters_);
  if (FAILED(result))
    return result;
  return runner;
}

std::vector<base::SharedRef<AppCommandRunner>> ReadOsUpgradeAppCommands(
    UpdaterScope scope,
    const std::wstring& app_id) {
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring commands_key =
      GetAppClientsKey(app_id) + L"\\" + kRegKeyCommands;
  std::vector<base::SharedRef<AppCommandRunner>> runners;
  for (base::win::RegistryKeyIterator it(root, commands_key.c_str(),
                                         KEY_WOW64_32KEY);
       it.Valid(); it.Advance()) {
    const std::wstring command_id = it.Name();
    base::win::RegistryKey command_key;
    DWORD auto_run = 0;
    // Left out are commands whose key does not open, whose mark cannot be read as a DWORD, or
    // whose mark is 0. Both 1 and 2 count as marked.
    if (command_key.Open(root, (commands_key + L"\\" + command_id).c_str(),
                         QueryAccess()) != ERROR_SUCCESS ||
        command_key.ReadValueDW(kRegValueAutoRunOnOSUpgrade, &auto_run) !=
            ERROR_SUCCESS ||
        !auto_run) {
      continue;
    }
    // Loading by id puts these commands through the same path check as others, and a refused one
    // does not stop the loop.
    std::variant<base::SharedRef<AppCommandRunner>, HRESULT> runner =
        ReadAppCommand(scope, app_id, command_id);
    if (auto* loaded = std::get_if<base::SharedRef<AppCommandRunner>>(&runner))
      runners.push_back(std::move(*loaded));
  }
  return runners;
}

// The outputs are written after the last check, so a refusal leaves the caller's values as they
// were. Parameters lose their quotes in the split but keep placeholders such as "%1" for the
// launch to fill.
HRESULT GetAppCommandFormatComponents(UpdaterScope scope,
                                      const std::wstring& command_line,
                                      base::FilePath& executable,
                                      std::vector<std::wstring>& parameters) {
  VLOG(2) << "GetAppCommandFormatComponents"
          << ": " << (scope == UpdaterScope::kSystem ? "System" : "User")
          << ": " << Utf8(command_line);

  // The splitter answers an empty line with this program's own path, which
  // the registry never named.
  int num_args = 0;
  wchar_t** argv = command_line.find_first_not_of(L" \t") == std::wstring::npos
                       ? nullptr
                       : ::CommandLineToArgvW(command_line.c_str(), &num_args);
  if (!argv || num_args < 1) {
    LOG(ERROR) << "GetAppCommandFormatComponents"
               << "!argv || num_args < 1: " << num_args;
    if (argv)
      ::LocalFree(argv);
    return E_INVALIDARG;
  }
  const std::vector<std::wstring> args(argv, argv + num_args);
  ::LocalFree(argv);

  // The path checked is the one Windows splits out. An unquoted C:\Program Files\Co\app.exe ends
  // at the blank, so the program becomes C:\Program and the system scope refuses it.
  const base::FilePath exe(args[0]);
  if (!IsSecureAppCommandExePath(scope, exe)) {
    LOG(WARNING) << "GetAppCommandFormatComponents"
                 << ": !IsSecureAppCommandExePath(scope, exe): " << exe;
    return E_INVALIDARG;
  }
  executable = exe;
  parameters.assign(args.begin() + 1, args.end());
  return S_OK;
}

// One pass from left to right. With the substitutions A and B, "%2x" gives "Bx", "%%1" gives "%1"
// and "%12" gives "A2", since a placeholder is a single digit. Substituted text is appended whole
// and not scanned again.
std::optional<std::wstring> FormatParameter(
    const std::wstring& parameter,
    const std::vector<std::wstring>& substitutions) {
  std::wstring formatted;
  for (size_t i = 0; i < parameter.size(); ++i) {
    if (parameter[i] != L'%') {
      formatted.push_back(parameter[i]);
      continue;
    }
    if (++i == parameter.size())
      return std::nullopt;
    const wchar_t next = parameter[i];
    if (next == L'%') {
      formatted.push_back(L'%');
    } else if (next >= L'1' && next <= L'9') {
      // "%1" is index 0. With two substitutions "%3" is index 2, which is out of range and fails
      // instead of vanishing from the line.
      const size_t index = static_cast<size_t>(next - L'1');
      if (index >= substitutions.size())
        return std::nullopt;
      formatted.append(substitutions[index]);
    } else {
      return std::nullopt;
    }
  }
  return formatted;
}

// Values go into parameters that are already split, and quoting comes after that, so a blank or
// quote in a substitution cannot start a new argument: "--x" and "%1" with "a b" give --x "a b".
// No parameters give an empty line, which is a success and differs from nothing.
std::optional<std::wstring> FormatAppCommandLine(
    const std::vector<std::wstring>& parameters,
    const std::vector<std::wstring>& substitutions) {
  std::wstring command_line;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const std::optional<std::wstring> formatted =
        FormatParameter(parameters[i], substitutions);
    if (!formatted) {
      VLOG(1) << "FormatAppCommandLine"
              << " FormatParameter failed: " << Utf8(parameters[i]) << ": "
              << substitutions.size();
      return std::nullopt;
    }
    if (i)
      command_line.push_back(L' ');
    // QuoteArgument also keeps an empty parameter as one argument, so an
    // empty substitution cannot shift the arguments after it.
    command_line.append(base::QuoteArgument(*formatted));
  }
  return command_line;
}

// Applies to the whole process, and to a run only if its wait has not begun yet.
void SetAppCommandTimeLimitForTesting(base::TimeDelta time_limit) {
  g_time_limit_for_testing_us.store(time_limit.InMicroseconds());
}

}  // namespace updater
