/*
 * Manages where a parcel's bytes live and who owns its attached objects. The bytes sit in a heap
 * block, an adopted message buffer or a fragment of link memory, and data_ with data_size_
 * describes the part in use; installing new storage goes through ReleaseStorage first. A fragment
 * begins with an 8-byte header holding the data size, from which AdoptDataFragment learns the
 * length. Objects are handed out from the front by advancing objects_taken_, and the destructor
 * closes only those not yet taken.
 */
#include "ipc_core/parcel.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/router.h"

namespace ipcz {

Parcel::Parcel(uint64_t sequence_number) : sequence_number_(sequence_number) {}

Parcel::~Parcel() {
  // An object still attached was never received by anyone: close it so that
  // whatever it owns goes too.
  for (Ref<HandleObject>& object : objects_view()) {
    if (object)
      object->Close();
  }
  objects_.clear();
  ReleaseStorage();
  source_link_.reset();
}

void Parcel::ReleaseStorage() {
  // The local reference keeps the memory alive during the free, and emptying the members keeps the
  // fragment from being freed twice.
  if (Ref<NodeLinkMemory> memory = std::move(data_memory_))
    memory->FreeFragment(std::exchange(data_fragment_, Fragment()));
  private_bytes_.reset();
  private_size_ = 0;
  // Swapping with an empty vector gives up the old buffer's capacity, which clear() would keep and
  // held_bytes would go on counting.
  std::vector<uint8_t>().swap(message_buffer_);
  data_ = nullptr;
  data_size_ = 0;
}

void Parcel::AllocateData(size_t n) {
  ReleaseStorage();
  if (n == 0)
    return;
  private_bytes_ = std::make_unique<uint8_t[]>(n);  // value-initialised: zeroes
  private_size_ = n;
  data_ = private_bytes_.get();
  data_size_ = n;
}

void Parcel::AdoptMessageBuffer(std::vector<uint8_t> buffer,
                                size_t offset,
                                size_t size) {
  CHECK_LE(offset, buffer.size());
  // Compared by subtraction because offset + size could wrap; the check above keeps the difference
  // from going below zero.
  CHECK_LE(size, buffer.size() - offset);
  ReleaseStorage();
  message_buffer_ = std::move(buffer);
  data_ = size ? message_buffer_.data() + offset : nullptr;
  data_size_ = size;
}

void Parcel::AllocateData(size_t n,
                          bool allow_partial,
                          NodeLinkMemory* memory) {
  ReleaseStorage();
  // The header takes 8 bytes, so the largest n tried here is 8 below the fragment limit. This also
  // keeps n + 8 from wrapping.
  if (n > 0 && memory && n <= NodeLinkMemory::kMaxFragmentSize - 8) {
    const Fragment fragment = allow_partial
                                  ? memory->AllocateFragmentBestEffort(n + 8)
                                  : memory->AllocateFragment(n + 8);
    // Best effort may give less than was asked: for n = 100 it is asked for 108 bytes, and a
    // 64-byte fragment would then hold 56 bytes of data. With 8 bytes or fewer nothing is left
    // after the header.
    if (fragment.is_addressable() && fragment.size() > 8) {
      data_memory_ = Ref<NodeLinkMemory>::Share(memory);
      data_fragment_ = fragment;
      data_ = fragment.bytes() + 8;
      data_size_ = std::min<size_t>(n, fragment.size() - 8);
      WriteFragmentHeader();
      return;
    }
    // A fragment that cannot be used goes back before the heap takes over. The heap path reserves
    // all n bytes, even when a partial allocation was allowed.
    if (!fragment.is_null())
      memory->FreeFragment(fragment);
  }
  AllocateData(n);
}

bool Parcel::AdoptDataFragment(Ref<NodeLinkMemory> memory,
                               const Fragment& fragment) {
  // Nine bytes is the header plus one byte of data.
  if (!memory || !fragment.is_addressable() || fragment.size() < 9 ||
      fragment.offset() % 8 != 0) {
    return false;
  }
  // The header lives in memory the peer can still change: read it once.
  uint32_t stored_size;
  memcpy(&stored_size, fragment.bytes(), sizeof(stored_size));
  // A 64-byte fragment may claim at most 56 bytes. Nothing has been changed yet, so a refusal
  // leaves the parcel's earlier storage in place.
  if (stored_size > fragment.size() - 8)
    return false;
  ReleaseStorage();
  data_memory_ = std::move(memory);
  data_fragment_ = fragment;
  data_ = fragment.bytes() + 8;
  data_size_ = stored_size;
  return true;
}

Fragment Parcel::ReleaseDataFragment() {
  // Without the memory reference ReleaseStorage no longer frees the fragment, so that duty passes
  // to whoever gets the return value.
  data_memory_.reset();
  data_ = nullptr;
  data_size_ = 0;
  return std::exchange(data_fragment_, Fragment());
}

namespace {

// What an attachment keeps besides its slot: a received router, a box, and
// a subparcel place with the parcel it may hold.
size_t AttachmentBytes(const HandleObject* object) {
  if (!object)
    return 0;
  switch (object->type()) {
    case HandleObjectType::kPortal:
      return sizeof(Router);
    case HandleObjectType::kBox: {
      const auto* box = static_cast<const ObjectBox*>(object);
      size_t bytes = sizeof(ObjectBox);
      if (box->kind() == ObjectBox::Kind::kSubparcel && box->subparcel()) {
        bytes += sizeof(ParcelHandle);
        // A boxed subparcel adds its own held_bytes, so the sum follows nested parcels all the way
        // down.
        if (const Parcel* parcel = box->subparcel()->parcel())
          bytes += parcel->held_bytes();
      }
      return bytes;
    }
    default:
      return sizeof(HandleObject);
  }
}

}  // namespace

size_t Parcel::held_bytes() const {
  size_t bytes = sizeof(*this) + objects_.capacity() * sizeof(objects_[0]) +
                 message_buffer_.capacity() + private_size_;
  if (data_memory_)
    bytes += data_fragment_.size();
  for (const Ref<HandleObject>& object : objects_)
    bytes += AttachmentBytes(object.get());
  return bytes;
}

void Parcel::set_source_link(Ref<NodeLink> link) {
  source_link_ = std::move(link);
}

void Parcel::WriteFragmentHeader() {
  const uint32_t header[2] = {static_cast<uint32_t>(data_size_), 0};
  memcpy(data_fragment_.bytes(), header, sizeof(header));
}

void Parcel::SetDataSize(size_t n) {
  CHECK_LE(n, data_size_);
  data_size_ = n;
  // The receiver reads the length from the header, so the header has to follow the new size.
  if (data_memory_)
    WriteFragmentHeader();
}

void Parcel::SetObjects(std::vector<Ref<HandleObject>> objects) {
  objects_ = std::move(objects);
  objects_taken_ = 0;
}

std::vector<Ref<HandleObject>> Parcel::TakeObjects() {
  std::vector<Ref<HandleObject>> objects;
  for (Ref<HandleObject>& object : objects_view())
    objects.push_back(std::move(object));
  objects_.clear();
  objects_taken_ = 0;
  return objects;
}

void Parcel::TakeHandles(std::span<IpczHandle> handles) {
  CHECK_LE(handles.size(), num_objects());
  // With three objects and one already taken, a request for two moves slots 1 and 2 and brings
  // objects_taken_ to 3.
  for (size_t i = 0; i < handles.size(); ++i)
    handles[i] =
        HandleObject::ToHandle(std::move(objects_[objects_taken_ + i]));
  objects_taken_ += handles.size();
}

}  // namespace ipcz
