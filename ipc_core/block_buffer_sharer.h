// What node link memory needs of its node link: announcing a new block
// buffer to the peer. The node link implements it.
#ifndef IPC_CORE_BLOCK_BUFFER_SHARER_H_
#define IPC_CORE_BLOCK_BUFFER_SHARER_H_

#include <stdint.h>

#include "ipc_core/driver_shared_memory.h"
#include "ipc_core/fragment.h"
#include "ipc_core/ref.h"

namespace ipcz {

class BlockBufferSharer : public virtual RefCounted {
 public:
  virtual void ShareBlockBuffer(BufferId id,
                                uint32_t block_size,
                                DriverSharedMemory memory) = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_BLOCK_BUFFER_SHARER_H_
