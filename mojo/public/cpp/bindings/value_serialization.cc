/*
 * Turns a tree of base::Value into nested unions, records and arrays in a message's payload
 * buffer, and turns such bytes back into a tree. SerializeValue fills one union whose space its
 * caller has allocated and appends whatever does not fit in the eight data bytes; the list and
 * dictionary writers call it again for their elements. Writers name positions by offset in the
 * buffer, so a parent's pointer can be filled in after its child has been appended. ReadValue
 * follows pointers without checking them, so the bytes must have passed validation first.
 */
#include "mojo/public/cpp/bindings/value_serialization.h"

#include <string.h>

#include <cmath>
#include <span>

#include "base/check.h"
#include "base/check_op.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace mojo {

namespace {

constexpr size_t kUnionSize = 16;
constexpr size_t kRecordSize = 16;  // header and one pointer
constexpr size_t kMapSize = 24;     // header and two pointers
// Largest count whose 8-byte pointers and 8-byte header fit a 32-bit size: 8 + 8 * 0x1FFFFFFE =
// 0xFFFFFFF8, and one more would wrap to 0.
constexpr size_t kMaxPointerArraySize = 0x1FFFFFFE;

void WriteHeader(MessageBuffer& buffer,
                 size_t offset,
                 uint32_t num_bytes,
                 uint32_t count_or_version) {
  buffer.Write<uint32_t>(offset, num_bytes);
  buffer.Write<uint32_t>(offset + 4, count_or_version);
}

// Allocates a 16-byte record {16, 0}; answers its offset.
size_t AllocateRecord(Message& message) {
  const size_t offset =
      AllocateInMessageBuffer(*message.payload_buffer(), kRecordSize);
  // The pointer at +8 stays unset here; the caller writes it once the map or array has an offset.
  InitStructHeader16(message, offset);
  return offset;
}

template <typename T>
T ReadAt(const uint8_t* p) {
  T value;
  memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

void SerializeValue(const base::Value& value,
                    Message& message,
                    size_t union_offset) {
  MessageBuffer& buffer = *message.payload_buffer();
  const auto tag = static_cast<uint32_t>(value.type());
  // The numeric value of the type goes into the message as it is, so it has to agree with the
  // cases 0 to 7 in ReadValue.
  CHECK_LE(tag, 7u);
  buffer.Write<uint32_t>(union_offset, kUnionSize);
  buffer.Write<uint32_t>(union_offset + 4, tag);
  const size_t data = union_offset + 8;
  switch (value.type()) {
    case base::Value::Type::kNone:
      // Narrow values write only their own bytes; the rest of the eight keep the zeros they were
      // allocated with.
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
    case base::Value::Type::kString: {
      const size_t string = SerializeString(message, value.GetString());
      buffer.WritePointer(data, string);
      break;
    }
    case base::Value::Type::kBinary: {
      const size_t bytes = SerializeByteArray(message, value.GetBlob());
      buffer.WritePointer(data, bytes);
      break;
    }
    case base::Value::Type::kDictionary: {
      // The record is allocated before its contents, so parents precede children in the message
      // and both pointers lead forwards.
      const size_t record = AllocateRecord(message);
      const size_t map = SerializeValueDict(value.GetDict(), message);
      buffer.WritePointer(record + 8, map);
      buffer.WritePointer(data, record);
      break;
    }
    case base::Value::Type::kList: {
      const size_t record = AllocateRecord(message);
      const size_t array = SerializeValueList(value.GetList(), message);
      buffer.WritePointer(record + 8, array);
      buffer.WritePointer(data, record);
      break;
    }
  }
}

void SerializeValueOutOfLine(const base::Value& value,
                             Message& message,
                             size_t pointer_field) {
  const size_t union_offset =
      AllocateInMessageBuffer(*message.payload_buffer(), kUnionSize);
  message.payload_buffer()->WritePointer(pointer_field, union_offset);
  SerializeValue(value, message, union_offset);
}

size_t SerializeValueDict(const base::Value::Dict& dict, Message& message) {
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t n = dict.size();
  const size_t map = AllocateInMessageBuffer(buffer, kMapSize);
  InitStructHeader24(message, map);

  CHECK_LE(n, kMaxPointerArraySize);
  const size_t keys = AllocateInMessageBuffer(buffer, 8 + 8 * n);
  WriteHeader(buffer, keys, static_cast<uint32_t>(8 + 8 * n),
              static_cast<uint32_t>(n));
  size_t i = 0;
  for (const auto& [key, value] : dict) {
    const size_t string = SerializeString(message, key);
    buffer.WritePointer(keys + 8 + 8 * i++, string);
  }
  buffer.WritePointer(map + 8, keys);

  // ValueListNumBytes sets the tighter limit for a dictionary, since a union takes 16 bytes where
  // a key pointer takes 8.
  const size_t values = AllocateInMessageBuffer(buffer, ValueListNumBytes(n));
  WriteHeader(buffer, values, ValueListNumBytes(n), static_cast<uint32_t>(n));
  i = 0;
  // A second walk over the unchanged dictionary gives the same order, which is what pairs value i
  // with key i.
  for (const auto& [key, value] : dict)
    SerializeValue(value, message, values + 8 + kUnionSize * i++);
  buffer.WritePointer(map + 16, values);
  return map;
}

uint32_t ValueListNumBytes(size_t n) {
  // The check comes before the narrowing cast, which would otherwise cut a too large size down to
  // a small one.
  CHECK_LE(n, kMaxValueListSize);
  return static_cast<uint32_t>(8 + kUnionSize * n);
}

size_t SerializeValueList(const base::Value::List& list, Message& message) {
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t n = list.size();
  const uint32_t num_bytes = ValueListNumBytes(n);
  const size_t array = AllocateInMessageBuffer(buffer, num_bytes);
  WriteHeader(buffer, array, num_bytes, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    SerializeValue(list[i], message, array + 8 + kUnionSize * i);
  return array;
}

// Assigns `*value` only on success; a failure at any depth returns false through each enclosing
// level and leaves the caller's value as it was.
bool ReadValue(const void* value_union, base::Value* value) {
  const auto* bytes = static_cast<const uint8_t*>(value_union);
  if (ReadAt<uint32_t>(bytes) == 0) {
    *value = base::Value();  // a null union
    return true;
  }
  const uint8_t* data = bytes + 8;
  switch (ReadAt<uint32_t>(bytes + 4)) {
    case 0:
      *value = base::Value();
      return true;
    // Only bit 0 counts: a data byte of 3 reads as true, 2 as false.
    case 1:
      *value = base::Value((data[0] & 1) != 0);
      return true;
    case 2:
      *value = base::Value(ReadAt<int32_t>(data));
      return true;
    case 3: {
      const double d = ReadAt<double>(data);
      if (!std::isfinite(d))
        return false;
      *value = base::Value(d);
      return true;
    }
    case 4:
      *value = base::Value(std::string(ReadByteArray(DecodePointer(data))));
      return true;
    case 5: {
      const std::string_view blob = ReadByteArray(DecodePointer(data));
      *value = base::Value(base::Value::BlobStorage(blob.begin(), blob.end()));
      return true;
    }
    case 6: {
      // Two hops: the union points to the record, and the record's field at +8 points to the map.
      const uint8_t* map = DecodePointer(DecodePointer(data) + 8);
      const uint8_t* keys = DecodePointer(map + 8);
      const uint8_t* values = DecodePointer(map + 16);
      // The count is taken from the keys alone, so the value array must hold just as many unions.
      const uint32_t n = ReadAt<uint32_t>(keys + 4);
      base::Value::Dict dict;
      for (uint32_t i = 0; i < n; ++i) {
        base::Value element;
        if (!ReadValue(values + 8 + kUnionSize * i, &element))
          return false;
        dict.Set(ReadByteArray(DecodePointer(keys + 8 + 8 * i)),
                 std::move(element));
      }
      *value = base::Value(std::move(dict));
      return true;
    }
    case 7: {
      const uint8_t* array = DecodePointer(DecodePointer(data) + 8);
      const uint32_t n = ReadAt<uint32_t>(array + 4);
      base::Value::List list;
      for (uint32_t i = 0; i < n; ++i) {
        base::Value element;
        if (!ReadValue(array + 8 + kUnionSize * i, &element))
          return false;
        list.Append(std::move(element));
      }
      *value = base::Value(std::move(list));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace mojo
