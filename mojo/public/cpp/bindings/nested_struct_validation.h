// Checks of a struct reached through a pointer field of a received message.
// The nested struct here is the smallest record with a pointer: a 16-byte
// header {num_bytes, version} and a pointer at +8 to another such struct
// (null ends the chain).
#ifndef MOJO_PUBLIC_CPP_BINDINGS_NESTED_STRUCT_VALIDATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_NESTED_STRUCT_VALIDATION_H_

#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {

// Validates the nested struct at `data`; null is valid.
bool ValidateNestedStructAt(const void* data, ValidationContext* context);

// Validates the struct that the encoded pointer at `field` leads to, one
// level deeper; a null pointer is valid.
bool ValidateNestedStruct(const void* field, ValidationContext* context);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_NESTED_STRUCT_VALIDATION_H_
