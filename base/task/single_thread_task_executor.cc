/*
 * Assembles a thread's sequence manager, message pump and default task queue, and tells which kind
 * of pump drives the calling thread. The constructor prepares the manager unbound, gives it its
 * default queue and only then binds it with the pump. The UI and IO queries start from the calling
 * thread's current manager, not from an executor object.
 */
#include "base/task/single_thread_task_executor.h"

#include <utility>

#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base {

SingleThreadTaskExecutor::SingleThreadTaskExecutor(MessagePumpType type,
                                                   bool main_thread)
    : type_(type) {
  std::unique_ptr<MessagePump> pump = CreateMessagePump(type);
  sequence_manager_ = sequence_manager::MakeUnboundSequenceManager(
      sequence_manager::SequenceManagerSettings()
          .SetMessagePumpType(type)
          .SetMainThreadFlag(main_thread));
  default_task_queue_ = sequence_manager_->MakeTaskQueue(
      sequence_manager::QueueCreationSpec::DefaultQueue());
  task_runner_ = default_task_queue_->DefaultRunner();
  sequence_manager_->SetDefaultTaskQueue(default_task_queue_.get());
  sequence_manager_->BindWithPump(std::move(pump));
}

SingleThreadTaskExecutor::~SingleThreadTaskExecutor() {
  default_task_queue_.reset();
  sequence_manager_.reset();
}

sequence_manager::SequenceManagerImpl* CurrentSequenceManager() {
  return sequence_manager::SequenceManagerImpl::GetCurrent();
}

bool IsCurrentThreadUi() {
  sequence_manager::SequenceManagerImpl* manager = CurrentSequenceManager();
  // A thread without a manager counts as neither UI nor IO: the null test comes first and makes
  // the answer false.
  return manager && manager->HasPumpType(MessagePumpType::kUi);
}

bool IsCurrentThreadIo() {
  sequence_manager::SequenceManagerImpl* manager = CurrentSequenceManager();
  return manager && manager->HasPumpType(MessagePumpType::kIo);
}

}  // namespace base
