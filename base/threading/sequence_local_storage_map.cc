/*
 * Keeps a sequence's values in a vector of slot entries and points a thread-local variable at the
 * map in use. ScopedThreadLocalSet swaps that pointer and later puts the former one back; it does
 * not own the map, which has to outlive the scope. Slot numbers come from one atomic counter that
 * starts at 0.
 */
#include "base/threading/sequence_local_storage_map.h"

#include <atomic>

#include "base/check.h"
#include "base/threading/sequence_token.h"

namespace base::internal {

namespace {

thread_local SequenceLocalStorageMap* g_current_map = nullptr;

}  // namespace

int GenerateSequenceLocalStorageSlotNumber() {
  static std::atomic<int> next{0};
  return next.fetch_add(1);
}

SequenceLocalStorageMap::SequenceLocalStorageMap() = default;

SequenceLocalStorageMap::~SequenceLocalStorageMap() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->destructor)
      it->destructor(it->value);
  }
}

// static
SequenceLocalStorageMap& SequenceLocalStorageMap::GetForCurrentThread() {
  CHECK(!IsRunningSynchronously());
  CHECK(g_current_map);
  return *g_current_map;
}

// static
bool SequenceLocalStorageMap::IsSetForCurrentThread() {
  return g_current_map != nullptr;
}

void* SequenceLocalStorageMap::Get(int slot_id) const {
  for (const Entry& entry : entries_) {
    if (entry.slot_id == slot_id)
      return entry.value;
  }
  // A stored null value looks the same to the caller as an empty slot.
  return nullptr;
}

void SequenceLocalStorageMap::Set(int slot_id,
                                  void* value,
                                  Destructor destructor) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->slot_id != slot_id)
      continue;
    // The old entry is copied and erased before its destructor runs, so that destructor no longer
    // finds the value in the map. The new entry goes to the end: after setting slots 1, 2 and 1
    // again, slot 1 is destroyed first.
    Entry old = *it;
    entries_.erase(it);
    if (old.destructor)
      old.destructor(old.value);
    break;
  }
  entries_.push_back({slot_id, value, destructor});
}

ScopedThreadLocalSet::ScopedThreadLocalSet(SequenceLocalStorageMap* map)
    : previous_(g_current_map) {
  g_current_map = map;
}

ScopedThreadLocalSet::~ScopedThreadLocalSet() {
  g_current_map = previous_;
}

}  // namespace base::internal
