/*
 * Moves parcels along a route through two queues: outbound_ leaves by the outward edge, while
 * inbound_ is read locally or, when there is an inward edge or a bridge, forwarded through it.
 * Portal calls and link events change this state under lock_; Flush then gathers sendable parcels
 * and finished links under the lock and acts on them once it is released. Sequence numbers fix the
 * order and, while a link is being replaced, decide between the current and the retiring link.
 * Trap events are collected in objects declared outside the lock's scope.
 */
#include "ipc_core/router.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/check.h"
#include "base/check_op.h"
#include "ipc_core/deferred_trap_events.h"
#include "ipc_core/local_peer_link.h"
#include "ipc_core/parcel_handle.h"

namespace ipcz {

namespace {

constexpr uint32_t kPeerClosed = IPCZ_PORTAL_STATUS_PEER_CLOSED;
constexpr uint32_t kDead = IPCZ_PORTAL_STATUS_DEAD;

using ParcelsToSend =
    absl::InlinedVector<std::pair<Ref<RouterLink>, std::unique_ptr<Parcel>>, 8>;

// Pops from `queue` every parcel that may leave through `edge` now, in
// sequence order, pairing each with the link it leaves through.
void CollectParcels(ParcelQueue& queue,
                    const LinkEdge& edge,
                    const Ref<RouterLink>& current,
                    const Ref<RouterLink>& retiring,
                    ParcelsToSend& to_send) {
  // The loop stops at the first parcel whose link is absent, so that order holds. If the edge
  // assigns 3 and 4 to the retiring link and 5 to a current link that is not there yet, 3 and 4
  // leave and 5 stays queued with everything after it.
  while (queue.HasParcelAtHead()) {
    const uint64_t n = queue.base();
    const bool uses_retiring = edge.UsesRetiringLinkFor(n);
    const Ref<RouterLink>* link = nullptr;
    if (retiring && uses_retiring)
      link = &retiring;
    else if (current && !uses_retiring)
      link = &current;
    else
      break;
    std::unique_ptr<Parcel> parcel;
    CHECK(queue.Pop(parcel));
    to_send.emplace_back(*link, std::move(parcel));
  }
}

// Relaxed ordering is enough, since this is a bare count and no other data is read on the strength
// of it.
std::atomic<int64_t> g_live_routers{0};

}  // namespace

// Two threads that name the same pair in opposite order still take the lower address first, so
// neither can hold one lock while waiting for the other in a circle. The same lock given twice
// would block on itself, hence the check.
LockInAddressOrder::LockInAddressOrder(base::Lock& a, base::Lock& b)
    : first_(&a < &b ? a : b), second_(&a < &b ? b : a) {
  CHECK_NE(&a, &b);
  first_.Acquire();
  second_.Acquire();
}

LockInAddressOrder::~LockInAddressOrder() {
  second_.Release();
  first_.Release();
}

Router::Router() : HandleObject(HandleObjectType::kPortal) {
  g_live_routers.fetch_add(1, std::memory_order_relaxed);
}

int64_t Router::live_count_for_testing() {
  return g_live_routers.load(std::memory_order_relaxed);
}

Router::~Router() {
  g_live_routers.fetch_sub(1, std::memory_order_relaxed);
  // Whoever last touched the router under its lock is done with it.
  base::AutoLock lock(lock_);
}

std::pair<Ref<Router>, Ref<Router>> Router::CreatePair() {
  Ref<Router> a = MakeRef<Router>();
  Ref<Router> b = MakeRef<Router>();
  // Neither router has a link to retire, so the link can be stable from the start.
  auto [link_a, link_b] = LocalPeerLink::CreatePair(
      LinkType::kCentral, a, b, /*initially_stable=*/true);
  a->AttachOutwardLink(std::move(link_a));
  b->AttachOutwardLink(std::move(link_b));
  return {std::move(a), std::move(b)};
}

// Holds once everything up to the final length has arrived, read or not. With base 3, a head run
// of 2 and final length 5 it is true, while QueueDrained waits until the base itself reaches 5.
bool Router::QueueComplete(const ParcelQueue& queue) {
  return queue.final_known() &&
         queue.base() + queue.HeadRun().count >= queue.FinalLength();
}

bool Router::QueueDrained(const ParcelQueue& queue) {
  return queue.final_known() && queue.base() >= queue.FinalLength();
}

// Gives the sequence number of the next parcel sent from here: base 4 with a head run of 2 gives
// 6. The caller must hold lock_.
uint64_t Router::OutboundLengthLocked() const {
  return outbound_.base() + outbound_.HeadRun().count;
}

// A router may not travel through itself, nor through its local peer, since parcels sent there
// arrive at the very router being sent.
bool Router::CanSendFrom(Router& sender) {
  if (&sender == this)
    return false;
  Ref<Router> peer;
  {
    base::AutoLock lock(lock_);
    peer = outward_edge_.LocalPeer();
  }
  return peer.get() != &sender;
}

Ref<Router> Router::GetLocalPeerForTesting() {
  base::AutoLock lock(lock_);
  return outward_edge_.LocalPeer();
}

bool Router::CollectObjects(std::span<const IpczHandle> handles,
                            std::vector<Ref<HandleObject>>& objects) {
  // One handle stands for one reference: naming it twice would hand the
  // same reference over twice.
  std::vector<IpczHandle> sorted(handles.begin(), handles.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return false;
  objects.reserve(handles.size());
  for (IpczHandle handle : handles) {
    HandleObject* object = HandleObject::FromHandle(handle);
    if (!object || !object->CanSendFrom(*this))
      return false;
    // The reference is shared, not taken, so the caller's handle stays valid until the send has
    // succeeded. A refusal part-way through just drops the references gathered so far.
    objects.push_back(Ref<HandleObject>::Share(object));
  }
  return true;
}

std::unique_ptr<Parcel> Router::AllocateOutboundParcel(size_t num_bytes,
                                                       bool allow_partial) {
  Ref<RouterLink> link;
  {
    base::AutoLock lock(lock_);
    link = outward_edge_.current();
  }
  auto parcel = std::make_unique<Parcel>();
  // The link chooses the storage, so a remote link can place the bytes in memory it shares with
  // the other node. Without a link the parcel is still allocated and can wait in the outbound
  // queue.
  if (link)
    link->PrepareParcelData(*parcel, num_bytes, allow_partial);
  else
    parcel->AllocateData(num_bytes);
  return parcel;
}

IpczResult Router::Put(std::span<const uint8_t> data,
                       std::span<const IpczHandle> handles) {
  std::vector<Ref<HandleObject>> objects;
  if (!CollectObjects(handles, objects))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  {
    base::AutoLock lock(lock_);
    // An early answer that spares the allocation. The peer may close after this lock is released,
    // so SendParcel makes its own test.
    if (status_flags_ & kPeerClosed)
      return IPCZ_RESULT_NOT_FOUND;
  }
  std::unique_ptr<Parcel> parcel =
      AllocateOutboundParcel(data.size(), /*allow_partial=*/false);
  if (!data.empty())
    memcpy(parcel->data_view().data(), data.data(), data.size());
  parcel->SetDataSize(data.size());
  parcel->SetObjects(std::move(objects));

  const IpczResult result = SendParcel(parcel);
  if (result != IPCZ_RESULT_OK) {
    // The caller still owns the handles: give the parcel's references back
    // unclosed, so that nothing is closed behind the caller's back.
    parcel->TakeObjects();
    return result;
  }
  // The parcel now travels with its own references, so those behind the caller's handles are
  // consumed here.
  for (IpczHandle handle : handles)
    HandleObject::TakeFromHandle(handle).reset();
  return IPCZ_RESULT_OK;
}

// Takes the parcel by reference so that on NOT_FOUND the caller still has it and can detach the
// objects. On OK it has been sent, queued or destroyed.
IpczResult Router::SendParcel(std::unique_ptr<Parcel>& parcel) {
  Ref<RouterLink> link;
  {
    base::AutoLock lock(lock_);
    // The inbound length becomes fixed when the other side closes, so sending ends then, even
    // while unread parcels remain.
    if (inbound_.final_known())
      return IPCZ_RESULT_NOT_FOUND;
    const uint64_t n = OutboundLengthLocked();
    parcel->set_sequence_number(n);
    // With nothing waiting at the head, a current link in charge of this number and no final
    // length reached, the parcel skips the queue. Moving the base past the empty slot keeps the
    // number from being given out twice: after 7 goes out this way, the next parcel gets 8.
    if (n == outbound_.base() && outward_edge_.current() &&
        !outward_edge_.UsesRetiringLinkFor(n) &&
        (!outbound_.final_known() || n < outbound_.FinalLength())) {
      outbound_.SkipEmptyHead();
      link = outward_edge_.current();
    } else if (outbound_.Accepts(n)) {
      outbound_.Push(n, std::move(parcel));
    }
  }
  if (link) {
    // The lock is released first because carrying a parcel can enter other routers, such as those
    // attached to it.
    link->CarryParcel(std::move(parcel));
    return IPCZ_RESULT_OK;
  }
  // A parcel the queue refused goes here, outside the lock.
  parcel.reset();
  Flush(/*force=*/false);
  return IPCZ_RESULT_OK;
}

// Needs lock_ held and a parcel at the head. Taking the last parcel of a closed route makes the
// portal dead, so the flags are brought up to date before the traps look at them.
std::unique_ptr<Parcel> Router::PopInboundLocked(DeferredTrapEvents& events) {
  std::unique_ptr<Parcel> parcel;
  CHECK(inbound_.Pop(parcel));
  if (!inbound_.HasParcelAtHead() && QueueDrained(inbound_))
    status_flags_ |= kPeerClosed | kDead;
  traps_.Update(status_flags_, inbound_, events);
  return parcel;
}

IpczResult Router::Get(uint32_t flags,
                       void* data,
                       size_t* num_bytes,
                       IpczHandle* handles,
                       size_t* num_handles,
                       IpczHandle* parcel_out) {
  DeferredTrapEvents events;
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (!inbound_.HasParcelAtHead()) {
      // An empty queue is UNAVAILABLE while more may come and NOT_FOUND once the final length has
      // been read.
      return QueueDrained(inbound_) ? IPCZ_RESULT_NOT_FOUND
                                    : IPCZ_RESULT_UNAVAILABLE;
    }
    const size_t byte_capacity = num_bytes ? *num_bytes : 0;
    const size_t handle_capacity = num_handles ? *num_handles : 0;
    if ((byte_capacity && !data) || (handle_capacity && !handles))
      return IPCZ_RESULT_INVALID_ARGUMENT;
    // An open exclusive get has borrowed the head parcel, so nothing may be read past it.
    // Overlapped gets have already popped theirs and do not block this call.
    if (get_transactions_ && !get_transactions_->empty() && get_in_progress_)
      return IPCZ_RESULT_ALREADY_EXISTS;

    Parcel* head = inbound_.HeadParcel();
    CHECK(head);
    const bool partial = flags & IPCZ_GET_PARTIAL;
    const size_t data_size = head->data_size();
    const size_t object_count = head->num_objects();
    // With 100 bytes queued and room for 40, a partial get copies 40 and succeeds. Without the
    // flag it reports 100, returns RESOURCE_EXHAUSTED and leaves the parcel queued.
    const size_t bytes =
        partial ? std::min(data_size, byte_capacity) : data_size;
    const size_t count =
        partial ? std::min(object_count, handle_capacity) : object_count;
    if (num_bytes)
      *num_bytes = bytes;
    if (num_handles)
      *num_handles = count;
    if (!partial &&
        (byte_capacity < data_size || handle_capacity < object_count)) {
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    }
    if (bytes)
      memcpy(data, head->data_view().data(), bytes);
    // The parcel is popped only after the checks have passed. Objects beyond `count` stay attached
    // to it and can reach the caller through parcel_out.
    parcel = PopInboundLocked(events);
    parcel->TakeHandles({handles, count});
  }
  if (parcel_out)
    *parcel_out = HandleObject::ToHandle(MakeRef<ParcelHandle>(std::move(parcel)));
  return IPCZ_RESULT_OK;
}

void Router::QueryStatus(PortalStatus& status) {
  base::AutoLock lock(lock_);
  const PortalStatus now = TrapList::MakeStatus(status_flags_, inbound_);
  status.size = std::min<uint64_t>(status.size, sizeof(PortalStatus));
  status.flags = now.flags;
  status.num_local_parcels = now.num_local_parcels;
  status.num_local_bytes = now.num_local_bytes;
}

IpczResult Router::InstallTrap(const TrapConditions& conditions,
                               IpczTrapEventHandler handler,
                               uint64_t context,
                               uint32_t* satisfied_flags,
                               PortalStatus* status) {
  base::AutoLock lock(lock_);
  // Checking the conditions and registering the trap under one lock keeps a parcel from arriving
  // unnoticed between the two.
  return traps_.Add(conditions, handler, context, status_flags_, inbound_,
                    satisfied_flags, status);
}

// Closing fixes the outbound length at what has been sent or queued so far and leaves the notice
// to Flush. Parcels still queued go out first, because Flush announces the closure only when the
// outbound queue is drained.
IpczResult Router::Close() {
  DeferredTrapEvents events;
  {
    base::AutoLock lock(lock_);
    // Refused when the length is already fixed; nothing more to do then.
    outbound_.SetFinalLength(OutboundLengthLocked());
    traps_.RemoveAll(events);
  }
  Flush(/*force=*/false);
  return IPCZ_RESULT_OK;
}

IpczResult Router::JoinRoutes(Router& other) {
  if (&other == this)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  // The two ends of one local route cannot be bridged, as their parcels would only come back to
  // the same pair.
  if (GetLocalPeerForTesting().get() == &other)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  {
    LockInAddressOrder locks(lock_, other.lock_);
    if (inward_edge_ || bridge_ || other.inward_edge_ || other.bridge_)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    // Neither router may have read or sent a parcel. Unread inbound parcels are no obstacle: the
    // base is still 0, and the Flush after the join forwards them over the bridge.
    if (inbound_.base() != 0 || OutboundLengthLocked() != 0 ||
        other.inbound_.base() != 0 || other.OutboundLengthLocked() != 0) {
      return IPCZ_RESULT_FAILED_PRECONDITION;
    }
    auto [link_a, link_b] =
        LocalPeerLink::CreatePair(LinkType::kBridge, Ref<Router>::Share(this),
                                  Ref<Router>::Share(&other),
                                  /*initially_stable=*/false);
    bridge_ = std::make_unique<LinkEdge>();
    bridge_->SetCurrentLink(std::move(link_a));
    other.bridge_ = std::make_unique<LinkEdge>();
    other.bridge_->SetCurrentLink(std::move(link_b));
  }
  Flush(/*force=*/false);
  return IPCZ_RESULT_OK;
}

IpczResult Router::BeginPut(uint32_t flags,
                            void** data,
                            size_t* num_bytes,
                            uint64_t* transaction) {
  {
    base::AutoLock lock(lock_);
    if (status_flags_ & kPeerClosed)
      return IPCZ_RESULT_NOT_FOUND;
  }
  std::unique_ptr<Parcel> parcel = AllocateOutboundParcel(
      num_bytes ? *num_bytes : 0, flags & IPCZ_BEGIN_PUT_ALLOW_PARTIAL);
  // Reports what was really allocated, which may be less than asked for when partial allocation is
  // allowed.
  if (num_bytes)
    *num_bytes = parcel->data_size();
  if (data)
    *data = parcel->data_view().data();
  // The parcel has no sequence number yet. SendParcel assigns it in EndPut, so two-phase puts go
  // out in the order they end, not the order they began.
  base::AutoLock lock(lock_);
  if (!put_transactions_)
    put_transactions_ = std::make_unique<TransactionSet>();
  *transaction = put_transactions_->Insert(std::move(parcel));
  return IPCZ_RESULT_OK;
}

IpczResult Router::EndPut(uint64_t transaction,
                          size_t num_bytes_produced,
                          std::span<const IpczHandle> handles,
                          uint32_t flags) {
  const bool abort = flags & IPCZ_END_PUT_ABORT;
  std::vector<Ref<HandleObject>> objects;
  // Handles are checked before the transaction is taken, so a bad handle leaves the transaction
  // open for another attempt.
  if (!abort && !CollectObjects(handles, objects))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (!put_transactions_)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    // A commit needs a parcel with room for num_bytes_produced; an abort takes it whatever its
    // size.
    parcel = abort ? put_transactions_->Take(transaction)
                   : put_transactions_->TakeIfCapacity(transaction,
                                                       num_bytes_produced);
    if (!parcel)
      return IPCZ_RESULT_INVALID_ARGUMENT;
  }
  if (abort)
    return IPCZ_RESULT_OK;  // the parcel goes here, outside the lock

  parcel->SetDataSize(num_bytes_produced);
  parcel->SetObjects(std::move(objects));
  const IpczResult result = SendParcel(parcel);
  if (result != IPCZ_RESULT_OK) {
    // As for a one-phase put: the caller's handles stay theirs, unclosed.
    parcel->TakeObjects();
    return result;
  }
  for (IpczHandle handle : handles)
    HandleObject::TakeFromHandle(handle).reset();
  return IPCZ_RESULT_OK;
}

IpczResult Router::BeginGet(uint32_t flags,
                            const void** data,
                            size_t* num_bytes,
                            IpczHandle* handles,
                            size_t* num_handles,
                            uint64_t* transaction) {
  // Declared before the lock and so destroyed after it is released.
  DeferredTrapEvents events;
  base::AutoLock lock(lock_);
  if (!transaction || inward_edge_)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  if (num_handles && *num_handles && !handles)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  const bool concurrent = flags & IPCZ_BEGIN_GET_OVERLAPPED;
  // An exclusive get needs that no transaction is open at all, an overlapped one only that no
  // exclusive get is. While get_in_progress_ is set there is therefore exactly one open
  // transaction, which EndGet relies on.
  if (concurrent ? get_in_progress_
                 : (get_transactions_ && !get_transactions_->empty())) {
    return IPCZ_RESULT_ALREADY_EXISTS;
  }
  Parcel* head = inbound_.HeadParcel();
  if (!head)
    return IPCZ_RESULT_UNAVAILABLE;

  const bool partial = flags & IPCZ_GET_PARTIAL;
  const size_t object_count = head->num_objects();
  size_t count = 0;
  if (num_handles) {
    // With 3 objects and room for 2, a get without the partial flag reports 3 and takes nothing.
    if (*num_handles < object_count && !partial) {
      *num_handles = object_count;
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    }
    count = std::min(*num_handles, object_count);
    *num_handles = count;
  } else if (object_count && !partial) {
    return IPCZ_RESULT_RESOURCE_EXHAUSTED;
  }
  // Handles pass to the caller at the start of the transaction, and EndGet does not put them back,
  // even on an abort.
  head->TakeHandles({handles, count});
  if (data)
    *data = head->data_size() ? head->data_view().data() : nullptr;
  if (num_bytes)
    *num_bytes = head->data_size();

  if (!get_transactions_)
    get_transactions_ = std::make_unique<TransactionSet>();
  // An overlapped get pops its parcel now, so another can begin on the next one. An exclusive get
  // only borrows the head, and the queue's base stays where it is until EndGet.
  if (concurrent) {
    *transaction = get_transactions_->Insert(PopInboundLocked(events));
  } else {
    *transaction = get_transactions_->Insert(inbound_.TakeHeadParcel());
    get_in_progress_ = true;
  }
  return IPCZ_RESULT_OK;
}

IpczResult Router::EndGet(uint64_t transaction,
                          uint32_t flags,
                          IpczHandle* parcel_out) {
  const bool abort = flags & IPCZ_END_GET_ABORT;
  DeferredTrapEvents events;
  std::unique_ptr<Parcel> parcel;
  {
    base::AutoLock lock(lock_);
    if (!get_transactions_)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    parcel = get_transactions_->Take(transaction);
    if (!parcel)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    // The borrowed parcel first returns to the head. A commit then pops it in the usual way, which
    // updates flags and traps, while an abort leaves it there to be read again. An overlapped
    // parcel has already left the queue, so aborting that transaction discards it.
    if (get_in_progress_) {
      // Nothing else can move the head while an exclusive get is open.
      CHECK(inbound_.IsHeadParcelLent());
      CHECK_EQ(inbound_.base(), parcel->sequence_number());
      inbound_.RestoreHeadParcel(std::move(parcel));
      if (!abort)
        parcel = PopInboundLocked(events);
      get_in_progress_ = false;
    }
  }
  if (!abort && parcel_out) {
    *parcel_out =
        HandleObject::ToHandle(MakeRef<ParcelHandle>(std::move(parcel)));
  }
  return IPCZ_RESULT_OK;
}

void Router::AttachOutwardLink(Ref<RouterLink> link) {
  bool adopted = false;
  {
    base::AutoLock lock(lock_);
    // A central link is marked stable at once only if neither edge still has a link to retire.
    // Otherwise Flush marks it after the last retiring link is dropped.
    if (link->GetLinkType() == LinkType::kCentral &&
        !outward_edge_.has_retiring_record() &&
        (!inward_edge_ || !inward_edge_->has_retiring_record())) {
      link->MarkStable();
    }
    if (!disconnected_) {
      outward_edge_.SetCurrentLink(link);
      adopted = true;
    }
  }
  // The route was cut before this link came, so the other side is told through the new link and
  // its sublink is given up.
  if (!adopted) {
    link->CarryRouteDisconnection();
    link->Detach();
    return;
  }
  // Forced so that a bypass or a wake-up of the peer is attempted although no link has just been
  // retired.
  Flush(/*force=*/true);
}

bool Router::TakeInboundParcel(std::unique_ptr<Parcel> parcel) {
  DeferredTrapEvents events;
  std::unique_ptr<Parcel> refused;
  {
    base::AutoLock lock(lock_);
    const uint64_t n = parcel->sequence_number();
    if (!inbound_.Accepts(n)) {
      refused = std::move(parcel);
    } else {
      inbound_.Push(n, std::move(parcel));
      // Traps hear only of parcels that can be read now. With base 4 and an empty queue, parcel 6
      // changes nothing for them; once 4 arrives the head run is 1, and 4 < 5 lets the update
      // through. A router with an inward edge forwards its parcels and has no local reader.
      if (!inward_edge_ && n < inbound_.base() + inbound_.HeadRun().count)
        traps_.UpdateForNewLocalParcel(status_flags_, inbound_, events);
    }
  }
  if (refused)
    return true;  // destroyed here, outside the lock
  Flush(/*force=*/false);
  return true;
}

bool Router::TakeOutboundParcel(std::unique_ptr<Parcel> parcel) {
  std::unique_ptr<Parcel> refused;
  {
    base::AutoLock lock(lock_);
    const uint64_t n = parcel->sequence_number();
    // Parcels from the inner side only pass through on their way out, so unlike inbound ones they
    // concern no trap.
    if (!outbound_.Accepts(n))
      refused = std::move(parcel);
    else
      outbound_.Push(n, std::move(parcel));
  }
  if (!refused)
    Flush(/*force=*/false);
  return true;
}

bool Router::OnRouteClosed(LinkType type, uint64_t final_length) {
  DeferredTrapEvents events;
  std::unique_ptr<LinkEdge> dead_bridge;
  {
    base::AutoLock lock(lock_);
    switch (type) {
      case LinkType::kCentral:
      case LinkType::kPeripheralOutward:
        // A repeated closure is accepted if it does not claim a shorter route: with 5 already
        // fixed, 5 or 7 returns true and 4 returns false.
        if (inbound_.final_known())
          return inbound_.FinalLength() <= final_length;
        if (!inbound_.SetFinalLength(final_length))
          return false;
        // Only the end of a route shows the closure to its user; with an inward edge or a bridge,
        // Flush passes it on. peer_closed_ is set at once, but while parcels are outstanding
        // kPeerClosed waits for Flush.
        if (!inward_edge_ && !bridge_) {
          peer_closed_ = true;
          if (!inbound_.HasParcelAtHead() && QueueDrained(inbound_))
            status_flags_ |= kPeerClosed | kDead;
          traps_.Update(status_flags_, inbound_, events);
        }
        break;
      case LinkType::kPeripheralInward:
        // A closure from the inner side ends the outbound direction, the mirror image of the case
        // above.
        if (!outbound_.SetFinalLength(final_length)) {
          return outbound_.final_known() &&
                 outbound_.FinalLength() <= final_length;
        }
        break;
      case LinkType::kBridge:
        if (!outbound_.SetFinalLength(final_length))
          return false;
        // The edge is moved out so that it is destroyed after the lock is released.
        dead_bridge = std::move(bridge_);
        break;
    }
  }
  Flush(/*force=*/false);
  return true;
}

bool Router::OnRouteDisconnected(LinkType type) {
  DeferredTrapEvents events;
  std::vector<std::unique_ptr<Parcel>> cut;
  std::vector<Ref<RouterLink>> links;
  {
    base::AutoLock lock(lock_);
    disconnected_ = true;
    // News from the inner side cuts the outbound flow; from the other link types it cuts the
    // inbound one. The removed parcels are destroyed after the lock, since they may hold other
    // routers.
    cut = (type == LinkType::kPeripheralInward ? outbound_ : inbound_).Cut();
    links.push_back(outward_edge_.TakeCurrentLink());
    links.push_back(outward_edge_.TakeRetiringLink());
    if (inward_edge_) {
      links.push_back(inward_edge_->TakeCurrentLink());
      links.push_back(inward_edge_->TakeRetiringLink());
    } else if (bridge_) {
      links.push_back(bridge_->TakeCurrentLink());
      links.push_back(bridge_->TakeRetiringLink());
    } else {
      peer_closed_ = true;
      if (!inbound_.HasParcelAtHead() && QueueDrained(inbound_))
        status_flags_ |= kPeerClosed | kDead;
      traps_.Update(status_flags_, inbound_, events);
    }
  }
  cut.clear();
  // Retiring links are told as well as current ones. The edges have already given them up, so a
  // notice that comes back finds no links to pass it to and goes no further.
  for (Ref<RouterLink>& link : links) {
    if (!link)
      continue;
    link->CarryRouteDisconnection();
    link->Detach();
  }
  Flush(/*force=*/false);
  return true;
}

void Router::OnLinkLost(RouterLink& link) {
  Ref<RouterLink> lost;
  {
    base::AutoLock lock(lock_);
    // The lost link is taken off its edge before the general disconnection, so no notice is sent
    // into it while the remaining links still get theirs.
    if (outward_edge_.current().get() == &link)
      lost = outward_edge_.TakeCurrentLink();
    else if (outward_edge_.retiring_link() == &link)
      lost = outward_edge_.TakeRetiringLink();
    else if (inward_edge_ && inward_edge_->current().get() == &link)
      lost = inward_edge_->TakeCurrentLink();
    else if (inward_edge_ && inward_edge_->retiring_link() == &link)
      lost = inward_edge_->TakeRetiringLink();
  }
  const LinkType type = link.GetLinkType();
  OnRouteDisconnected(type == LinkType::kCentral ||
                              type == LinkType::kPeripheralOutward
                          ? LinkType::kPeripheralOutward
                          : LinkType::kPeripheralInward);
}

// Decisions are made under a single hold of the lock, and the links they concern are copied into
// locals, so they can be called after the release even if their edge has dropped them. `force`
// matters only at the end, for the bypass and wake-up attempts.
void Router::Flush(bool force) {
  Ref<RouterLink> outward_link;
  Ref<RouterLink> outward_retiring;
  Ref<RouterLink> inward_link;
  Ref<RouterLink> inward_retiring;
  Ref<RouterLink> bridge_current;
  Ref<RouterLink> bridge_retiring;
  Ref<RouterLink> closing_outward;
  Ref<RouterLink> closing_inward;
  Ref<RouterLink> closing_bridge;
  std::unique_ptr<LinkEdge> dead_bridge;
  ParcelsToSend to_send;
  DeferredTrapEvents events;
  bool announce_outward = false;
  uint64_t outward_final = 0;
  uint64_t inward_final = 0;
  bool outward_done = false;
  bool inward_done = false;
  bool settled = false;
  bool outward_central = false;
  {
    base::AutoLock lock(lock_);
    outward_link = outward_edge_.current();
    outward_retiring = Ref<RouterLink>::Share(outward_edge_.retiring_link());
    if (inward_edge_) {
      inward_link = inward_edge_->current();
      inward_retiring = Ref<RouterLink>::Share(inward_edge_->retiring_link());
    }
    if (bridge_) {
      bridge_current = bridge_->current();
      bridge_retiring = Ref<RouterLink>::Share(bridge_->retiring_link());
    }
    const bool has_bridge_link = bridge_current || bridge_retiring;
    outward_central =
        outward_link && outward_link->GetLinkType() == LinkType::kCentral;

    CollectParcels(outbound_, outward_edge_, outward_link, outward_retiring,
                   to_send);
    // A retiring link can go once both directions have moved past it, so the edge is given how far
    // this router has sent outward and how far it has received without gaps.
    outward_done = outward_edge_.TryDropRetiringLink(
        outbound_.base(), inbound_.base() + inbound_.HeadRun().count);

    if (inward_edge_) {
      CollectParcels(inbound_, *inward_edge_, inward_link, inward_retiring,
                     to_send);
      // The same test seen from the inner side, with the directions exchanged: inbound parcels are
      // what this edge sends and outbound ones are what it receives.
      inward_done = inward_edge_->TryDropRetiringLink(inbound_.base(),
                                                      OutboundLengthLocked());
    } else if (has_bridge_link) {
      CollectParcels(inbound_, *bridge_, bridge_current, bridge_retiring,
                     to_send);
    }

    if (bridge_ &&
        bridge_->TryDropRetiringLink(inbound_.base(), outbound_.base())) {
      dead_bridge = std::move(bridge_);
    }

    // The peer has closed, but users learn of it only when every parcel is here. With final length
    // 10 and parcels up to 8 received, the flag waits for the last ones, even if nothing has been
    // read yet.
    if (peer_closed_ && !(status_flags_ & kPeerClosed) &&
        QueueComplete(inbound_)) {
      status_flags_ |= kPeerClosed;
      traps_.Update(status_flags_, inbound_, events);
    }

    // True if this flush dropped a retiring link and neither edge has another one left.
    settled = (outward_done && !inward_retiring) ||
              (inward_done && (outward_done || !outward_retiring));
    if (outward_central && settled)
      outward_link->MarkStable();

    // Closure is announced only after the last outbound parcel has been popped, and only with the
    // link's closure lock. If the lock is refused, the link stays in place for a later flush,
    // unless the inbound side is complete as well.
    if (outward_central && !outbound_.HasParcelAtHead() &&
        QueueDrained(outbound_) && outward_link->LockForClosure()) {
      closing_outward = outward_edge_.TakeCurrentLink();
      announce_outward = true;
      outward_final = outbound_.FinalLength();
    } else if (QueueComplete(inbound_)) {
      // Nothing more can arrive from the outer side, so the link is let go without a closure
      // notice.
      closing_outward = outward_edge_.TakeCurrentLink();
    }

    // Everything inbound has been read or forwarded, so the inner side can be closed with the same
    // final length.
    if (!inbound_.HasParcelAtHead() && QueueDrained(inbound_)) {
      inward_final = inbound_.FinalLength();
      if (inward_edge_) {
        closing_inward = inward_edge_->TakeCurrentLink();
      } else {
        if (bridge_)
          dead_bridge = std::move(bridge_);
        // The local copy keeps the link usable although its edge has just been moved out of the
        // router.
        closing_bridge = bridge_current ? bridge_current : bridge_retiring;
      }
    }
  }

  // Parcels go out before any Detach or closure notice below, so the other side gets the last
  // parcel ahead of the closure that counts it.
  for (auto& [link, parcel] : to_send)
    link->CarryParcel(std::move(parcel));
  if (outward_done && outward_retiring)
    outward_retiring->Detach();
  if (inward_done && inward_retiring)
    inward_retiring->Detach();

  // A bridge is bypassed only when it is not closing, no retiring link remains on the outward or
  // inward edge and there is an outward link to join it to.
  if ((bridge_current || bridge_retiring) && !closing_bridge &&
      (!inward_retiring || inward_done) && outward_link &&
      (!outward_retiring || outward_done) && !inward_link) {
    TryBridgeBypass();
  }

  if (closing_outward) {
    if (announce_outward)
      closing_outward->CarryRouteClosure(outward_final);
    closing_outward->Detach();
  }
  if (closing_inward) {
    closing_inward->CarryRouteClosure(inward_final);
    closing_inward->Detach();
  }
  if (closing_bridge) {
    closing_bridge->CarryRouteClosure(inward_final);
    closing_bridge->Detach();
  }

  // Runs only when the central link stays and something gives cause for a new attempt. A router
  // with an inward link first tries to remove itself from the route; if it cannot, or has no
  // inward link, a waiting peer is woken so that it can try its own step.
  if (!closing_outward && outward_central && (force || settled)) {
    if (!inward_link || !TrySelfBypass())
      outward_link->WakePeerIfWaiting();
  }
}

}  // namespace ipcz
