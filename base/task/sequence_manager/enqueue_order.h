// The global ordering number of queued tasks.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
#define BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_

#include <cstdint>

namespace base::sequence_manager {

// 0 is none (a delayed task not yet in a work queue) and 1 the blocking
// fence, which sorts before every task; the manager issues values from 2.
using EnqueueOrder = uint64_t;

inline constexpr EnqueueOrder kNoEnqueueOrder = 0;
inline constexpr EnqueueOrder kBlockingFenceOrder = 1;
inline constexpr EnqueueOrder kFirstEnqueueOrder = 2;

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_ENQUEUE_ORDER_H_
