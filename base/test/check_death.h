// Death tests of bare checks. A failed bare check ends the process with a
// trap instruction and writes nothing, so EXPECT_CHECK_DEATH asserts just
// that: the trap's exception code as the exit code, and nothing written
// (under Wine too: its own line about the unhandled exception goes to the
// terminal, not to the process's standard error). A crash of another kind
// (an access violation, an abort, a check or assertion that writes its
// message) fails the test. Checks that write "Check failed: " are tested
// with EXPECT_DEATH and their text.
#ifndef BASE_TEST_CHECK_DEATH_H_
#define BASE_TEST_CHECK_DEATH_H_

#include <windows.h>

#include "gtest/gtest.h"

namespace base::test {

// True for the exit code of a process that a trap instruction ended.
inline bool EndedByTrap(int exit_code) {
  return static_cast<DWORD>(exit_code) ==
         static_cast<DWORD>(STATUS_ILLEGAL_INSTRUCTION);
}

}  // namespace base::test

#define EXPECT_CHECK_DEATH(statement) \
  EXPECT_EXIT(statement, ::base::test::EndedByTrap, "^$")
#define ASSERT_CHECK_DEATH(statement) \
  ASSERT_EXIT(statement, ::base::test::EndedByTrap, "^$")

#endif  // BASE_TEST_CHECK_DEATH_H_
