/*
 * Reads a parcel either by copying with Get or in place between BeginGet and EndGet. The flag
 * get_open_ ties the two together: while it is set, Get and a further BeginGet are refused, and
 * EndGet with the matching number clears it. The bytes stay readable afterwards, but each object
 * can be taken only once. A handle without a parcel goes through the same paths with sizes of
 * zero.
 */
#include "ipc_core/parcel_handle.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "ipc_core/ipcz_driver.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node_link.h"

namespace ipcz {

ParcelHandle::ParcelHandle(std::unique_ptr<Parcel> parcel)
    : HandleObject(HandleObjectType::kParcel), parcel_(std::move(parcel)) {}

ParcelHandle::~ParcelHandle() = default;

IpczHandle ParcelHandle::NewHandleToThis() {
  // Share adds a reference, so the new handle and the one the caller already holds are given up
  // separately.
  return ToHandle(Ref<HandleObject>::Share(this));
}

IpczResult ParcelHandle::Get(uint32_t flags,
                             void* data,
                             size_t* num_bytes,
                             IpczHandle* handles,
                             size_t* num_handles,
                             IpczHandle* parcel_out) {
  if (get_open_)
    return IPCZ_RESULT_ALREADY_EXISTS;
  const size_t byte_capacity = num_bytes ? *num_bytes : 0;
  const size_t handle_capacity = num_handles ? *num_handles : 0;
  // Tested before anything is written, so refused arguments leave the caller's counts as they
  // were.
  if ((byte_capacity && !data) || (handle_capacity && !handles))
    return IPCZ_RESULT_INVALID_ARGUMENT;

  const size_t data_size = parcel_ ? parcel_->data_size() : 0;
  const size_t object_count = parcel_ ? parcel_->num_objects() : 0;
  const bool partial = flags & IPCZ_GET_PARTIAL;
  // A partial get clamps to the room given: 5 bytes of data with room for 3 yields 3. Otherwise
  // the full size is used and tested against the room below.
  const size_t bytes = partial ? std::min(data_size, byte_capacity) : data_size;
  const size_t count =
      partial ? std::min(object_count, handle_capacity) : object_count;
  // Written before the capacity test so a caller can retry with more room.
  if (num_bytes)
    *num_bytes = bytes;
  if (num_handles)
    *num_handles = count;
  // Both capacities have to fit before anything is copied or taken, so a failed get leaves the
  // parcel whole.
  if (!partial && (byte_capacity < data_size || handle_capacity < object_count))
    return IPCZ_RESULT_RESOURCE_EXHAUSTED;

  // A non-zero size or count implies that there is a parcel, so neither step needs a null test.
  if (bytes)
    memcpy(data, parcel_->data_view().data(), bytes);
  if (count)
    parcel_->TakeHandles({handles, count});
  if (parcel_out)
    *parcel_out = NewHandleToThis();
  return IPCZ_RESULT_OK;
}

IpczResult ParcelHandle::BeginGet(uint32_t flags,
                                  const void** data,
                                  size_t* num_bytes,
                                  IpczHandle* handles,
                                  size_t* num_handles,
                                  uint64_t* transaction) {
  if (!transaction || (flags & IPCZ_BEGIN_GET_OVERLAPPED) ||
      (num_handles && *num_handles && !handles)) {
    return IPCZ_RESULT_INVALID_ARGUMENT;
  }
  if (get_open_)
    return IPCZ_RESULT_ALREADY_EXISTS;

  const size_t data_size = parcel_ ? parcel_->data_size() : 0;
  if (data)
    *data = data_size ? parcel_->data_view().data() : nullptr;
  if (num_bytes)
    *num_bytes = data_size;

  const bool partial = flags & IPCZ_GET_PARTIAL;
  const size_t object_count = parcel_ ? parcel_->num_objects() : 0;
  size_t count = 0;
  if (num_handles) {
    if (*num_handles < object_count && !partial) {
      *num_handles = object_count;
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    }
    // Without the partial flag the room is at least object_count here, so this takes every object;
    // with it, the room given may be the limit.
    count = std::min(*num_handles, object_count);
    *num_handles = count;
  } else if (object_count && !partial) {
    // The caller passed no count, so the number needed cannot be reported.
    return IPCZ_RESULT_RESOURCE_EXHAUSTED;
  }
  if (count)
    parcel_->TakeHandles({handles, count});

  *transaction = transaction_number();
  // Set only after the last check, so a refused call leaves no get open and needs no EndGet.
  get_open_ = true;
  return IPCZ_RESULT_OK;
}

IpczResult ParcelHandle::EndGet(uint64_t transaction,
                                uint32_t flags,
                                IpczHandle* parcel_out) {
  // A second EndGet fails here as well, because the first one cleared get_open_.
  if (!get_open_ || transaction != transaction_number())
    return IPCZ_RESULT_INVALID_ARGUMENT;
  get_open_ = false;
  if (parcel_out)
    *parcel_out = NewHandleToThis();
  return IPCZ_RESULT_OK;
}

IpczResult ParcelHandle::RejectParcel(uint64_t context) {
  // A parcel made locally, or one that has not arrived, has no transport to report to.
  if (!parcel_ || !parcel_->source_link())
    return IPCZ_RESULT_FAILED_PRECONDITION;
  const Ref<LinkTransport>& transport = parcel_->source_link()->transport();
  // The driver's verdict changes nothing for the caller: the report is
  // made.
  transport->driver()->ReportBadActivity(transport->driver_transport(),
                                         static_cast<uintptr_t>(context), 0,
                                         nullptr);
  return IPCZ_RESULT_OK;
}

}  // namespace ipcz
