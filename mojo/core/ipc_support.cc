/*
 * Passes the I/O task runner to SetIoTaskRunner at construction; the shutdown mode is only stored.
 */
#include "mojo/core/ipc_support.h"

#include <utility>

#include "mojo/core/ipcz_driver/transport.h"

namespace mojo::core {

IpcSupport::IpcSupport(
    base::SharedRef<base::SingleThreadTaskRunner> io_task_runner,
    ShutdownMode shutdown_mode)
    : shutdown_mode_(shutdown_mode) {
  SetIoTaskRunner(std::move(io_task_runner));
}

}  // namespace mojo::core
