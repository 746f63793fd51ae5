// Running the current thread's loop in network tests, which wait on real
// servers, until quit with a time limit (base::test::RunFor runs it for a
// fixed time).
#ifndef COMPONENTS_WINHTTP_TEST_RUN_LOOP_UTIL_H_
#define COMPONENTS_WINHTTP_TEST_RUN_LOOP_UTIL_H_

#include "base/time/time.h"

namespace base {
class RunLoop;
}

namespace winhttp::test {

// Runs `run_loop` until it is quit or `timeout` has passed; false on the
// timeout.
[[nodiscard]] bool RunUntilQuit(base::RunLoop* run_loop,
                                base::TimeDelta timeout = base::Seconds(60));

}  // namespace winhttp::test

#endif  // COMPONENTS_WINHTTP_TEST_RUN_LOOP_UTIL_H_
