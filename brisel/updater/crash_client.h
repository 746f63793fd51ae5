// Crash reporting of every updater process: the handler process started at
// start-up, the report database, the hooks through which crashes and dumps
// reach the crash kit, the upload consent and the command line in crash
// keys.
#ifndef BRISEL_UPDATER_CRASH_CLIENT_H_
#define BRISEL_UPDATER_CRASH_CLIENT_H_

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/updater/updater_scope.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace crash_kit {
class CrashReportDatabase;
}

namespace updater {

class CrashClient {
 public:
  static CrashClient* GetInstance();

  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Opens the database, installs the hooks, logs the reports found and sets
  // the upload consent; true when the database opened. A second call is a
  // programming error.
  bool InitializeCrashReporting(UpdaterScope scope);

 private:
  CrashClient();
  ~CrashClient();

  bool initialized_ = false;
  std::unique_ptr<crash_kit::CrashReportDatabase> database_;
};

// Starts the handler process; success and failure are only logged.
void StartCrashReporter(UpdaterScope scope, const std::string& version);

// The crash-handler mode: the kit's handler with this process's command
// line; its result is the exit code.
int RunCrashHandler();

// The crash kit's annotation list and the crash-key store over it.
void InitializeCrashKeys();

// "num-switches" and one "switch-N" per recorded entry after the program,
// with the tag's secret values masked; keys left from a longer command line
// are emptied. An entry for which `skip` is true is not recorded.
void SetCrashKeysFromCommandLine(
    const base::CommandLine& command_line,
    const std::function<bool(std::string_view)>& skip = nullptr);

// The filter of the guarded window procedures; returns the previous one.
using WindowProcExceptionFilter = int (*)(EXCEPTION_POINTERS* exception);
WindowProcExceptionFilter SetWindowProcExceptionFilter(
    WindowProcExceptionFilter filter);
// What the guarded region's filter answers: the installed filter's verdict,
// or 0 (continue the search) without one.
int RunWindowProcExceptionFilter(EXCEPTION_POINTERS* exception);

// Parts of the above, for their tests.
// The scope's crash database at `path`: in the system scope, closed to all
// but LocalSystem and the administrators. Null when it cannot be made so.
std::unique_ptr<crash_kit::CrashReportDatabase> OpenCrashDatabase(
    UpdaterScope scope,
    const base::FilePath& path);
std::map<std::string, std::string> MakeCrashAnnotations(
    const std::string& version);
std::vector<std::string> MakeCrashHandlerArguments(
    UpdaterScope scope,
    const base::CommandLine& current_command_line);
// Whether uploads may happen now: the tag's usagestats, else the consent
// variable being exactly "1", else an application allowing usage
// statistics. The database follows it both ways.
bool GetCrashUploadConsent(UpdaterScope scope);
// Logs the completed reports (the newest five) and the pending ones, or why
// they could not be listed.
void LogCrashReports(const crash_kit::CrashReportDatabase& database);
void ApplyCrashUploadConsent(crash_kit::CrashReportDatabase& database,
                             UpdaterScope scope);

}  // namespace updater

#endif  // BRISEL_UPDATER_CRASH_CLIENT_H_
