// The process's node for the tests of channels and invitations: made once,
// as the updater makes it (broker, an "ipc!" thread for channel I/O), and
// kept until the process ends.
#ifndef MOJO_PUBLIC_CPP_PLATFORM_TEST_IPC_TEST_ENVIRONMENT_H_
#define MOJO_PUBLIC_CPP_PLATFORM_TEST_IPC_TEST_ENVIRONMENT_H_

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/threading/thread.h"
#include "mojo/core/init_mojo_core.h"
#include "mojo/core/ipc_support.h"

namespace mojo::test {

inline void InitIpcForTesting() {
  struct Environment {
    Environment() {
      base::Thread::Options options;
      options.message_pump_type = base::MessagePumpType::kIo;
      CHECK(io_thread.StartWithOptions(std::move(options)));
      core::IpcCoreConfiguration configuration;
      configuration.is_broker_process = true;
      core::InitMojoCore(configuration);
      support.emplace(io_thread.task_runner(), 0);
    }
    base::Thread io_thread{"ipc!"};
    std::optional<core::IpcSupport> support;
  };
  static Environment* const environment = new Environment();
  (void)environment;
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_PLATFORM_TEST_IPC_TEST_ENVIRONMENT_H_
