// Lets verbose lines (VLOG up to level 2) through while it lives, so tests
// can capture them.
#ifndef BASE_TEST_SCOPED_VERBOSE_LOGGING_H_
#define BASE_TEST_SCOPED_VERBOSE_LOGGING_H_

#include "base/logging.h"

namespace base::test {

class ScopedVerboseLogging {
 public:
  ScopedVerboseLogging() : previous_(logging::GetMinLogLevel()) {
    logging::SetMinLogLevel(-2);
  }
  ScopedVerboseLogging(const ScopedVerboseLogging&) = delete;
  ScopedVerboseLogging& operator=(const ScopedVerboseLogging&) = delete;
  ~ScopedVerboseLogging() { logging::SetMinLogLevel(previous_); }

 private:
  const logging::LogSeverity previous_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_VERBOSE_LOGGING_H_
