/*
 * Moves a link's status word between states by compare-exchange, retrying with the freshly read
 * value, so both sides may call at once. A side must be marked stable before its TryLock can lock
 * or record a wait; ClearWaiting ends that wait once both are stable.
 */
#include "ipc_core/router_link_state.h"

#include <string.h>

#include <new>

namespace ipcz {

void RouterLinkState::Initialize(void* where) {
  memset(where, 0, sizeof(RouterLinkState));
  auto* state = new (where) RouterLinkState;
  state->ref_count.store(1, std::memory_order_relaxed);
  state->status.store(kUnstable, std::memory_order_relaxed);
  state->allowed_bypass_source = {};
  memset(state->reserved, 0, sizeof(state->reserved));
}

void RouterLinkState::MarkStable(LinkSide side) {
  const Status bit = StableBit(side);
  Status expected = kUnstable;
  while (!status.compare_exchange_weak(expected, expected | bit)) {
    if (expected & bit)
      return;
  }
}

bool RouterLinkState::TryLock(LinkSide side) {
  const Status lock = LockBit(side);
  Status v = kStable;
  if (status.compare_exchange_strong(v, kStable | lock))
    return true;
  for (;;) {
    if (v & (kLockedByA | kLockedByB))
      return false;
    if (!(v & StableBit(side)))
      return false;
    // With only A stable, A's call turns 1 into 5 and answers false; with both stable, 3 becomes
    // 19 and A holds the lock.
    const Status add = (v & kStable) == kStable ? lock : WaitingBit(side);
    if (status.compare_exchange_weak(v, v | add))
      return add == lock;
  }
}

void RouterLinkState::Unlock(LinkSide side) {
  const Status lock = LockBit(side);
  Status v = kStable | lock;
  if (status.compare_exchange_strong(v, kStable))
    return;
  while (v & lock) {
    if (status.compare_exchange_weak(v, v & ~lock))
      return;
  }
}

bool RouterLinkState::ClearWaiting(LinkSide side) {
  const Status waiting = WaitingBit(side);
  Status v = kStable | waiting;
  if (status.compare_exchange_strong(v, kStable))
    return true;
  for (;;) {
    if (!(v & waiting) || (v & (kStable | kLockedByA | kLockedByB)) != kStable)
      return false;
    // Only the call whose exchange removes the bit answers true, so one recorded wait is reported
    // once.
    if (status.compare_exchange_weak(v, v & ~waiting))
      return true;
  }
}

}  // namespace ipcz
