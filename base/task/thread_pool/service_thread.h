// The pool's service thread "ThreadPoolServiceThread": it runs the delayed
// task manager's wake-ups and the thread groups' blocked-worker polls. Its
// own run step makes stack samples show the thread by this function.
#ifndef BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
#define BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_

#include "base/threading/thread.h"

namespace base::internal {

class ServiceThread : public Thread {
 public:
  ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() override;

 private:
  void Run() override;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
