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
#include <vector>

#include "ipc_core/handle_object.h"
#include "ipc_core/ref.h"

namespace ipcz {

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

  // Shrinks the data to `n` bytes; growing it is a programming error.
  void SetDataSize(size_t n);

  std::span<uint8_t> data_view() { return {data_, data_size_}; }
  std::span<const uint8_t> data_view() const { return {data_, data_size_}; }
  size_t data_size() const { return data_size_; }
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

  uint64_t sequence_number_;
  uint64_t num_subparcels_ = 1;
  uint64_t subparcel_index_ = 0;

  // Exactly one of these holds the storage, or neither.
  std::unique_ptr<uint8_t[]> private_bytes_;
  std::vector<uint8_t> message_buffer_;
  uint8_t* data_ = nullptr;
  size_t data_size_ = 0;

  std::vector<Ref<HandleObject>> objects_;
  size_t objects_taken_ = 0;
};

}  // namespace ipcz

#endif  // IPC_CORE_PARCEL_H_
