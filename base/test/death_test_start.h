// The start of a death test's child under Wine. GoogleTest starts each
// death test's child with CreateProcessA while it captures its own standard
// error, and a start that fails ends the parent with an abort whose message
// goes into that capture: the run stops with no failed case and no reason.
// Wine fails such a start now and then (ERROR_INTERNAL_ERROR, a child that
// ended before it set itself up) where the same start then succeeds.
#ifndef BASE_TEST_DEATH_TEST_START_H_
#define BASE_TEST_DEATH_TEST_START_H_

namespace base::test {

// Routes this program's own CreateProcessA (GoogleTest's death-test starts;
// no other code of the tree calls it) through transient_start's retry, with
// each failure written to standard output, which no death test captures.
// False when the program imports no CreateProcessA.
bool RetryFailedDeathTestStarts();

}  // namespace base::test

#endif  // BASE_TEST_DEATH_TEST_START_H_
