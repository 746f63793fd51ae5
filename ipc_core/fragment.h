// Names for places in a node link's shared memory: `BufferId`, the
// `FragmentDescriptor` that crosses the link, and `Fragment`, a descriptor
// with the local address it resolves to (null, pending or addressable).
#ifndef IPC_CORE_FRAGMENT_H_
#define IPC_CORE_FRAGMENT_H_

#include <stdint.h>

namespace ipcz {

using BufferId = uint64_t;
inline constexpr BufferId kInvalidBufferId = ~uint64_t{0};
inline constexpr BufferId kPrimaryBufferId = 0;

// Same 16-byte little-endian layout inside node messages.
struct FragmentDescriptor {
  BufferId buffer_id = kInvalidBufferId;
  uint32_t offset = 0;
  uint32_t size = 0;

  bool is_null() const { return buffer_id == kInvalidBufferId; }
  // Offset plus size, 4294967295 when the sum overflows 32 bits.
  uint32_t end() const {
    const uint64_t end = uint64_t{offset} + size;
    return end > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(end);
  }
};
static_assert(sizeof(FragmentDescriptor) == 16);

class Fragment {
 public:
  Fragment() = default;
  // A descriptor the receiving side cannot resolve yet.
  static Fragment Pending(const FragmentDescriptor& descriptor) {
    return Fragment(descriptor, nullptr);
  }
  static Fragment Addressable(const FragmentDescriptor& descriptor,
                              void* address) {
    return Fragment(descriptor, address);
  }

  const FragmentDescriptor& descriptor() const { return descriptor_; }
  BufferId buffer_id() const { return descriptor_.buffer_id; }
  uint32_t offset() const { return descriptor_.offset; }
  uint32_t size() const { return descriptor_.size; }
  void* address() const { return address_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }

  bool is_null() const { return descriptor_.is_null(); }
  bool is_pending() const { return !is_null() && !address_; }
  bool is_addressable() const { return address_ != nullptr; }

 private:
  Fragment(const FragmentDescriptor& descriptor, void* address)
      : descriptor_(descriptor), address_(address) {
    if (descriptor_.is_null()) {
      descriptor_ = FragmentDescriptor();
      address_ = nullptr;
    }
  }

  FragmentDescriptor descriptor_;
  void* address_ = nullptr;
};

}  // namespace ipcz

#endif  // IPC_CORE_FRAGMENT_H_
