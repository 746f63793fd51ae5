/*
 * Sets up crash reporting in a process and also runs the separate handler process that serves it.
 * StartCrashReporter launches this same executable with the crash-handler switch, and
 * RunCrashHandler is the entry point for that launch. InitializeCrashReporting opens the report
 * database, installs the dump hooks, logs earlier reports and then applies the upload consent. The
 * crash keys describe the command line, with secret tag values masked before they are stored. Both
 * sides find the database through EnsureCrashDatabasePath, so they must be given the same scope.
 */
#include "brisel/updater/crash_client.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/environment.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/crash_kit/crash_handler.h"
#include "brisel/updater/crash_kit/crash_kit_client.h"
#include "brisel/updater/crash_kit/crash_report_database.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/usage_stats_permissions.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

// MakeCrashHandlerArguments adds this switch and RunCrashHandler requires it and strips it again,
// so the two must stay in step.
constexpr char kCrashHandlerSwitch[] = "crash-handler";
constexpr char kSystemSwitch[] = "system";
constexpr char kMonitorSelfSwitch[] = "monitor-self";
constexpr char kMonitorSelfArgumentSwitch[] = "monitor-self-argument";
constexpr char kUsageStatsEnabledVariable[] = "BRACKENFOLD_USAGE_STATS_ENABLED";
constexpr size_t kNumSwitchesLength = 4;
constexpr size_t kReportsLogged = 5;

// Null means that no filter is set. It is atomic because a filter may be exchanged on one thread
// while another is running it.
std::atomic<WindowProcExceptionFilter> g_window_proc_filter{nullptr};

int HandleWindowProcException(EXCEPTION_POINTERS* exception) {
  crash_kit::CrashKitClient::Get().DumpForException(exception);
  // The same answer RunWindowProcExceptionFilter gives with no filter set, so installing this one
  // adds a dump without changing the result its caller sees.
  return 0;
}

void DumpWithoutCrashingNow() {
  crash_kit::CrashKitClient::Get().DumpWithoutCrash();
}

std::string CommandLineEntry(const std::wstring& entry) {
  return base::ConvertWideToUTF8(entry);
}

// The numbered switch keys, made on demand and never freed: the store keeps
// the names by pointer.
struct SwitchKeys {
  // A deque, because push_back leaves existing elements where they are. In a vector, growth would
  // move the strings and leave the stored name pointers dangling.
  std::deque<std::string> names;
  // Grows in step with `names`: index 0 is "switch-1", index 1 is "switch-2".
  std::vector<base::debug::CrashKeyString*> keys;
};

SwitchKeys& GetSwitchKeys() {
  static SwitchKeys* const keys = new SwitchKeys();
  return *keys;
}

}  // namespace

CrashClient::CrashClient() = default;

CrashClient::~CrashClient() = default;

CrashClient* CrashClient::GetInstance() {
  // Never deleted, so code that runs late during process exit can still use the instance.
  static CrashClient* const instance = new CrashClient();
  return instance;
}

bool CrashClient::InitializeCrashReporting(UpdaterScope scope) {
  // The flag is set before anything can fail, so a second call ends the process even when the
  // first returned false. There is no retry.
  CHECK(!initialized_);
  initialized_ = true;
  const std::optional<base::FilePath> path = EnsureCrashDatabasePath(scope);
  if (!path) {
    LOG(ERROR) << "Failed to get the database path.";
    return false;
  }
  database_ = OpenCrashDatabase(scope, *path);
  if (!database_) {
    LOG(ERROR) << "Failed to initialize Crashpad database.";
    return false;
  }
  base::debug::SetDumpWithoutCrashingFunction(&DumpWithoutCrashingNow);
  // The exchange has already happened when the result is tested: a non-null result means an
  // earlier filter was replaced. This is logged but does not make initialization fail.
  if (SetWindowProcExceptionFilter(&HandleWindowProcException)) {
    LOG(ERROR) << "Exception filter already present";
  }
  LogCrashReports(*database_);
  // Consent comes last because it is stored through the open database; the early returns above
  // leave the upload setting untouched.
  ApplyCrashUploadConsent(*database_, scope);
  return true;
}

void LogCrashReports(const crash_kit::CrashReportDatabase& database) {
  base::File::Error error = base::File::FILE_OK;
  const std::vector<crash_kit::CrashReport> completed =
      database.GetCompletedReports(&error);
  if (error != base::File::FILE_OK) {
    LOG(ERROR) << "Failed to fetch completed crash reports: " << error;
  } else {
    VLOG(1) << "Found " << completed.size() << " completed crash reports";
    // Sorted in a copy, as `completed` is const. The count above covers all reports while the
    // details stop at kReportsLogged: with eight reports, "Found 8" is followed by the five
    // newest.
    std::vector<crash_kit::CrashReport> newest_first = completed;
    std::sort(newest_first.begin(), newest_first.end(),
              [](const auto& a, const auto& b) {
                return a.creation_time > b.creation_time;
              });
    for (size_t i = 0; i < newest_first.size() && i < kReportsLogged; ++i) {
      const crash_kit::CrashReport& report = newest_first[i];
      VLOG(1) << "Crash since last run: ID \"" << report.id << "\", created at "
              << report.creation_time << ", " << report.upload_attempts
              << " upload attempts, file path \"" << report.file_path
              << "\", unique ID \"" << report.uuid
              << "\"; uploaded: " << (report.uploaded ? "yes" : "no");
    }
  }
  // Runs even when fetching the completed reports failed, so one unreadable list does not hide the
  // other.
  const std::vector<crash_kit::CrashReport> pending =
      database.GetPendingReports(&error);
  if (error != base::File::FILE_OK) {
    LOG(ERROR) << "Failed to fetch pending crash reports: " << error;
    return;
  }
  VLOG(1) << "Found " << pending.size() << " pending crash reports";
  for (const crash_kit::CrashReport& report : pending) {
    VLOG(1) << "Crash since last run: (pending), created at "
            << report.creation_time << ", " << report.upload_attempts
            << " upload attempts, file path \"" << report.file_path
            << "\", unique ID \"" << report.uuid << "\"";
  }
}

// Only the system scope narrows access to the system and administrators; a user's database keeps
// the permissions of the folder it is in. Gives null when the database cannot be initialized.
std::unique_ptr<crash_kit::CrashReportDatabase> OpenCrashDatabase(
    UpdaterScope scope,
    const base::FilePath& path) {
  // The service's dumps hold its memory: request bodies, installer data,
  // tokens.
  return crash_kit::CrashReportDatabase::Initialize(
      path,
      scope == UpdaterScope::kSystem
          ? crash_kit::CrashReportDatabase::Access::kSystemAndAdministrators
          : crash_kit::CrashReportDatabase::Access::kInherited);
}

std::map<std::string, std::string> MakeCrashAnnotations(
    const std::string& version) {
  return {
      {"ver", version},
      {"prod", "Quorvia Updater"},
      {"sentry[tags][ver]", version},
      {"sentry[tags][prod]", "Quorvia Updater"},
      {"sentry[tags][plat]", "Win64"},
      {"sentry[release]", "ferrow@" + version},
      {"sentry[user][ip_address]", "{{auto}}"},
  };
}

// `current_command_line` is that of the launching process; only its monitor-self switch is carried
// over. In the system scope with that switch the result is --crash-handler, --system,
// --monitor-self, --monitor-self-argument=--system.
std::vector<std::string> MakeCrashHandlerArguments(
    UpdaterScope scope,
    const base::CommandLine& current_command_line) {
  std::vector<std::string> arguments = {"--" + std::string(kCrashHandlerSwitch)};
  if (scope == UpdaterScope::kSystem) {
    arguments.push_back("--" + std::string(kSystemSwitch));
  }
  if (current_command_line.HasSwitch(kMonitorSelfSwitch)) {
    arguments.push_back("--" + std::string(kMonitorSelfSwitch));
    if (scope == UpdaterScope::kSystem) {
      // The value is itself a switch, and the whole is one argument, so "--system" is not taken as
      // a separate entry.
      arguments.push_back("--" + std::string(kMonitorSelfArgumentSwitch) +
                          "=--system");
    }
  }
  return arguments;
}

// Nothing is returned: each failure is logged and the process goes on without a handler.
void StartCrashReporter(UpdaterScope scope, const std::string& version) {
  base::FilePath handler;
  if (!base::PathRegistry::Get(base::ExecutableFile, &handler)) {
    LOG(ERROR) << "Failed to get the crash handler's path.";
    return;
  }
  const std::optional<base::FilePath> database = EnsureCrashDatabasePath(scope);
  if (!database) {
    LOG(ERROR) << "Failed to get the database path.";
    return;
  }
  // The handler writes the dumps: the folders are closed before it starts.
  if (!OpenCrashDatabase(scope, *database)) {
    LOG(ERROR) << "Failed to initialize Crashpad database.";
    return;
  }
  std::vector<base::FilePath> attachments;
  // A log or history path that cannot be determined only shortens the list of attachments; it does
  // not stop the handler from starting.
  if (std::optional<base::FilePath> log = GetLogFilePath(scope)) {
    attachments.push_back(*log);
  }
  if (std::optional<base::FilePath> history = GetHistoryFilePath(scope)) {
    attachments.push_back(*history);
  }
  const std::string url = CreateExternalConstants()->CrashUploadUrl().UrlSpec();
  const bool started = crash_kit::CrashKitClient::Get().StartHandler(
      handler, *database, url, MakeCrashAnnotations(version),
      MakeCrashHandlerArguments(scope, base::CommandLine::HasCurrent()
                                           ? *base::CommandLine::Current()
                                           : base::CommandLine()),
      attachments);
  VLOG(1) << (started ? "Crash handler launched and ready."
                      : "Failed to start handler.");
}

int RunCrashHandler() {
  // A copy, so removing switches leaves the process's own command line as it was.
  base::CommandLine command_line = *base::CommandLine::Current();
  CHECK(command_line.HasSwitch(kCrashHandlerSwitch));
  // These switches are meant for the updater, not for the handler's own parser, so they are taken
  // out before the rest is passed on.
  for (const char* name :
       {kCrashHandlerSwitch, kSystemSwitch, "enable-logging", "vmodule"}) {
    command_line.RemoveSwitch(name);
  }
  std::vector<std::string> args;
  for (const std::wstring& entry : command_line.argv()) {
    args.push_back(CommandLineEntry(entry));
  }
  return crash_kit::HandlerMain(args);
}

void InitializeCrashKeys() {
  base::debug::CrashAnnotationList::Register();
  base::debug::InitCrashKeyImplementation();
}

// May be called again with another command line: keys are reused and leftovers cleared. For a
// program name followed by --a, --b and --c, with `skip` matching --b, num-switches is 3, switch-1
// is --a and switch-2 is --c. A switch-3 from an earlier call is emptied.
void SetCrashKeysFromCommandLine(
    const base::CommandLine& command_line,
    const std::function<bool(std::string_view)>& skip) {
  static base::debug::CrashKeyString* const num_switches =
      base::debug::AllocateCrashKey("num-switches", base::debug::Size32);
  const std::vector<std::wstring>& argv = command_line.argv();
  // The first entry is the program itself. The empty case is handled apart because size_t would
  // wrap around on 0 - 1.
  const size_t entries = argv.empty() ? 0 : argv.size() - 1;
  std::string count = base::NumberToString(static_cast<unsigned long long>(entries));
  count.resize(std::min(count.size(), kNumSwitchesLength));
  base::debug::SetCrashKey(num_switches, count);

  SwitchKeys& switch_keys = GetSwitchKeys();
  size_t recorded = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    // The tag may carry an enrollment token and installer data; reports
    // leave the machine.
    const std::string entry =
        MaskSecretTagValuesInArgument(CommandLineEntry(argv[i]));
    // The filter sees the masked text, so it cannot match on a secret value. An empty function is
    // allowed and skips nothing.
    if (skip && skip(entry)) {
      continue;
    }
    // `recorded` counts the entries kept, not `i`, so skipped entries leave no gap in the
    // numbering. A new key is made only when all those from earlier calls are in use.
    if (recorded == switch_keys.keys.size()) {
      switch_keys.names.push_back(
          "switch-" +
          base::NumberToString(static_cast<unsigned long long>(recorded + 1)));
      switch_keys.keys.push_back(base::debug::AllocateCrashKey(
          switch_keys.names.back().c_str(), base::debug::Size64));
    }
    base::debug::SetCrashKey(switch_keys.keys[recorded], entry);
    ++recorded;
  }
  // Without this, a shorter command line would be reported together with the tail of a longer one
  // recorded before.
  for (size_t i = recorded; i < switch_keys.keys.size(); ++i) {
    base::debug::ClearCrashKey(switch_keys.keys[i]);
  }
}

// Returns the filter that was set before, or null, so a caller can detect or restore it.
WindowProcExceptionFilter SetWindowProcExceptionFilter(
    WindowProcExceptionFilter filter) {
  return g_window_proc_filter.exchange(filter);
}

int RunWindowProcExceptionFilter(EXCEPTION_POINTERS* exception) {
  // Loaded once into a local: reading the atomic again for the call could find null after the test
  // had passed.
  const WindowProcExceptionFilter filter = g_window_proc_filter.load();
  return filter ? filter(exception) : 0;
}

// Any one source is enough, and the cheaper ones are asked before the apps. A tag that says false
// does not veto: it counts like a missing value, and the environment variable and the apps are
// still asked. The variable must be exactly "1"; "true" does not count.
bool GetCrashUploadConsent(UpdaterScope scope) {
  const tagging::TagParsingResult tag = tagging::GetTagArgs();
  if (tag.tag_args && tag.tag_args->usage_stats_enable.value_or(false)) {
    return true;
  }
  if (base::Environment::Create()->GetVar(kUsageStatsEnabledVariable) ==
      std::optional<std::string>("1")) {
    return true;
  }
  return AnyAppUsageStatsAllowed(scope);
}

void ApplyCrashUploadConsent(crash_kit::CrashReportDatabase& database,
                             UpdaterScope scope) {
  // Consent withdrawn since an earlier run switches uploads off again.
  database.SetUploadsEnabled(GetCrashUploadConsent(scope));
}

}  // namespace updater
