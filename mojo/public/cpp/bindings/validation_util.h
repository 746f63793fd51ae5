// The checks that generated validators are built from: struct and union
// headers, encoded pointers, handles, arrays, maps and the kind of a
// message. Each failed check reports once and answers false.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_UTIL_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {

class Message;

struct StructVersionSize {
  uint32_t version;
  uint32_t num_bytes;
};

// What an array or map check expects of its elements.
struct ContainerValidateParams {
  // 0: any count.
  uint32_t expected_num_elements = 0;
  bool element_is_nullable = false;
  // Maps only.
  const ContainerValidateParams* key_validate_params = nullptr;
  // Elements that are containers themselves.
  const ContainerValidateParams* element_validate_params = nullptr;
  // Called with each value of an array of enums.
  bool (*validate_enum_func)(int32_t value,
                             ValidationContext* context) = nullptr;
};

// Checks an object behind a pointer, which it claims.
using ObjectValidator = bool (*)(const void* object,
                                 ValidationContext* context);
// Checks the tag and data of a union whose 16 bytes are already claimed.
using UnionDataValidator = bool (*)(const void* data,
                                    ValidationContext* context);

bool ValidateStructHeaderAndClaimMemory(const void* data,
                                        ValidationContext* context);
bool ValidateStructHeader(const void* data,
                          uint32_t v0_size,
                          ValidationContext* context);
bool ValidateVersionedStructHeader(const void* data,
                                   std::span<const StructVersionSize> versions,
                                   ValidationContext* context);
bool ValidateNonInlinedUnionHeader(const void* data,
                                   ValidationContext* context);
// Depth above the limit, or an offset that cannot be an address in the
// message. A zero (null) offset passes; callers judge null themselves.
bool ValidateEncodedPointer(const void* field, ValidationContext* context);

// Reports null (8) for a null pointer in a non-nullable field `field_number`.
bool ValidatePointerNonNullable(const void* field,
                                int field_number,
                                ValidationContext* context);
// One level down: checks the pointer at `field` (null passes when
// `nullable`, else reports null field N) and the object it leads to.
bool ValidatePointerField(const void* field,
                          bool nullable,
                          int field_number,
                          ObjectValidator validate,
                          ValidationContext* context);
// An inline union: size 0 is null, allowed only when `nullable`.
bool ValidateInlinedUnion(const void* data,
                          bool nullable,
                          int field_number,
                          UnionDataValidator validate,
                          ValidationContext* context);

bool CheckNonNullableHandle(const void* field,
                            int field_number,
                            ValidationContext* context);
// 0xFFFFFFFF passes unclaimed; other indexes must rise and exist.
bool ClaimHandle(const void* field, ValidationContext* context);

// Arrays of scalars of 1, 2, 4 bytes.
bool ValidateScalarArray(const void* array,
                         uint32_t element_size,
                         const ContainerValidateParams& params,
                         ValidationContext* context);
// Arrays of pointers; each element's object is checked by `validate`.
bool ValidatePointerArray(const void* array,
                          const ContainerValidateParams& params,
                          ObjectValidator validate,
                          ValidationContext* context);
// Arrays of inline unions.
bool ValidateUnionArray(const void* array,
                        const ContainerValidateParams& params,
                        UnionDataValidator validate,
                        ValidationContext* context);
// A byte array or a string.
bool ValidateByteArray(const void* array, ValidationContext* context);
// A map {header 24, keys at +8, values at +16} with string keys and inline
// union values.
bool ValidateStringToUnionMap(const void* map,
                              const ContainerValidateParams& params,
                              UnionDataValidator validate_value,
                              ValidationContext* context);

bool ValidateMessageIsRequestWithoutResponse(const Message* message,
                                             ValidationContext* context);
bool ValidateMessageIsRequestExpectingResponse(const Message* message,
                                               ValidationContext* context);
bool ValidateMessageIsResponse(const Message* message,
                               ValidationContext* context);

// The header and the payload framing of every received message.
class MessageHeaderValidator : public MessageSink {
 public:
  explicit MessageHeaderValidator(std::string description)
      : description_(std::move(description)) {}

  bool Accept(Message* message) override;

 private:
  const std::string description_;
};

// Accepts every message: the response validator of interfaces whose
// methods have no replies.
class PassThroughFilter : public MessageSink {
 public:
  bool Accept(Message* message) override;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_UTIL_H_
