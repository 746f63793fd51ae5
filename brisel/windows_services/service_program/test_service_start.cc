/*
 * Starts a service and, under Wine only, turns one kind of timed-out answer into success after
 * asking the manager for the service's status.
 */
#include "brisel/windows_services/service_program/test_service_start.h"

#include <stdio.h>

#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace windows_services::test {

bool StartServiceForTest(SC_HANDLE service,
                         const std::vector<std::wstring>& parameters) {
  // Holds pointers into `parameters`, which outlives the call.
  std::vector<const wchar_t*> argv;
  for (const std::wstring& parameter : parameters) {
    argv.push_back(parameter.c_str());
  }
  if (::StartServiceW(service, static_cast<DWORD>(argv.size()),
                      argv.empty() ? nullptr : argv.data())) {
    return true;
  }
  // Saved at once because the calls below can overwrite the last error; it is put back before
  // returning false, so callers can print the original cause.
  const DWORD error = ::GetLastError();
  if (error == ERROR_SERVICE_REQUEST_TIMEOUT &&
      ::base::test::IsRunningUnderWine()) {
    SERVICE_STATUS status = {};
    // If the query itself fails, the start counts as failed.
    if (::QueryServiceStatus(service, &status) &&
        status.dwCurrentState == SERVICE_STOPPED &&
        status.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED) {
      // Said, so that a log shows how often the manager answers so.
      const testing::TestInfo* test =
          testing::UnitTest::GetInstance()->current_test_info();
      fprintf(stderr,
              "Wine's service manager answered the start as timed out after "
              "the service had reported its stop: taken for a start (%s)\n",
              test ? test->name() : "");
      return true;
    }
  }
  ::SetLastError(error);
  return false;
}

}  // namespace windows_services::test
