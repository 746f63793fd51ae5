// The maker of shared-memory views. The default mapper uses the Windows view
// functions; another mapper can be given where views must come from
// elsewhere.
#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPER_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace base {

class SharedMemoryMapper {
 public:
  // The process-wide default mapper; never destroyed.
  static SharedMemoryMapper* GetDefaultMapper();

  // A view of `size` bytes at `offset` (a multiple of the allocation
  // granularity) of `section`; none on failure. The span may run past `size`
  // to the end of the mapped pages.
  virtual std::optional<std::span<uint8_t>> Map(HANDLE section,
                                                bool write_allowed,
                                                uint64_t offset,
                                                size_t size) = 0;
  // Unmaps a view `Map` returned; `mapping` starts at the view.
  virtual void Unmap(std::span<uint8_t> mapping) = 0;

 protected:
  virtual ~SharedMemoryMapper() = default;
};

class DefaultSharedMemoryMapper : public SharedMemoryMapper {
 public:
  std::optional<std::span<uint8_t>> Map(HANDLE section,
                                        bool write_allowed,
                                        uint64_t offset,
                                        size_t size) override;
  void Unmap(std::span<uint8_t> mapping) override;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
