/*
 * Feeds scripted activation results to the retry helper and checks the final result, the number of
 * activations and whether registration was asked about. Expected values are computed from the
 * platform, since a retry happens only under Wine.
 */
#include "base/test/failed_server_start.h"

#include <windows.h>

#include <vector>

#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

TEST(FailedServerStartTest, OnlyAFailedStartOfARegisteredServerIsTriedAgain) {
  const bool wine = IsRunningUnderWine();
  const struct {
    const char* name;
    // Handed out one per call. An answer beyond the expected calls exposes a retry too many: with
    // two failures and then S_OK, a third call would return S_OK and raise the count to 3.
    std::vector<HRESULT> answers;
    bool registered;
    int expected_calls;
    HRESULT expected;
    bool registration_asked;
  } kCases[] = {
      {"served at once", {S_OK}, true, 1, S_OK, false},
      {"failed start, then served",
       {REGDB_E_CLASSNOTREG, S_OK},
       true,
       wine ? 2 : 1,
       wine ? S_OK : REGDB_E_CLASSNOTREG,
       wine},
      {"failed twice: tried once more only",
       {REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG, S_OK},
       true,
       wine ? 2 : 1,
       REGDB_E_CLASSNOTREG,
       wine},
      {"really not registered",
       {REGDB_E_CLASSNOTREG, S_OK},
       false,
       1,
       REGDB_E_CLASSNOTREG,
       wine},
      {"another error", {E_ACCESSDENIED, S_OK}, true, 1, E_ACCESSDENIED, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    bool asked = false;
    const HRESULT hr = ActivateOnceMoreAfterAFailedStart(
        "a sample class", [&] { return c.answers[calls++]; },
        [&] {
          asked = true;
          return c.registered;
        });
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(asked, c.registration_asked);
  }
}

}  // namespace
}  // namespace base::test
