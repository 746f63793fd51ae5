// A flat byte buffer of little-endian integers and length-prefixed strings,
// and a reader that refuses to read past its end.
#ifndef BASE_PICKLE_H_
#define BASE_PICKLE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace base {

class Pickle {
 public:
  Pickle() = default;
  explicit Pickle(std::string data) : data_(std::move(data)) {}

  void WriteInt(int32_t value) { WriteBytes(&value, sizeof(value)); }
  void WriteUInt32(uint32_t value) { WriteBytes(&value, sizeof(value)); }
  void WriteInt64(int64_t value) { WriteBytes(&value, sizeof(value)); }
  // A 32-bit length, then the bytes.
  void WriteString(std::string_view value);

  const std::string& data() const { return data_; }

 private:
  void WriteBytes(const void* bytes, size_t length);

  std::string data_;
};

class PickleIterator {
 public:
  explicit PickleIterator(const Pickle& pickle) : data_(pickle.data()) {}

  // Each read is false, and consumes nothing, when the rest is too short.
  bool ReadInt(int32_t* value) { return ReadBytes(value, sizeof(*value)); }
  bool ReadUInt32(uint32_t* value) { return ReadBytes(value, sizeof(*value)); }
  bool ReadInt64(int64_t* value) { return ReadBytes(value, sizeof(*value)); }
  bool ReadString(std::string* value);

 private:
  bool ReadBytes(void* out, size_t length);

  std::string_view data_;
};

}  // namespace base

#endif  // BASE_PICKLE_H_
