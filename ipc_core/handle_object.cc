#include "ipc_core/handle_object.h"

#include <stdint.h>

#include <atomic>
#include <utility>

#include "allocator/zero_filled_data.h"
#include "base/check.h"
#include "base/synchronization/lock.h"

namespace ipcz {

namespace {

// The process's handles: a slot per live handle. A handle value is the
// slot's generation in its high 32 bits and its index plus one in the low
// ones, so a value is refused once its slot is freed (the generation moves
// on), and values never given out have generation 0, which no slot has.
//
// Every core call looks its handles up, often from several threads at once
// (a data pipe's two ends polled by their own threads), so a lookup takes
// no lock: slots live in chunks that never move once made, and a lookup
// reads the slot's object, then its generation. Giving out and freeing a
// slot take the table's lock. As with any handle, closing one while another
// thread is inside a call on it is the caller's race.
class HandleTable {
 public:
  IpczHandle Add(Ref<HandleObject> object) {
    CHECK(object);
    base::AutoLock lock(lock_);
    uint32_t index;
    if (free_head_ != kNoSlot) {
      index = free_head_;
      free_head_ = SlotAt(index).next_free;
    } else {
      index = num_slots_;
      CHECK(index / kChunkSize < kMaxChunks) << "handle table full";
      if (index % kChunkSize == 0) {
        chunks_[index / kChunkSize].store(new Slot[kChunkSize],
                                          std::memory_order_release);
      }
      ++num_slots_;
    }
    Slot& slot = SlotAt(index);
    const uint32_t generation = slot.generation.load(std::memory_order_relaxed);
    // Published after the generation, so that a lookup that sees the
    // object sees its generation too.
    slot.object.store(object.release(), std::memory_order_release);
    return (static_cast<uint64_t>(generation) << 32) | (index + 1);
  }

  Ref<HandleObject> Take(IpczHandle handle) {
    base::AutoLock lock(lock_);
    uint32_t index;
    Slot* slot = Find(handle, index);
    if (!slot || !Holds(*slot, handle))
      return nullptr;
    HandleObject* object =
        slot->object.exchange(nullptr, std::memory_order_acq_rel);
    uint32_t generation = slot->generation.load(std::memory_order_relaxed);
    if (++generation == 0)
      generation = 1;
    slot->generation.store(generation, std::memory_order_release);
    slot->next_free = free_head_;
    free_head_ = index;
    return Ref<HandleObject>::Adopt(object);
  }

  HandleObject* Peek(IpczHandle handle) {
    uint32_t index;
    Slot* slot = Find(handle, index);
    if (!slot)
      return nullptr;
    HandleObject* object = slot->object.load(std::memory_order_acquire);
    if (!object || slot->generation.load(std::memory_order_acquire) !=
                       static_cast<uint32_t>(handle >> 32)) {
      return nullptr;
    }
    return object;
  }

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static constexpr uint32_t kChunkSize = 1024;
  static constexpr uint32_t kMaxChunks = 16384;  // 16 M live handles

  struct Slot {
    std::atomic<HandleObject*> object{nullptr};  // one reference, or none
    std::atomic<uint32_t> generation{1};         // never 0
    uint32_t next_free = kNoSlot;                // under the table's lock
  };

  static bool Holds(const Slot& slot, IpczHandle handle) {
    return slot.object.load(std::memory_order_relaxed) &&
           slot.generation.load(std::memory_order_relaxed) ==
               static_cast<uint32_t>(handle >> 32);
  }
  Slot& SlotAt(uint32_t index) {
    return chunks_[index / kChunkSize].load(
        std::memory_order_acquire)[index % kChunkSize];
  }
  // The slot a value would name, when its chunk exists.
  Slot* Find(IpczHandle handle, uint32_t& index) {
    const uint32_t low = static_cast<uint32_t>(handle);
    if (low == 0 || static_cast<uint32_t>(handle >> 32) == 0)
      return nullptr;
    index = low - 1;
    if (index / kChunkSize >= kMaxChunks)
      return nullptr;
    Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkSize] : nullptr;
  }

  // Apart from the table and zero-filled, so that these 128 KiB, null
  // until chunks are made, take no room in the program's file; inside the
  // table its non-zero free-list head would keep them in its data.
  static std::atomic<Slot*> chunks_[kMaxChunks];
  base::Lock lock_;  // guards the fields below and every slot's next_free
  uint32_t num_slots_ = 0;
  uint32_t free_head_ = kNoSlot;
};

PA_ZERO_FILLED_DATA constinit std::atomic<HandleTable::Slot*>
    HandleTable::chunks_[HandleTable::kMaxChunks] = {};

// Made before any code runs and never destroyed: handles may be used until
// the process ends.
constinit HandleTable g_table;

HandleTable& Table() {
  return g_table;
}

}  // namespace

// static
IpczHandle HandleObject::ToHandle(Ref<HandleObject> object) {
  return Table().Add(std::move(object));
}

// static
Ref<HandleObject> HandleObject::TakeFromHandle(IpczHandle handle) {
  return handle ? Table().Take(handle) : nullptr;
}

// static
HandleObject* HandleObject::FromHandle(IpczHandle handle) {
  return handle ? Table().Peek(handle) : nullptr;
}

}  // namespace ipcz
