// The IPC support of a process: hands the core the task runner on which
// channel I/O runs. Made after InitMojoCore, before any connection.
#ifndef MOJO_CORE_IPC_SUPPORT_H_
#define MOJO_CORE_IPC_SUPPORT_H_

#include <stdint.h>

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace mojo::core {

class IpcSupport {
 public:
  // How the support ends; this system only knows 0, a clean end.
  using ShutdownMode = uint32_t;

  IpcSupport(base::SharedRef<base::SingleThreadTaskRunner> io_task_runner,
             ShutdownMode shutdown_mode);
  IpcSupport(const IpcSupport&) = delete;
  IpcSupport& operator=(const IpcSupport&) = delete;
  // Does nothing further: the owner of the I/O thread takes the runner back
  // before that thread stops.
  ~IpcSupport() = default;

  ShutdownMode shutdown_mode() const { return shutdown_mode_; }

 private:
  const ShutdownMode shutdown_mode_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPC_SUPPORT_H_
