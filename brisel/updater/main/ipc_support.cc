#include "brisel/updater/main/ipc_support.h"

#include <utility>

#include "base/check.h"
#include "mojo/core/init_mojo_core.h"
#include "mojo/core/ipcz_driver/transport.h"

namespace updater {

InitIpcSupport::InitIpcSupport() {
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  CHECK(io_thread_.StartWithOptions(std::move(options)));
  mojo::core::IpcCoreConfiguration configuration;
  configuration.is_broker_process = true;
  mojo::core::InitMojoCore(configuration);
  ipc_support_.emplace(io_thread_.task_runner(), /*shutdown_mode=*/0);
}

// The core's I/O runner is taken back before the "ipc!" thread stops with
// the member's destruction, so that no channel I/O is posted to a stopped
// thread.
InitIpcSupport::~InitIpcSupport() {
  ipc_support_.reset();
  mojo::core::SetIoTaskRunner(std::nullopt);
}

}  // namespace updater
