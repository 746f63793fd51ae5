// The process's mappings made through the system API, by base address, so
// that the unmap call, which is given only an address, finds the mapping
// object to drop.
#ifndef MOJO_CORE_MAPPING_REGISTRY_H_
#define MOJO_CORE_MAPPING_REGISTRY_H_

#include <map>

#include "base/synchronization/lock.h"
#include "ipc_core/ref.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"

namespace mojo::core {

class MappingRegistry {
 public:
  // Made on first use and kept until the process ends.
  static MappingRegistry& Get();

  MappingRegistry() = default;
  MappingRegistry(const MappingRegistry&) = delete;
  MappingRegistry& operator=(const MappingRegistry&) = delete;

  // Keeps `mapping` under `address`. An entry already there stays, and
  // `mapping` is dropped (after the lock is released); false then.
  bool Insert(void* address, ipcz::Ref<SharedBufferMapping> mapping);
  // Erases the entry of `address` and drops its reference, which unmaps
  // the view when it was the last; false when there is none.
  bool Remove(void* address);

 private:
  base::Lock lock_;
  std::map<void*, ipcz::Ref<SharedBufferMapping>> mappings_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_MAPPING_REGISTRY_H_
