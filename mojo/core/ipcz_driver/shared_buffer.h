// A shared memory region behind a driver handle: made by the driver for
// ipcz's own memory and by the system API's buffer calls, and moved between
// processes as 32 bytes and the section handle.
#ifndef MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_H_
#define MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_H_

#include <stdint.h>

#include <span>
#include <utility>

#include "base/memory/shared_memory_region.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

class SharedBufferMapping;

class SharedBuffer : public DriverObject {
 public:
  static constexpr size_t kSerializedSize = 32;

  static ipcz::Ref<SharedBuffer> Create(base::SharedMemoryRegion region);

  const base::SharedMemoryRegion& region() const { return region_; }
  // Hands the region out; the buffer is left with an empty one.
  base::SharedMemoryRegion PassRegion() {
    return std::exchange(region_, base::SharedMemoryRegion());
  }

  void Close() override;
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(const Transport* transmitter,
                               size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(const Transport* transmitter,
                 std::span<uint8_t> data,
                 std::span<base::win::ScopedHandle> handles) override;

  // Null when the region is invalid or the range is refused.
  ipcz::Ref<SharedBufferMapping> MapWhole();
  ipcz::Ref<SharedBufferMapping> MapRange(uint64_t offset, size_t size);

  // A copy of an unsafe region with the same rights; invalid when the
  // system refuses. Any other mode ends the process.
  base::SharedMemoryRegion DuplicateRegion() const;

  // The system API's duplicate: a writable region is converted in place
  // first. Result 0 with a buffer, 8 when the conversion or duplicate
  // fails, 9 when the mode cannot give what is asked.
  std::pair<ipcz::Ref<SharedBuffer>, uint32_t> DuplicateForApi(
      bool read_only);

 private:
  explicit SharedBuffer(base::SharedMemoryRegion region);
  ~SharedBuffer() override;

  base::SharedMemoryRegion region_;
};

// Null unless `data` holds a well-formed record and `handles` a section
// that matches it. Takes the first handle; the caller closes the rest.
ipcz::Ref<SharedBuffer> DeserializeSharedBuffer(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles);

// The system API's wrap of a region given as 1 or 2 handles (a second is
// closed); null when refused. Consumes the handles in every case.
ipcz::Ref<SharedBuffer> WrapRegionAsSharedBuffer(
    std::span<base::win::ScopedHandle> handles,
    uint64_t size,
    uint64_t guid_high,
    uint64_t guid_low,
    uint32_t access_mode);

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_SHARED_BUFFER_H_
