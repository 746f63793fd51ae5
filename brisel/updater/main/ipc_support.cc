#include "brisel/updater/main/ipc_support.h"

#include <utility>

#include "base/check.h"

namespace updater {

InitIpcSupport::InitIpcSupport() {
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  CHECK(io_thread_.StartWithOptions(std::move(options)));
  // The IPC core's node of this process (a broker) and its I/O runner,
  // io_thread_.task_runner(), are handed over here once the IPC core
  // offers them.
}

InitIpcSupport::~InitIpcSupport() = default;

}  // namespace updater
