/*
 * Appends values as raw bytes to one growing string and reads them back in the same order, each
 * successful read cutting its bytes off the front of the view.
 */
#include "base/pickle.h"

#include <string.h>

namespace base {

void Pickle::WriteString(std::string_view value) {
  WriteUInt32(static_cast<uint32_t>(value.size()));
  data_.append(value);
}

void Pickle::WriteBytes(const void* bytes, size_t length) {
  data_.append(static_cast<const char*>(bytes), length);
}

bool PickleIterator::ReadString(std::string* value) {
  // Kept because ReadUInt32 consumes the four length bytes; a string cut short puts them back.
  std::string_view rest = data_;
  uint32_t length = 0;
  if (!ReadUInt32(&length))
    return false;
  if (length > data_.size()) {
    data_ = rest;
    return false;
  }
  value->assign(data_.substr(0, length));
  data_.remove_prefix(length);
  return true;
}

bool PickleIterator::ReadBytes(void* out, size_t length) {
  if (data_.size() < length)
    return false;
  memcpy(out, data_.data(), length);
  data_.remove_prefix(length);
  return true;
}

}  // namespace base
