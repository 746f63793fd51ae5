#include "mojo/public/cpp/bindings/value_serialization.h"

#include <string.h>

#include <span>

#include "base/check.h"
#include "base/check_op.h"

namespace mojo {

namespace {

constexpr size_t kUnionSize = 16;
constexpr size_t kRecordSize = 16;  // header and one pointer
constexpr size_t kMapSize = 24;     // header and two pointers
constexpr size_t kMaxByteArraySize = 0xFFFFFFF7;
constexpr size_t kMaxPointerArraySize = 0x1FFFFFFE;

void WriteHeader(MessageBuffer& buffer, size_t offset, uint32_t num_bytes,
                 uint32_t count_or_version) {
  buffer.Write<uint32_t>(offset, num_bytes);
  buffer.Write<uint32_t>(offset + 4, count_or_version);
}

// An array of uint8 (also a string); answers its offset.
size_t SerializeBytes(MessageBuffer& buffer, std::span<const uint8_t> bytes) {
  CHECK_LE(bytes.size(), kMaxByteArraySize);
  const size_t offset = AllocateInMessageBuffer(buffer, 8 + bytes.size());
  WriteHeader(buffer, offset, static_cast<uint32_t>(8 + bytes.size()),
              static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty())
    memcpy(buffer.data() + offset + 8, bytes.data(), bytes.size());
  return offset;
}

size_t SerializeString(MessageBuffer& buffer, std::string_view text) {
  return SerializeBytes(
      buffer, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Allocates a 16-byte record {16, 0}; answers its offset.
size_t AllocateRecord(MessageBuffer& buffer) {
  const size_t offset = AllocateInMessageBuffer(buffer, kRecordSize);
  WriteHeader(buffer, offset, kRecordSize, 0);
  return offset;
}

// The map of a dictionary record: keys first, then values, in key order.
size_t SerializeValueDict(MessageBuffer& buffer, const base::Value::Dict& dict) {
  const size_t n = dict.size();
  const size_t map = AllocateInMessageBuffer(buffer, kMapSize);
  WriteHeader(buffer, map, kMapSize, 0);

  CHECK_LE(n, kMaxPointerArraySize);
  const size_t keys = AllocateInMessageBuffer(buffer, 8 + 8 * n);
  WriteHeader(buffer, keys, static_cast<uint32_t>(8 + 8 * n),
              static_cast<uint32_t>(n));
  size_t i = 0;
  for (const auto& [key, value] : dict)
    buffer.WritePointer(keys + 8 + 8 * i++, SerializeString(buffer, key));
  buffer.WritePointer(map + 8, keys);

  const size_t values = AllocateInMessageBuffer(buffer, ValueListNumBytes(n));
  WriteHeader(buffer, values, ValueListNumBytes(n), static_cast<uint32_t>(n));
  i = 0;
  for (const auto& [key, value] : dict)
    SerializeValue(value, buffer, values + 8 + kUnionSize * i++);
  buffer.WritePointer(map + 16, values);
  return map;
}

}  // namespace

void SerializeValue(const base::Value& value,
                    MessageBuffer& buffer,
                    size_t union_offset) {
  const auto tag = static_cast<uint32_t>(value.type());
  CHECK_LE(tag, 7u);
  buffer.Write<uint32_t>(union_offset, kUnionSize);
  buffer.Write<uint32_t>(union_offset + 4, tag);
  const size_t data = union_offset + 8;
  switch (value.type()) {
    case base::Value::Type::kNone:
      buffer.Write<uint8_t>(data, 0);
      break;
    case base::Value::Type::kBoolean:
      buffer.Write<uint8_t>(data, value.GetBool() ? 1 : 0);
      break;
    case base::Value::Type::kInteger:
      buffer.Write<int32_t>(data, value.GetInt());
      break;
    case base::Value::Type::kDouble:
      buffer.Write<double>(data, value.GetDouble());
      break;
    case base::Value::Type::kString:
      buffer.WritePointer(data, SerializeString(buffer, value.GetString()));
      break;
    case base::Value::Type::kBinary:
      buffer.WritePointer(data, SerializeBytes(buffer, value.GetBlob()));
      break;
    case base::Value::Type::kDictionary: {
      const size_t record = AllocateRecord(buffer);
      buffer.WritePointer(record + 8,
                          SerializeValueDict(buffer, value.GetDict()));
      buffer.WritePointer(data, record);
      break;
    }
    case base::Value::Type::kList: {
      const size_t record = AllocateRecord(buffer);
      MessageFragment array{&buffer};
      SerializeValueList(value.GetList(), array);
      buffer.WritePointer(record + 8, array.offset);
      buffer.WritePointer(data, record);
      break;
    }
  }
}

uint32_t ValueListNumBytes(size_t n) {
  CHECK_LE(n, kMaxValueListSize);
  return static_cast<uint32_t>(8 + kUnionSize * n);
}

void SerializeValueList(const base::Value::List& list,
                        MessageFragment& fragment) {
  CHECK(fragment.buffer);
  MessageBuffer& buffer = *fragment.buffer;
  const size_t n = list.size();
  const uint32_t num_bytes = ValueListNumBytes(n);
  fragment.offset = AllocateInMessageBuffer(buffer, num_bytes);
  WriteHeader(buffer, fragment.offset, num_bytes, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    SerializeValue(list[i], buffer, fragment.offset + 8 + kUnionSize * i);
}

}  // namespace mojo
