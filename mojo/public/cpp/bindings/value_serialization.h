// Writes generic values into a mojom message. A value is a 16-byte union
// {size 16, tag = the value's type, 8 data bytes}: null, a boolean in bit 0,
// an int32, a double, or a pointer to a string, a byte array, a dictionary
// record (pointing to a map) or a list record (pointing to an array of
// inline unions).
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_

#include <stddef.h>
#include <stdint.h>

#include "base/values.h"
#include "mojo/public/cpp/bindings/message_buffer.h"

namespace mojo {

// The most values an array of unions can hold: 8 + 16 * n fits in 32 bits.
inline constexpr size_t kMaxValueListSize = 268'435'455;

// Writes `value` inline into the 16 allocated bytes at `union_offset`.
void SerializeValue(const base::Value& value,
                    MessageBuffer& buffer,
                    size_t union_offset);

// The byte size of an array of `n` value unions; more than
// kMaxValueListSize values is a programming error.
uint32_t ValueListNumBytes(size_t n);

// Appends the array of `list`'s values as inline unions and records its
// offset in `fragment`.
void SerializeValueList(const base::Value::List& list,
                        MessageFragment& fragment);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALUE_SERIALIZATION_H_
