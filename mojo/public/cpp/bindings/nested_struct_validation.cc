/*
 * Walks a chain of structs by mutual recursion: ValidateNestedStruct decodes the pointer at a
 * field, and ValidateNestedStructAt checks the struct it reaches and passes that struct's own
 * field back. A null pointer or the first failure ends the walk.
 */
#include "mojo/public/cpp/bindings/nested_struct_validation.h"

#include <stdint.h>
#include <string.h>

#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {

namespace {

constexpr uint32_t kNestedStructSize = 16;

}  // namespace

bool ValidateNestedStructAt(const void* data, ValidationContext* context) {
  if (!data)
    return true;
  if (!ValidateStructHeader(data, kNestedStructSize, context))
    return false;
  return ValidateNestedStruct(static_cast<const uint8_t*>(data) + 8, context);
}

bool ValidateNestedStruct(const void* field, ValidationContext* context) {
  ValidationDepthScope depth(context);
  if (!ValidateEncodedPointer(field, context))
    return false;
  // The offset counts from the field itself, so 8 leads to the word right after it.
  uint64_t offset;
  memcpy(&offset, field, sizeof(offset));
  if (offset == 0)
    return true;
  return ValidateNestedStructAt(static_cast<const uint8_t*>(field) + offset,
                                context);
}

}  // namespace mojo
