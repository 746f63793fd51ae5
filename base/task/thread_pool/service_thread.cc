/*
 * A named thread that is stopped while its own override of the run step still exists.
 */
#include "base/task/thread_pool/service_thread.h"

namespace base::internal {

ServiceThread::ServiceThread() : Thread("ThreadPoolServiceThread") {}

ServiceThread::~ServiceThread() {
  Stop();
}

[[gnu::noinline]] void ServiceThread::Run() {
  Thread::Run();
}

}  // namespace base::internal
