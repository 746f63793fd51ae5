// Starting a service from a test, the way Windows answers the start.
#ifndef BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_TEST_SERVICE_START_H_
#define BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_TEST_SERVICE_START_H_

#include <windows.h>

#include <string>
#include <vector>

namespace windows_services::test {

// StartServiceW with `parameters`; on failure false with the last error set.
//
// Windows answers a start once the service's dispatcher has taken it. Wine's
// manager then also looks at the state the service reports, and answers
// ERROR_SERVICE_REQUEST_TIMEOUT when that is already SERVICE_STOPPED: a
// service that ends its work at once, on a loaded machine, has often
// reported its stop before the manager looks. Under Wine that answer is
// taken for a start when the manager holds a stop that the service
// reported: stopped, with an exit code other than the
// ERROR_SERVICE_NEVER_STARTED of a service that never reported. (A service
// that is started again keeps the exit code of its last run in Wine, so
// for a second start only the caller's own checks of that run tell.)
bool StartServiceForTest(SC_HANDLE service,
                         const std::vector<std::wstring>& parameters);

}  // namespace windows_services::test

#endif  // BRISEL_WINDOWS_SERVICES_SERVICE_PROGRAM_TEST_SERVICE_START_H_
