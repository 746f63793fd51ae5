// Gives a plain thread (the program's main thread, the service thread) a
// sequence manager driven by a message pump, with one default task queue
// whose runner is the thread's current runner.
#ifndef BASE_TASK_SINGLE_THREAD_TASK_EXECUTOR_H_
#define BASE_TASK_SINGLE_THREAD_TASK_EXECUTOR_H_

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_type.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/task_runner.h"

namespace base {

namespace sequence_manager {
class SequenceManagerImpl;
}  // namespace sequence_manager

class MessagePump;

class SingleThreadTaskExecutor {
 public:
  // Binds to the calling thread at once. `main_thread` is passed through
  // to the manager's settings.
  explicit SingleThreadTaskExecutor(
      MessagePumpType type = MessagePumpType::kDefault,
      bool main_thread = false);
  SingleThreadTaskExecutor(const SingleThreadTaskExecutor&) = delete;
  SingleThreadTaskExecutor& operator=(const SingleThreadTaskExecutor&) = delete;
  // Destroys the default queue, then the manager.
  ~SingleThreadTaskExecutor();

  const SharedRef<SingleThreadTaskRunner>& task_runner() const {
    return task_runner_;
  }
  MessagePumpType type() const { return type_; }
  sequence_manager::SequenceManagerImpl* sequence_manager() const {
    return sequence_manager_.get();
  }

 private:
  std::unique_ptr<sequence_manager::SequenceManagerImpl> sequence_manager_;
  sequence_manager::TaskQueueHandle default_task_queue_;
  MessagePumpType type_;
  SharedRef<SingleThreadTaskRunner> task_runner_;
};

// The calling thread's sequence manager, or null.
sequence_manager::SequenceManagerImpl* CurrentSequenceManager();
bool IsCurrentThreadUi();
bool IsCurrentThreadIo();

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_TASK_EXECUTOR_H_
