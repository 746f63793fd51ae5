// A mapped view of a shared buffer behind a driver handle; closing the
// handle unmaps it.
#ifndef MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_MAPPING_H_
#define MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_MAPPING_H_

#include <memory>

#include "base/memory/shared_memory_mapping.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

class SharedBufferMapping : public DriverObject {
 public:
  // `mapping` must be valid; `address` is its base.
  static ipcz::Ref<SharedBufferMapping> Create(
      std::unique_ptr<base::SharedMemoryMapping> mapping,
      void* address);

  void* address() const { return address_; }

  void Close() override;

 private:
  SharedBufferMapping(std::unique_ptr<base::SharedMemoryMapping> mapping,
                      void* address);
  ~SharedBufferMapping() override;

  std::unique_ptr<base::SharedMemoryMapping> mapping_;
  void* address_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_MAPPING_H_
