// Told when a pool worker thread starts and ends its work loop. The updater
// installs none; embedders may use it to set up per-thread state.
#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_OBSERVER_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_OBSERVER_H_

namespace base {

class WorkerThreadObserver {
 public:
  // Called on the worker's thread before its first task.
  virtual void OnWorkerThreadMainEntry() = 0;
  // Called on the worker's thread after its last task.
  virtual void OnWorkerThreadMainExit() = 0;

 protected:
  virtual ~WorkerThreadObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_OBSERVER_H_
