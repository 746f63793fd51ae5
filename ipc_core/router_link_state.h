// The state both sides of a router link share (in memory both nodes map, for
// a remote link): whether each side is stable, which side waits for the
// other, and which side holds the link locked for a bypass or a closure.
// Every change is a compare-exchange on `status`; no lock is taken.
#ifndef IPC_CORE_ROUTER_LINK_STATE_H_
#define IPC_CORE_ROUTER_LINK_STATE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "ipc_core/link_type.h"
#include "ipc_core/node_name.h"

namespace ipcz {

struct alignas(8) RouterLinkState {
  using Status = uint32_t;
  static constexpr Status kUnstable = 0;
  static constexpr Status kStableA = 1;
  static constexpr Status kStableB = 2;
  static constexpr Status kWaitingA = 4;
  static constexpr Status kWaitingB = 8;
  static constexpr Status kLockedByA = 16;
  static constexpr Status kLockedByB = 32;
  // Both sides stable, nobody waiting, unlocked.
  static constexpr Status kStable = kStableA | kStableB;

  static Status StableBit(LinkSide side) {
    return side == LinkSide::kA ? kStableA : kStableB;
  }
  static Status WaitingBit(LinkSide side) {
    return side == LinkSide::kA ? kWaitingA : kWaitingB;
  }
  static Status LockBit(LinkSide side) {
    return side == LinkSide::kA ? kLockedByA : kLockedByB;
  }

  // Count 1, everything else zero: both sides unstable.
  static void Initialize(void* where);

  void MarkStable(LinkSide side);
  // Locks for `side` when both sides are stable and nobody holds the lock;
  // when only the other side is unstable, records `side` as waiting.
  bool TryLock(LinkSide side);
  void Unlock(LinkSide side);
  // Clears `side`'s waiting bit when the link is otherwise settled.
  bool ClearWaiting(LinkSide side);

  // The reference count of the fragment that holds this state.
  std::atomic<uint32_t> ref_count;
  std::atomic<Status> status;
  // The node allowed to ask for a bypass while the link is locked.
  NodeName allowed_bypass_source;
  uint8_t reserved[40];
};

// Both nodes read this layout.
static_assert(sizeof(RouterLinkState) == 64);
static_assert(offsetof(RouterLinkState, status) == 4);
static_assert(offsetof(RouterLinkState, allowed_bypass_source) == 8);
static_assert(offsetof(RouterLinkState, reserved) == 24);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(NodeName) == 16);

}  // namespace ipcz

#endif  // IPC_CORE_ROUTER_LINK_STATE_H_
