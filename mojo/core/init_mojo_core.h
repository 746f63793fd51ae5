// The embedder's start of mojo core: creates the process's node once, before
// any IPC is used, and keeps the configuration it was given.
#ifndef MOJO_CORE_INIT_MOJO_CORE_H_
#define MOJO_CORE_INIT_MOJO_CORE_H_

namespace mojo::core {

struct IpcCoreConfiguration {
  // This process's node is the broker of its node network.
  bool is_broker_process = false;
  // The only transport of this system is ipcz; asking for none is a
  // programming error.
  bool disable_ipcz = false;
  // A node that is no broker allocates its shared memory itself instead of
  // asking its broker (a broker always does).
  bool allocates_own_memory = false;
};
// The name the bindings' tests still use.
using MojoCoreConfiguration = IpcCoreConfiguration;

// Keeps `configuration` process-wide and creates the process's node; a
// disabled core or a node that cannot be created ends the process. Once
// only, from the main thread.
void InitMojoCore(const IpcCoreConfiguration& configuration);

// What InitMojoCore was given; default values before it ran.
const IpcCoreConfiguration& GetIpcCoreConfiguration();

}  // namespace mojo::core

#endif  // MOJO_CORE_INIT_MOJO_CORE_H_
