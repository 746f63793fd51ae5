// Dynamic values in a mojom message. A value is a 16-byte union {size 16,
// tag = the value's type, 8 data bytes}: null, a boolean in bit 0, an int32,
// a double, or a pointer to a string, a byte array, a dictionary record
// (pointing to a map of strings to values) or a list record (pointing to an
// array of inline unions).
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_

#include <stddef.h>
#include <stdint.h>

#include "base/values.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

// The most values an array of unions can hold: 8 + 16 * n fits in 32 bits.
inline constexpr size_t kMaxValueListSize = 268'435'455;

// Writes `value` into the 16 allocated bytes at `union_offset`.
void SerializeValue(const base::Value& value,
                    Message& message,
                    size_t union_offset);
// Allocates the union out of line and points the field at `pointer_field`
// to it.
void SerializeValueOutOfLine(const base::Value& value,
                             Message& message,
                             size_t pointer_field);
// The map of a dictionary record: keys, then values, in key order; answers
// the map's offset.
size_t SerializeValueDict(const base::Value::Dict& dict, Message& message);
// The array of inline unions of a list; answers its offset.
size_t SerializeValueList(const base::Value::List& list, Message& message);

// The byte size of an array of `n` value unions; more than
// kMaxValueListSize values is a programming error.
uint32_t ValueListNumBytes(size_t n);

// Reads a validated union back; false for a double that is not finite, for
// an unknown tag, or when a nested read fails.
bool ReadValue(const void* value_union, base::Value* value);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_
