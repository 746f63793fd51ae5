// A parcel: the bytes and attached objects of one put, numbered within its
// route, with the storage its bytes live in. It has one owner at a time
// (a queue slot, a transaction, a parcel handle, a message being built) and
// no lock of its own.
#ifndef IPC_CORE_PARCEL_H_
#define IPC_CORE_PARCEL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ipc_core/fragment.h"
#include "ipc_core/handle_object.h"
#include "ipc_core/owned_driver_handle.h"
#include "ipc_core/ref.h"

namespace ipcz {

class NodeLink;
class NodeLinkMemory;

class Parcel {
 public:
  explicit Parcel(uint64_t sequence_number = 0);
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  // Closes the attached objects nobody took, then releases the storage.
  ~Parcel();

  uint64_t sequence_number() const { return sequence_number_; }
  void set_sequence_number(uint64_t n) { sequence_number_ = n; }

  uint64_t num_subparcels() const { return num_subparcels_; }
  uint64_t subparcel_index() const { return subparcel_index_; }
  void SetSubparcelPlace(uint64_t count, uint64_t index) {
    num_subparcels_ = count;
    subparcel_index_ = index;
  }

  // Reserves `n` zero-filled bytes of private storage; 0 reserves nothing.
  // Any previous storage is released first.
  void AllocateData(size_t n);

  // Takes a received message buffer as storage; the data is the span of
  // `size` bytes at `offset` inside it, read in place.
  void AdoptMessageBuffer(std::vector<uint8_t> buffer,
                          size_t offset,
                          size_t size);

  // Takes a received fragment (8-byte size header, then the data) as
  // storage; false, taking nothing, when it cannot hold what it claims.
  bool AdoptDataFragment(Ref<NodeLinkMemory> memory, const Fragment& fragment);
  // Reserves `n` bytes in `memory` (fewer when `allow_partial`), else on the
  // heap.
  void AllocateData(size_t n, bool allow_partial, NodeLinkMemory* memory);
  bool has_data_fragment() const { return static_cast<bool>(data_memory_); }
  NodeLinkMemory* data_fragment_memory() const { return data_memory_.get(); }
  const Fragment& data_fragment() const { return data_fragment_; }
  // Gives the fragment up without freeing it (the peer takes it over).
  Fragment ReleaseDataFragment();

  // The node link the parcel arrived over, null for local parcels.
  const Ref<NodeLink>& source_link() const { return source_link_; }
  void set_source_link(Ref<NodeLink> link);

  // The driver object that came with the message this parcel arrived in.
  void set_envelope(OwnedDriverHandle envelope) {
    envelope_ = std::move(envelope);
  }
  const OwnedDriverHandle& envelope() const { return envelope_; }

  // Shrinks the data to `n` bytes; growing it is a programming error.
  void SetDataSize(size_t n);

  std::span<uint8_t> data_view() { return {data_, data_size_}; }
  std::span<const uint8_t> data_view() const { return {data_, data_size_}; }
  size_t data_size() const { return data_size_; }
  // The memory the parcel itself keeps: its record and attachment list and
  // its storage, which for received inline data is the whole frame it came
  // in, and for shared-memory data the fragment it pins.
  size_t held_bytes() const;
  bool has_heap_storage() const { return private_bytes_ != nullptr; }

  // Replaces the attached objects; all of them become available to take.
  void SetObjects(std::vector<Ref<HandleObject>> objects);
  // The objects not yet handed out, in attachment order.
  std::span<Ref<HandleObject>> objects_view() {
    return std::span(objects_).subspan(objects_taken_);
  }
  size_t num_objects() const { return objects_.size() - objects_taken_; }

  // Gives the objects not yet handed out back without closing them, for a
  // send that failed while the caller still owns them.
  std::vector<Ref<HandleObject>> TakeObjects();

  // Moves the first `handles.size()` objects not yet handed out into
  // `handles`, each carrying the parcel's reference. Asking for more than
  // remain is a programming error.
  void TakeHandles(std::span<IpczHandle> handles);

 private:
  void ReleaseStorage();
  void WriteFragmentHeader();

  uint64_t sequence_number_;
  uint64_t num_subparcels_ = 1;
  uint64_t subparcel_index_ = 0;

  // Exactly one of these holds the storage, or neither.
  std::unique_ptr<uint8_t[]> private_bytes_;
  size_t private_size_ = 0;
  std::vector<uint8_t> message_buffer_;
  Ref<NodeLinkMemory> data_memory_;
  Fragment data_fragment_;
  uint8_t* data_ = nullptr;
  size_t data_size_ = 0;

  std::vector<Ref<HandleObject>> objects_;
  size_t objects_taken_ = 0;
  Ref<NodeLink> source_link_;
  OwnedDriverHandle envelope_;
};

}  // namespace ipcz

#endif  // IPC_CORE_PARCEL_H_
