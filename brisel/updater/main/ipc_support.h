// The IPC support of a process while a mode runs: the "ipc!" thread with an
// I/O-completion-port pump that carries the channel I/O of the IPC core.
#ifndef BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_
#define BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_

#include "base/threading/thread.h"

namespace updater {

class InitIpcSupport {
 public:
  InitIpcSupport();
  InitIpcSupport(const InitIpcSupport&) = delete;
  InitIpcSupport& operator=(const InitIpcSupport&) = delete;
  // Stops the "ipc!" thread.
  ~InitIpcSupport();

 private:
  base::Thread io_thread_{"ipc!"};
};

}  // namespace updater

#endif  // BRISEL_UPDATER_MAIN_IPC_SUPPORT_H_
