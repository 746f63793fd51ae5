// A service for the service-program tests. Its own command line holds
// "--log-file=PATH" (where its log lines go) and, for a spurious start,
// "--spurious" (the dispatcher runs without a service program). Its start
// parameters steer the delegate: "--wait-for-stop" makes Run wait for the
// stop request, "--report-stopped" reports the stop itself, and
// "--result=N" is what Run returns.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "brisel/windows_services/service_program/service_program.h"
#include "brisel/windows_services/service_program/service_program_delegate.h"

namespace {

class TestDelegate : public windows_services::ServiceProgramDelegate {
 public:
  TestDelegate() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestDelegate() override { ::CloseHandle(stop_); }

  bool HandlesOwnRun() override { return true; }

  int32_t Run(const base::CommandLine& command_line,
              StatusCallback status_callback) override {
    LOG(ERROR) << "Run: " << command_line.ArgumentsToString();
    if (command_line.HasSwitch("report-stopped"))
      status_callback.Run(SERVICE_STOPPED);
    if (command_line.HasSwitch("wait-for-stop"))
      ::WaitForSingleObject(stop_, INFINITE);
    const std::string result = command_line.GetSwitchValueASCII("result");
    return result.empty()
               ? 0
               : static_cast<int32_t>(std::strtoll(result.c_str(), nullptr, 0));
  }

  void OnServiceControlStop() override {
    LOG(ERROR) << "OnServiceControlStop";
    ::SetEvent(stop_);
  }

  void OnRunFinished() override { LOG(ERROR) << "OnRunFinished"; }

 private:
  const HANDLE stop_;
};

}  // namespace

int wmain() {
  const base::CommandLine command_line =
      base::CommandLine::FromString(::GetCommandLineW());
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = command_line.GetSwitchValueWide("log-file");
  settings.append_to_log = true;
  logging::InitLogging(settings);

  if (command_line.HasSwitch("spurious")) {
    wchar_t empty_name[] = L"";
    const SERVICE_TABLE_ENTRYW table[] = {
        {empty_name, &windows_services::ServiceProgram::ServiceMain},
        {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }

  TestDelegate delegate;
  base::SharedRef<windows_services::ServiceProgram> program =
      base::MakeSharedRef<windows_services::ServiceProgram>(&delegate);
  const int32_t result = program->ServiceProgramRun();
  LOG(ERROR) << "ServiceProgramRun: " << result;
  return result;
}
