/*
 * Hands out flags as single bits of 64-bit words and runs the callbacks of the raised ones. Groups
 * of 64 flags sit on an owning list, which RunActiveCallbacks walks, and, while they have a free
 * slot, on a second list from which AddFlag picks. SetActive changes only a group's atomic word;
 * slots, callbacks and links are plain data for the owning thread. A group is created when no
 * other has room and destroyed with its last flag.
 */
#include "base/task/sequence_manager/callback_flag_set.h"

#include <bit>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager {

// Slot n is bit n in both words and entry n in callbacks.
struct CallbackFlag::Group {
  static constexpr uint64_t kAllAllocated = ~uint64_t{0};

  std::atomic<uint64_t> active_bits{0};
  uint64_t allocated_bits = 0;
  std::array<RepeatingClosure, 64> callbacks;
  Group* allocation_previous = nullptr;
  std::unique_ptr<Group> allocation_next;
  Group* free_previous = nullptr;
  Group* free_next = nullptr;
};

// Emptying the source keeps its destructor from releasing the slot that moved here.
CallbackFlag::CallbackFlag(CallbackFlag&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      group_(std::exchange(other.group_, nullptr)),
      bit_(std::exchange(other.bit_, 0)) {}

CallbackFlag& CallbackFlag::operator=(CallbackFlag&& other) noexcept {
  // Without this test, a self-move would release the very flag it should keep.
  if (this != &other) {
    ReleaseFlag();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    bit_ = std::exchange(other.bit_, 0);
  }
  return *this;
}

CallbackFlag::~CallbackFlag() {
  ReleaseFlag();
}

void CallbackFlag::SetActive(bool active) {
  if (!group_) {
    return;
  }
  if (active) {
    // The other bits belong to other flags, so the update must be one atomic step; a separate load
    // and store could lose another thread's raise.
    group_->active_bits.fetch_or(bit_, std::memory_order_acq_rel);
  } else {
    group_->active_bits.fetch_and(~bit_, std::memory_order_acq_rel);
  }
}

void CallbackFlag::ReleaseFlag() {
  if (!group_) {
    return;
  }
  set_->ReleaseFlag(group_, bit_);
  set_ = nullptr;
  group_ = nullptr;
  bit_ = 0;
}

CallbackFlagSet::CallbackFlagSet(SharedRef<ThreadBinding> thread_binding)
    : thread_binding_(std::move(thread_binding)) {}

CallbackFlagSet::~CallbackFlagSet() {
  // Unlink iteratively so a long chain does not recurse.
  while (allocation_head_) {
    allocation_head_ = std::move(allocation_head_->allocation_next);
  }
}

CallbackFlag CallbackFlagSet::AddFlag(RepeatingClosure callback) {
  // A listed group has at least one clear bit, so the slot search below cannot yield 64.
  Group* group = partially_free_head_;
  if (!group) {
    auto fresh = std::make_unique<Group>();
    group = fresh.get();
    if (allocation_head_) {
      allocation_head_->allocation_previous = group;
    }
    fresh->allocation_next = std::move(allocation_head_);
    allocation_head_ = std::move(fresh);
    AddToPartiallyFree(group);
  }
  // Picks the lowest free slot: allocated bits 1011 have two ones at the bottom, so the slot is 2,
  // its bit 100, and the word becomes 1111.
  const int slot = std::countr_one(group->allocated_bits);
  const uint64_t bit = uint64_t{1} << slot;
  group->callbacks[slot] = std::move(callback);
  group->allocated_bits |= bit;
  if (group->allocated_bits == Group::kAllAllocated) {
    RemoveFromPartiallyFree(group);
  }
  return CallbackFlag(this, group, bit);
}

void CallbackFlagSet::ReleaseFlag(Group* group, uint64_t bit) {
  // A bit left raised here would lead the next run to an empty callback and its CHECK.
  group->active_bits.fetch_and(~bit, std::memory_order_acq_rel);
  // Must be tested before the bit is cleared: only a full group is off the list and needs adding
  // again.
  if (group->allocated_bits == Group::kAllAllocated) {
    AddToPartiallyFree(group);
  }
  group->callbacks[std::countr_zero(bit)].Reset();
  group->allocated_bits &= ~bit;
  if (group->allocated_bits != 0) {
    return;
  }
  RemoveFromPartiallyFree(group);
  Group* previous = group->allocation_previous;
  // Taken out first, since destroying the group would otherwise destroy the rest of the chain with
  // it.
  std::unique_ptr<Group> next = std::move(group->allocation_next);
  if (next) {
    next->allocation_previous = previous;
  }
  if (previous) {
    previous->allocation_next = std::move(next);  // Destroys `group`.
  } else {
    allocation_head_ = std::move(next);  // Destroys `group`.
  }
}

void CallbackFlagSet::AddToPartiallyFree(Group* group) {
  group->free_previous = nullptr;
  group->free_next = partially_free_head_;
  if (partially_free_head_) {
    partially_free_head_->free_previous = group;
  }
  partially_free_head_ = group;
}

void CallbackFlagSet::RemoveFromPartiallyFree(Group* group) {
  if (group->free_previous) {
    group->free_previous->free_next = group->free_next;
  } else if (partially_free_head_ == group) {
    partially_free_head_ = group->free_next;
  }
  if (group->free_next) {
    group->free_next->free_previous = group->free_previous;
  }
  group->free_previous = nullptr;
  group->free_next = nullptr;
}

void CallbackFlagSet::RunActiveCallbacks() {
  for (Group* group = allocation_head_.get(); group;
       group = group->allocation_next.get()) {
    // Most groups have no flag up: a load is cheaper than the exchange.
    if (group->active_bits.load(std::memory_order_acquire) == 0)
      continue;
    // Takes and clears all bits at once, before any callback runs, so a flag of this group raised
    // from here on waits for the next run.
    uint64_t active = group->active_bits.exchange(0, std::memory_order_acq_rel);
    while (active) {
      const int slot = std::countr_zero(active);
      // Drops the lowest set bit: 10100 & 10011 leaves 10000.
      active &= active - 1;
      CHECK(!group->callbacks[slot].is_null());
      group->callbacks[slot].Run();
    }
  }
}

size_t CallbackFlagSet::GroupCountForTesting() const {
  size_t count = 0;
  for (const Group* group = allocation_head_.get(); group;
       group = group->allocation_next.get()) {
    ++count;
  }
  return count;
}

}  // namespace base::sequence_manager
