// The embedder's start of mojo core: creates the process's node once, before
// any IPC is used.
#ifndef MOJO_CORE_INIT_MOJO_CORE_H_
#define MOJO_CORE_INIT_MOJO_CORE_H_

namespace mojo::core {

struct MojoCoreConfiguration {
  // This process's node is the broker of its node network.
  bool is_broker_process = false;
  // The only transport of this system is ipcz; asking for none is a
  // programming error.
  bool disable_ipcz = false;
};

// Creates the process's node; a node that cannot be created is fatal.
void InitMojoCore(const MojoCoreConfiguration& configuration);

}  // namespace mojo::core

#endif  // MOJO_CORE_INIT_MOJO_CORE_H_
