// The pool's header was renamed after its type; this name stays for code
// written before the rename and is to be removed once nothing includes it.
#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_

#include "base/task/thread_pool/thread_pool.h"  // IWYU pragma: export

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_INSTANCE_H_
