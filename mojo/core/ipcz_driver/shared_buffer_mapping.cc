/*
 * Ties a mapped view to its base address for the life of a driver handle. The mapping is owned
 * here.
 */
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"

#include <utility>

namespace mojo::core {

ipcz::Ref<SharedBufferMapping> SharedBufferMapping::Create(
    std::unique_ptr<base::SharedMemoryMapping> mapping,
    void* address) {
  return ipcz::Ref<SharedBufferMapping>::Adopt(
      new SharedBufferMapping(std::move(mapping), address));
}

SharedBufferMapping::SharedBufferMapping(
    std::unique_ptr<base::SharedMemoryMapping> mapping,
    void* address)
    : DriverObject(DriverObjectType::kSharedBufferMapping),
      mapping_(std::move(mapping)),
      address_(address) {}

SharedBufferMapping::~SharedBufferMapping() = default;

void SharedBufferMapping::Close() {
  // The address goes with the view, so address() gives null after closing and not a pointer to
  // unmapped memory.
  mapping_.reset();
  address_ = nullptr;
}

}  // namespace mojo::core
