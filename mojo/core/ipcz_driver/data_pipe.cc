/*
 * Implements both ends of a data pipe, from creation through copying and two-phase transfers to
 * moving an end into a message. Each end has its own view of the shared ring: the producer's
 * counts bytes not yet known to be consumed, the consumer's counts bytes announced but not yet
 * read. Starting a transfer first drains the peer's counts, then works on the ring under lock_;
 * finished bytes are announced after the lock is released. Those portal calls use a referenced
 * holder, which outlives a concurrent Close.
 */
#include "mojo/core/ipcz_driver/data_pipe.h"

#include <string.h>

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/memory/shared_memory_region.h"
#include "base/win/scoped_handle.h"
#include "ipc_core/parcel_handle.h"
#include "mojo/core/core_ipcz.h"

namespace mojo::core {

namespace {

// The serialized form starts with these six 32-bit fields, 24 bytes in all; the shared buffer's
// own data follows.
struct SerializedHeader {
  uint32_t header_size;
  uint32_t kind;
  uint32_t element_size;
  uint32_t reserved;
  uint32_t ring_offset;
  uint32_t ring_count;
};
static_assert(sizeof(SerializedHeader) == DataPipe::kHeaderSize);

// A ring over the whole of `buffer`'s region; false when it cannot be mapped.
bool MapRing(SharedBuffer& buffer, DataPipeRing* ring) {
  ipcz::Ref<SharedBufferMapping> mapping = buffer.MapWhole();
  if (!mapping)
    return false;
  const std::span<uint8_t> memory(static_cast<uint8_t*>(mapping->address()),
                                  buffer.region().GetSize());
  *ring = DataPipeRing(std::move(mapping), memory);
  return true;
}

// Rounds a partial transfer down to whole elements.
size_t WholeElements(size_t n, uint32_t element_size) {
  // With elements of 4 bytes, 10 becomes 8 and 3 becomes 0.
  return n - n % element_size;
}

}  // namespace

// Leaves the end without a portal or buffer. An element size of 0 would make the later modulo
// operations undefined, so it ends the process here.
DataPipe::DataPipe(Kind kind, uint32_t element_size)
    : DriverObject(DriverObjectType::kDataPipe),
      kind_(kind),
      element_size_(element_size) {
  CHECK_GE(element_size, 1u);
}

DataPipe::DataPipe(Kind kind,
                   uint32_t element_size,
                   ipcz::Ref<SharedBuffer> buffer,
                   DataPipeRing ring)
    : DataPipe(kind, element_size) {
  buffer_ = std::move(buffer);
  ring_ = std::move(ring);
}

DataPipe::~DataPipe() = default;

// An element size of 8 with a capacity of 20 is refused, since 20 % 8 is 4. A capacity of 0 is
// refused too, not replaced by the default. The output handles are written only on success.
MojoResult DataPipe::CreatePair(uint32_t element_size,
                                uint32_t capacity,
                                MojoHandle* producer,
                                MojoHandle* consumer) {
  // A capacity of part of an element would leave a tail no transfer can
  // use, so it is refused as a received region would be.
  if (element_size < 1 || element_size > capacity ||
      capacity % element_size != 0) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  ipcz::IpczHandle portals[2] = {};
  if (Ipcz().OpenPortals(GetIpczNode(), 0, nullptr, &portals[0],
                         &portals[1]) != ipcz::IPCZ_RESULT_OK) {
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  }
  // Close the portals on every way out that does not hand them over.
  ipcz::Ref<PortalHolder> holders[2] = {ipcz::MakeRef<PortalHolder>(portals[0]),
                                        ipcz::MakeRef<PortalHolder>(portals[1])};

  base::SharedMemoryRegion region = base::SharedMemoryRegion::Create(
      base::SharedMemoryRegion::Mode::kUnsafe, capacity);
  if (!region.IsValid())
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  // Each end gets its own handle to the same memory, so one end can be closed or sent away without
  // taking the region from the other.
  base::SharedMemoryRegion twin = region.Duplicate();
  if (!twin.IsValid())
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  ipcz::Ref<SharedBuffer> buffers[2] = {SharedBuffer::Create(std::move(region)),
                                        SharedBuffer::Create(std::move(twin))};
  DataPipeRing rings[2];
  if (!MapRing(*buffers[0], &rings[0]) || !MapRing(*buffers[1], &rings[1]))
    return MOJO_RESULT_RESOURCE_EXHAUSTED;

  // An object's reference count starts at 1, and Adopt takes over that first reference instead of
  // adding another.
  ipcz::Ref<DataPipe> consumer_end = ipcz::Ref<DataPipe>::Adopt(new DataPipe(
      Kind::kConsumer, element_size, std::move(buffers[0]),
      std::move(rings[0])));
  ipcz::Ref<DataPipe> producer_end = ipcz::Ref<DataPipe>::Adopt(new DataPipe(
      Kind::kProducer, element_size, std::move(buffers[1]),
      std::move(rings[1])));
  // The two portals are peers, so a count put on the producer's arrives at the consumer's and the
  // reverse. Taking a portal out of its holder keeps the holder from closing it on return.
  CHECK(consumer_end->AdoptPortal(holders[1]->TakePortal()));
  CHECK(producer_end->AdoptPortal(holders[0]->TakePortal()));
  *producer = BoxDriverObject(std::move(producer_end));
  *consumer = BoxDriverObject(std::move(consumer_end));
  return MOJO_RESULT_OK;
}

// The query comes first, so a portal that fails it changes nothing here and stays with the caller.
bool DataPipe::AdoptPortal(ipcz::IpczHandle portal) {
  ipcz::PortalStatus status = {sizeof(status)};
  if (Ipcz().QueryStatus(portal, 0, nullptr, &status) != ipcz::IPCZ_RESULT_OK)
    return false;
  // Declared before the lock and so destroyed after it is released: a replaced holder is let go
  // outside lock_.
  ipcz::Ref<PortalHolder> previous;
  base::AutoLock lock(lock_);
  previous = std::exchange(portal_, ipcz::MakeRef<PortalHolder>(portal));
  peer_closed_ = status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED;
  return true;
}

ipcz::IpczHandle DataPipe::TakePortal() {
  ipcz::Ref<PortalHolder> holder;
  {
    base::AutoLock lock(lock_);
    // Moving the holder out under the lock means that of two racing callers one gets the portal
    // and the other 0.
    holder = std::move(portal_);
  }
  return holder ? holder->TakePortal() : 0;
}

ipcz::IpczHandle DataPipe::control_portal() {
  base::AutoLock lock(lock_);
  return portal_ ? portal_->portal() : 0;
}

ipcz::Ref<PortalHolder> DataPipe::Holder() {
  base::AutoLock lock(lock_);
  return portal_;
}

// Sends one 4-byte parcel without handles. A null holder counts as a failed put.
bool DataPipe::Notify(const ipcz::Ref<PortalHolder>& holder, uint32_t n) {
  return holder && Ipcz().Put(holder->portal(), &n, sizeof(n), nullptr, 0, 0,
                              nullptr) == ipcz::IPCZ_RESULT_OK;
}

// Gathers the waiting counts without holding lock_, then applies their sum to the ring in one
// step. A consumer's ring grows by what was written; a producer's shrinks by what was read. It
// takes lock_ itself, so callers must not hold it.
void DataPipe::FlushUpdatesFromPeer() {
  ipcz::Ref<PortalHolder> holder;
  {
    base::AutoLock lock(lock_);
    if (!portal_ || transferred_)
      return;
    holder = portal_;
  }
  uint64_t total = 0;
  bool closed = false;
  for (;;) {
    uint32_t n = 0;
    size_t num_bytes = sizeof(n);
    size_t num_handles = 0;
    const ipcz::IpczResult result =
        Ipcz().Get(holder->portal(), ipcz::IPCZ_GET_PARTIAL, nullptr, &n,
                   &num_bytes, nullptr, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      // A parcel shorter than a count breaks the protocol. The peer is treated as closed, but the
      // counts gathered before it still apply.
      if (num_bytes < sizeof(n)) {
        closed = true;
        break;
      }
      if (total > std::numeric_limits<uint64_t>::max() - n)
        break;
      total += n;
      continue;
    }
    if (result == ipcz::IPCZ_RESULT_ALREADY_EXISTS)
      continue;
    if (result == ipcz::IPCZ_RESULT_UNAVAILABLE)
      break;
    closed = true;
    // NOT_FOUND means the portal is empty and its peer gone, so counts already read remain good.
    // After another error they are discarded.
    if (result != ipcz::IPCZ_RESULT_NOT_FOUND)
      total = 0;
    break;
  }

  base::AutoLock lock(lock_);
  if (closed)
    peer_closed_ = true;
  if (!total)
    return;
  // A count beyond what the ring can hold is the peer's error; it is
  // dropped rather than let the view leave the ring.
  if (kind_ == Kind::kConsumer) {
    if (ring_.Extend(total))
      new_data_ = true;
  } else {
    ring_.Discard(total);
  }
}

MojoResult DataPipe::WriteData(const void* bytes,
                               uint32_t* num_bytes,
                               uint32_t flags) {
  // A null buffer is accepted only with a size of 0; such a write succeeds without sending a
  // count.
  if (!IsMultiple(*num_bytes) || (!bytes && *num_bytes))
    return MOJO_RESULT_INVALID_ARGUMENT;
  // Applying the consumer's counts first frees the room they stand for, so a ring that looked full
  // may accept this write.
  FlushUpdatesFromPeer();
  ipcz::Ref<PortalHolder> holder;
  size_t written = 0;
  {
    base::AutoLock lock(lock_);
    if (!portal_)
      return MOJO_RESULT_INVALID_ARGUMENT;
    if (write_in_progress_)
      return MOJO_RESULT_BUSY;
    if (peer_closed_)
      return MOJO_RESULT_FAILED_PRECONDITION;
    const std::span<const uint8_t> in(static_cast<const uint8_t*>(bytes),
                                      *num_bytes);
    if (flags & MOJO_WRITE_DATA_FLAG_ALL_OR_NONE) {
      if (!ring_.WriteAll(in))
        return MOJO_RESULT_OUT_OF_RANGE;
      written = in.size();
    } else {
      // With elements of 4 bytes, 10 bytes of room and a request for 16, the room rounds down to
      // 8, so 8 bytes are written and reported.
      const size_t room = ring_.capacity() - ring_.count();
      written = ring_.Write(in.first(
          std::min(in.size(), WholeElements(room, element_size_))));
      if (!written && *num_bytes)
        return MOJO_RESULT_SHOULD_WAIT;
    }
    holder = portal_;
  }
  *num_bytes = static_cast<uint32_t>(written);
  // The consumer learns of the bytes only through this count, so a failed put fails the write
  // although they are already in the ring.
  if (written && !Notify(holder, static_cast<uint32_t>(written)))
    return MOJO_RESULT_FAILED_PRECONDITION;
  return MOJO_RESULT_OK;
}

MojoResult DataPipe::BeginWriteData(void** buffer, uint32_t* buffer_size) {
  FlushUpdatesFromPeer();
  base::AutoLock lock(lock_);
  if (write_in_progress_)
    return MOJO_RESULT_BUSY;
  if (peer_closed_)
    return MOJO_RESULT_FAILED_PRECONDITION;
  // The span is one contiguous stretch, so it can be shorter than the free room when that wraps
  // around the ring's end. The consumer sees nothing of it until EndWriteData.
  const std::span<uint8_t> span = ring_.WritableSpan();
  if (span.empty())
    return MOJO_RESULT_SHOULD_WAIT;
  write_in_progress_ = span;
  *buffer = span.data();
  *buffer_size = static_cast<uint32_t>(span.size());
  return MOJO_RESULT_OK;
}

MojoResult DataPipe::EndWriteData(uint32_t num_bytes) {
  // The caller has already filled the memory; Extend only makes the bytes count as written.
  return EndTwoPhase(write_in_progress_, num_bytes, &DataPipeRing::Extend);
}

MojoResult DataPipe::EndTwoPhase(std::optional<std::span<uint8_t>>& open,
                                 uint32_t num_bytes,
                                 bool (DataPipeRing::*apply)(size_t)) {
  ipcz::Ref<PortalHolder> holder;
  {
    base::AutoLock lock(lock_);
    if (!open)
      return MOJO_RESULT_FAILED_PRECONDITION;
    // Cleared before the checks below, so a refused size also ends the transfer and the caller
    // must begin again.
    const std::span<uint8_t> span = *std::exchange(open, {});
    // A write needs the portal to tell the consumer; a read's count that
    // cannot be sent only delays the producer.
    if (!IsMultiple(num_bytes) || (&open == &write_in_progress_ && !portal_))
      return MOJO_RESULT_INVALID_ARGUMENT;
    // Ending with 0 abandons the transfer: the ring is unchanged and the peer is told nothing.
    if (num_bytes == 0)
      return MOJO_RESULT_OK;
    if (num_bytes > span.size() || !(ring_.*apply)(num_bytes))
      return MOJO_RESULT_INVALID_ARGUMENT;
    holder = portal_;
  }
  Notify(holder, num_bytes);
  return MOJO_RESULT_OK;
}

MojoResult DataPipe::ReadData(void* bytes, uint32_t* num_bytes, uint32_t flags) {
  const bool all_or_none = flags & MOJO_READ_DATA_FLAG_ALL_OR_NONE;
  const bool discard = flags & MOJO_READ_DATA_FLAG_DISCARD;
  const bool query = flags & MOJO_READ_DATA_FLAG_QUERY;
  const bool peek = flags & MOJO_READ_DATA_FLAG_PEEK;
  // Discard and peek exclude each other, and a query excludes both.
  if ((discard && peek) || (query && (discard || peek)))
    return MOJO_RESULT_INVALID_ARGUMENT;
  FlushUpdatesFromPeer();
  if (!discard && !query && !bytes && *num_bytes)
    return MOJO_RESULT_INVALID_ARGUMENT;

  ipcz::Ref<PortalHolder> holder;
  size_t done = 0;
  {
    base::AutoLock lock(lock_);
    if (read_in_progress_)
      return MOJO_RESULT_BUSY;
    // A query answers before the size and portal checks, so the incoming *num_bytes is ignored and
    // an end without a portal can still report its count.
    if (query) {
      *num_bytes = static_cast<uint32_t>(ring_.count());
      return MOJO_RESULT_OK;
    }
    if (!IsMultiple(*num_bytes) || !portal_)
      return MOJO_RESULT_INVALID_ARGUMENT;
    // Cleared even if the read then fails, so the new-data signal returns only once further counts
    // arrive. A query leaves it alone.
    new_data_ = false;
    const std::span<uint8_t> out(static_cast<uint8_t*>(bytes), *num_bytes);
    if (all_or_none) {
      // With discard, bytes may be null: only the size of the span is used.
      const bool ok = discard ? ring_.Discard(out.size())
                      : peek  ? ring_.PeekAll(out)
                              : ring_.ReadAll(out);
      if (!ok) {
        // Once the peer has closed, missing bytes can never arrive, so the shortfall is final
        // instead of a reason to retry.
        return peer_closed_ ? MOJO_RESULT_FAILED_PRECONDITION
                            : MOJO_RESULT_OUT_OF_RANGE;
      }
      done = out.size();
    } else {
      const size_t n =
          std::min<size_t>(*num_bytes,
                           WholeElements(ring_.count(), element_size_));
      // An empty ring fails even a request for 0 bytes, unlike a write of 0 bytes.
      if (ring_.count() == 0 || (n == 0 && *num_bytes)) {
        return peer_closed_ ? MOJO_RESULT_FAILED_PRECONDITION
                            : MOJO_RESULT_SHOULD_WAIT;
      }
      done = discard ? ring_.DiscardUpTo(n)
             : peek  ? ring_.Peek(out.first(n))
                     : ring_.Read(out.first(n));
      *num_bytes = static_cast<uint32_t>(done);
    }
    // A peek consumes nothing, so the producer must not be told of any new room.
    if (peek || !done)
      return MOJO_RESULT_OK;
    holder = portal_;
  }
  // The producer learns of the room on its next flush; a lost count only
  // delays it.
  Notify(holder, static_cast<uint32_t>(done));
  return MOJO_RESULT_OK;
}

MojoResult DataPipe::BeginReadData(const void** buffer, uint32_t* buffer_size) {
  FlushUpdatesFromPeer();
  base::AutoLock lock(lock_);
  if (read_in_progress_)
    return MOJO_RESULT_BUSY;
  if (!portal_)
    return MOJO_RESULT_INVALID_ARGUMENT;
  const std::span<uint8_t> span = ring_.ReadableSpan();
  // Closure is reported only once the ring is empty, so data written before the producer closed
  // can still be read.
  if (span.empty()) {
    return peer_closed_ ? MOJO_RESULT_FAILED_PRECONDITION
                        : MOJO_RESULT_SHOULD_WAIT;
  }
  read_in_progress_ = span;
  *buffer = span.data();
  *buffer_size = static_cast<uint32_t>(span.size());
  new_data_ = false;
  return MOJO_RESULT_OK;
}

MojoResult DataPipe::EndReadData(uint32_t num_bytes) {
  // Discard drops the bytes the caller has finished with from the front of the ring.
  return EndTwoPhase(read_in_progress_, num_bytes, &DataPipeRing::Discard);
}

bool DataPipe::GetSignals(SignalsState* state) {
  *state = {0, 0};
  base::AutoLock lock(lock_);
  if (!portal_)
    return false;
  ipcz::PortalStatus status = {sizeof(status)};
  if (Ipcz().QueryStatus(portal_->portal(), 0, nullptr, &status) !=
      ipcz::IPCZ_RESULT_OK) {
    return false;
  }
  // Closure is only ever added here; a later AdoptPortal sets the flag afresh from its new portal.
  if (status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED)
    peer_closed_ = true;
  uint32_t satisfied = 0;
  uint32_t satisfiable = MOJO_SIGNAL_PEER_CLOSED;
  if (peer_closed_)
    satisfied |= MOJO_SIGNAL_PEER_CLOSED;
  else
    satisfiable |= MOJO_SIGNAL_PEER_REMOTE;
  const bool parcels_waiting = status.num_local_parcels != 0;
  constexpr uint32_t kReadable =
      MOJO_SIGNAL_READABLE | MOJO_SIGNAL_NEW_DATA_READABLE;
  if (kind_ == Kind::kConsumer) {
    // Parcels still in the portal are counts not yet applied, so they are taken as new data
    // without draining them. new_data_ then stays set until a read clears it.
    if (new_data_ || parcels_waiting) {
      new_data_ = true;
      satisfied |= kReadable;
      satisfiable |= kReadable;
    } else if (ring_.count()) {
      satisfied |= MOJO_SIGNAL_READABLE;
      satisfiable |= MOJO_SIGNAL_READABLE;
    }
    // While the peer is open more data may come, so both read signals stay satisfiable even with
    // an empty ring. After closure only what remains can satisfy them.
    if (!peer_closed_)
      satisfiable |= kReadable;
  } else if (!peer_closed_) {
    satisfiable |= MOJO_SIGNAL_WRITABLE;
    // For a producer, waiting parcels are bytes the consumer has read, so even a full ring is
    // about to gain room.
    if (ring_.count() < ring_.capacity() || parcels_waiting)
      satisfied |= MOJO_SIGNAL_WRITABLE;
  }
  state->satisfied_signals = satisfied;
  state->satisfiable_signals = satisfiable;
  return true;
}

void DataPipe::Close() {
  // Outlives the lock below, so the portal's last reference is not dropped while lock_ is held.
  ipcz::Ref<PortalHolder> holder;
  base::AutoLock lock(lock_);
  holder = std::move(portal_);
  // Dropping open transfers makes a later EndWriteData or EndReadData return FAILED_PRECONDITION.
  write_in_progress_.reset();
  read_in_progress_.reset();
}

bool DataPipe::IsSerializable() const {
  base::AutoLock lock(lock_);
  return !transferred_;
}

bool DataPipe::GetSerializedDimensions(const Transport* transmitter,
                                       size_t* num_bytes,
                                       size_t* num_handles) {
  base::AutoLock lock(lock_);
  // The header adds 24 bytes and no handles: a buffer needing 40 bytes gives 64, with its handle
  // count unchanged.
  if (transferred_ || !buffer_ ||
      !buffer_->GetSerializedDimensions(transmitter, num_bytes, num_handles)) {
    return false;
  }
  *num_bytes += kHeaderSize;
  return true;
}

bool DataPipe::Serialize(const Transport* transmitter,
                         std::span<uint8_t> data,
                         std::span<base::win::ScopedHandle> handles) {
  base::AutoLock lock(lock_);
  CHECK_GE(data.size(), kHeaderSize);
  if (transferred_ || !buffer_)
    return false;
  SerializedHeader header = {kHeaderSize, static_cast<uint32_t>(kind_),
                             element_size_, 0, 0, 0};
  // The ring's position travels too, so the receiver continues with the bytes still unread. The
  // control portal is not part of this data; it leaves through TakePortal.
  ring_.Serialize(&header.ring_offset, &header.ring_count);
  memcpy(data.data(), &header, sizeof(header));
  // The end gives up its buffer and ring only after this succeeds; on failure it keeps both and is
  // not marked transferred.
  if (!buffer_->Serialize(transmitter, data.subspan(kHeaderSize), handles))
    return false;
  buffer_ = nullptr;
  ring_ = DataPipeRing();
  transferred_ = true;
  return true;
}

ipcz::Ref<DataPipe> DataPipe::Deserialize(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles) {
  if (data.size() < kHeaderSize)
    return nullptr;
  SerializedHeader header;
  // Copied out because the received bytes need not be aligned for 32-bit fields.
  memcpy(&header, data.data(), sizeof(header));
  // A longer header is accepted and its extra bytes skipped: 32 passes, 28 is no multiple of 8,
  // and 16 is too short. The size test must precede the subspan below, which would otherwise start
  // beyond the data.
  if (header.header_size < kHeaderSize || header.header_size % 8 != 0 ||
      header.kind > 1 || data.size() < header.header_size) {
    return nullptr;
  }
  ipcz::Ref<SharedBuffer> buffer =
      DeserializeSharedBuffer(data.subspan(header.header_size), handles);
  // Ends map their ring writable, and a producer writes into it: a region
  // that does not allow writing is refused.
  if (!buffer || buffer->region().GetMode() !=
                     base::SharedMemoryRegion::Mode::kUnsafe) {
    return nullptr;
  }
  const size_t capacity = buffer->region().GetSize();
  // The test for 0 comes first, since the modulo would divide by it.
  if (header.element_size == 0 || capacity % header.element_size != 0)
    return nullptr;
  DataPipeRing ring;
  // The ring needs its memory before it can take the received offset and count. A count of 6 with
  // elements of 4 bytes is refused, as it would split an element.
  if (!MapRing(*buffer, &ring) ||
      !ring.Deserialize(header.ring_offset, header.ring_count) ||
      header.ring_count % header.element_size != 0) {
    return nullptr;
  }
  // The new end has no portal yet, so WriteData and ReadData, except for a query, return
  // INVALID_ARGUMENT until AdoptPortal succeeds.
  return ipcz::Ref<DataPipe>::Adopt(
      new DataPipe(static_cast<Kind>(header.kind), header.element_size,
                   std::move(buffer), std::move(ring)));
}

}  // namespace mojo::core
