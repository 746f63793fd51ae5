#include "mojo/core/init_mojo_core.h"

#include "base/check.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/system_thunks.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo::core {

namespace {

IpcCoreConfiguration& ConfigurationSlot() {
  static IpcCoreConfiguration configuration;
  return configuration;
}

}  // namespace

void InitMojoCore(const IpcCoreConfiguration& configuration) {
  ConfigurationSlot() = configuration;
  CHECK(!configuration.disable_ipcz);
  NodeConfig config = {};
  config.is_broker = configuration.is_broker_process ? 1 : 0;
  // The broker always allocates its own shared memory; other nodes ask
  // their broker for it unless configured otherwise.
  config.allocates_own_memory =
      (configuration.is_broker_process || configuration.allocates_own_memory)
          ? 1
          : 0;
  // No process of this system turns independent id allocation on.
  config.enable_independent_id_allocation = 0;
  CHECK(InitIpczDriverNode(config));
  // The bindings reach the core only through their copy of its table.
  MojoSetSystemThunks(GetSystemThunks());
}

const IpcCoreConfiguration& GetIpcCoreConfiguration() {
  return ConfigurationSlot();
}

}  // namespace mojo::core
