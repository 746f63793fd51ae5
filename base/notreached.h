// Markers for code that must never run. NOTREACHED() crashes at once;
// NOTREACHED(base::NotFatalUntil::M<release>) writes "Check failed: false. "
// and crashes or, from that release on, only reports;
// DUMP_WILL_BE_NOTREACHED() writes "NOTREACHED hit. " with a throttled crash
// dump and goes on.
#ifndef BASE_NOTREACHED_H_
#define BASE_NOTREACHED_H_

#include "base/check.h"

#define BASE_BARE_NOTREACHED() BASE_BARE_CHECK(false)

#define BASE_NOTREACHED_WITH_MILESTONE(milestone)                         \
  LOGGING_CHECK_FUNCTION_IMPL(::logging::CheckFailure::NotReached(        \
                                  (milestone), CURRENT_CHECK_LOCATION()), \
                              false)

#define BASE_NOTREACHED_SELECT(_0, _1, name, ...) name

#define NOTREACHED(...)                                  \
  BASE_NOTREACHED_SELECT(_ __VA_OPT__(, ) __VA_ARGS__,   \
                         BASE_NOTREACHED_WITH_MILESTONE, \
                         BASE_BARE_NOTREACHED, )         \
  (__VA_ARGS__)

#define DUMP_WILL_BE_NOTREACHED()                                            \
  LOGGING_CHECK_FUNCTION_IMPL(                                               \
      ::logging::CheckFailure::NotReachedNonFatal(CURRENT_CHECK_LOCATION()), \
      false)

#endif  // BASE_NOTREACHED_H_
