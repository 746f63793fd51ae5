// The IPC support of a process while a mode runs: the "ipc!" thread with an
// I/O-completion-port pump that carries the channel I/O of the IPC core.
#ifndef BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_
#define BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_

#include <optional>

#include "base/threading/thread.h"
#include "mojo/core/ipc_support.h"

namespace updater {

class InitIpcSupport {
 public:
  // Starts the "ipc!" thread, makes the process's node as the broker and
  // hands the core the thread's runner.
  InitIpcSupport();
  InitIpcSupport(const InitIpcSupport&) = delete;
  InitIpcSupport& operator=(const InitIpcSupport&) = delete;
  // Releases the IPC support, then stops the "ipc!" thread.
  ~InitIpcSupport();

 private:
  base::Thread io_thread_{"ipc!"};
  std::optional<mojo::core::IpcSupport> ipc_support_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_
