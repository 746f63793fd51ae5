#include "mojo/core/mapping_registry.h"

#include <utility>

namespace mojo::core {

// static
MappingRegistry& MappingRegistry::Get() {
  static MappingRegistry* const registry = new MappingRegistry();
  return *registry;
}

bool MappingRegistry::Insert(void* address,
                             ipcz::Ref<SharedBufferMapping> mapping) {
  {
    base::AutoLock lock(lock_);
    if (mappings_.try_emplace(address, std::move(mapping)).second)
      return true;
  }
  // try_emplace leaves `mapping` alone when the key exists; it is dropped
  // here, outside the lock.
  return false;
}

bool MappingRegistry::Remove(void* address) {
  base::AutoLock lock(lock_);
  auto it = mappings_.find(address);
  if (it == mappings_.end())
    return false;
  mappings_.erase(it);
  return true;
}

}  // namespace mojo::core
