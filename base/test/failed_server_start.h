// Activations of a local server that the test registered, tried once more
// when Wine answers a failed start of the server as a class that is not
// registered.
#ifndef BASE_TEST_FAILED_SERVER_START_H_
#define BASE_TEST_FAILED_SERVER_START_H_

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/test/wine.h"

namespace base::test {

constexpr DWORD kFailedServerStartPauseMilliseconds = 250;

// Calls `activate` (which answers an HRESULT); under Wine, when it answers
// REGDB_E_CLASSNOTREG and `registered` (asked only then) says the class's
// local server is registered, once more after a short pause and a log line
// that names `what`. Now and then a new process fails as it sets itself up
// (ERROR_INTERNAL_ERROR), and Wine answers the activation that started it
// so; the same start succeeds when tried again. Windows never answers a
// registered class so, and nothing is tried again there.
template <typename Activate, typename Registered>
HRESULT ActivateOnceMoreAfterAFailedStart(const std::string& what,
                                          Activate activate,
                                          Registered registered) {
  HRESULT hr = activate();
  if (hr == REGDB_E_CLASSNOTREG && IsRunningUnderWine() && registered()) {
    LOG(ERROR) << "Activating " << what
               << " answered REGDB_E_CLASSNOTREG although its local server "
                  "is registered (under Wine, a failed start of the server); "
                  "activating once more.";
    ::Sleep(kFailedServerStartPauseMilliseconds);
    hr = activate();
  }
  return hr;
}

}  // namespace base::test

#endif  // BASE_TEST_FAILED_SERVER_START_H_
