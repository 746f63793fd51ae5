// An owning reference to an object that lives in a fragment of node link
// memory and begins with a 32-bit atomic count both nodes change. A managed
// reference returns the block to the link's free lists when the last count
// goes; an unmanaged one (the primary buffer's fixed slots) never does.
#ifndef IPC_CORE_FRAGMENT_REF_H_
#define IPC_CORE_FRAGMENT_REF_H_

#include <stdint.h>

#include <atomic>
#include <utility>

#include "ipc_core/fragment.h"
#include "ipc_core/ref.h"

namespace ipcz {

class NodeLinkMemory;

namespace internal {
// Defined with NodeLinkMemory; kept out of line so that this header does not
// need it.
void FreeFragmentOf(NodeLinkMemory* memory, const Fragment& fragment);
void AcquireMemory(NodeLinkMemory* memory);
void ReleaseMemory(NodeLinkMemory* memory);
}  // namespace internal

template <typename T>
class FragmentRef {
 public:
  FragmentRef() = default;
  // Takes over one existing count; `memory` null for an unmanaged reference.
  static FragmentRef Adopt(NodeLinkMemory* memory, const Fragment& fragment) {
    FragmentRef ref;
    ref.fragment_ = fragment;
    if (!fragment.is_null() && memory) {
      internal::AcquireMemory(memory);
      ref.memory_ = memory;
    }
    return ref;
  }

  FragmentRef(const FragmentRef& other)
      : fragment_(other.fragment_), memory_(other.memory_) {
    if (memory_)
      internal::AcquireMemory(memory_);
    if (fragment_.is_addressable())
      count()->fetch_add(1, std::memory_order_relaxed);
  }
  FragmentRef(FragmentRef&& other)
      : fragment_(std::exchange(other.fragment_, Fragment())),
        memory_(std::exchange(other.memory_, nullptr)) {}
  FragmentRef& operator=(FragmentRef other) {
    std::swap(fragment_, other.fragment_);
    std::swap(memory_, other.memory_);
    return *this;
  }
  ~FragmentRef() { reset(); }

  void reset() {
    const Fragment fragment = std::exchange(fragment_, Fragment());
    NodeLinkMemory* memory = std::exchange(memory_, nullptr);
    if (fragment.is_addressable()) {
      auto* counter = reinterpret_cast<std::atomic<uint32_t>*>(
          fragment.address());
      if (counter->fetch_sub(1, std::memory_order_acq_rel) < 2 && memory)
        internal::FreeFragmentOf(memory, fragment);
    }
    if (memory)
      internal::ReleaseMemory(memory);
  }
  // Gives the fragment to the caller; its count is not touched.
  Fragment release() {
    if (NodeLinkMemory* memory = std::exchange(memory_, nullptr))
      internal::ReleaseMemory(memory);
    return std::exchange(fragment_, Fragment());
  }

  bool is_null() const { return fragment_.is_null(); }
  bool is_pending() const { return fragment_.is_pending(); }
  bool is_addressable() const { return fragment_.is_addressable(); }
  bool is_managed() const { return memory_ != nullptr; }
  const Fragment& fragment() const { return fragment_; }
  T* get() const { return static_cast<T*>(fragment_.address()); }
  T* operator->() const { return get(); }

 private:
  std::atomic<uint32_t>* count() const {
    return reinterpret_cast<std::atomic<uint32_t>*>(fragment_.address());
  }

  Fragment fragment_;
  NodeLinkMemory* memory_ = nullptr;
};

}  // namespace ipcz

#endif  // IPC_CORE_FRAGMENT_REF_H_
