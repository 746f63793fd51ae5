// How far the schedulers may move a delayed task's run time.
#ifndef BASE_TASK_DELAY_POLICY_H_
#define BASE_TASK_DELAY_POLICY_H_

#include <cstdint>

namespace base {

enum class RunTimePolicy : int32_t {
  // May run up to the leeway after its run time.
  kFlexibleLate = 0,
  // May run up to the leeway before its run time.
  kFlexibleEarly = 1,
  // Runs at its run time; asks for the precise system timer.
  kPrecise = 2,
};

}  // namespace base

#endif  // BASE_TASK_DELAY_POLICY_H_
