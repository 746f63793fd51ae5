#include "ipc_core/parcel.h"

#include <string.h>

#include <utility>

#include "base/check.h"
#include "base/check_op.h"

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
}

void Parcel::ReleaseStorage() {
  private_bytes_.reset();
  std::vector<uint8_t>().swap(message_buffer_);
  data_ = nullptr;
  data_size_ = 0;
}

void Parcel::AllocateData(size_t n) {
  ReleaseStorage();
  if (n == 0)
    return;
  private_bytes_ = std::make_unique<uint8_t[]>(n);  // value-initialised: zeroes
  data_ = private_bytes_.get();
  data_size_ = n;
}

void Parcel::AdoptMessageBuffer(std::vector<uint8_t> buffer,
                                size_t offset,
                                size_t size) {
  CHECK_LE(offset, buffer.size());
  CHECK_LE(size, buffer.size() - offset);
  ReleaseStorage();
  message_buffer_ = std::move(buffer);
  data_ = size ? message_buffer_.data() + offset : nullptr;
  data_size_ = size;
}

void Parcel::SetDataSize(size_t n) {
  CHECK_LE(n, data_size_);
  data_size_ = n;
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
  for (size_t i = 0; i < handles.size(); ++i)
    handles[i] =
        HandleObject::ToHandle(std::move(objects_[objects_taken_ + i]));
  objects_taken_ += handles.size();
}

}  // namespace ipcz
