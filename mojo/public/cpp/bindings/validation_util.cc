/*
 * Checks encoded structs, arrays, unions, maps and message headers in raw bytes before their
 * fields are used. Structs and arrays are tested for alignment, a readable 8-byte header and a
 * sensible size, and then claim their bytes in the ValidationContext; pointers lead on to child
 * objects through validators passed as callbacks. The context is the shared state, with the
 * bounds, the claims, the handles and the nesting depth. Because claims only move forward, a
 * parent must be checked before its children and siblings in the order they are laid out. A
 * failure is normally reported where it is found, and callers only pass the false up.
 */
#include "mojo/public/cpp/bindings/validation_util.h"

#include <string.h>

#include <limits>

#include "base/trace_event/trace_event.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

namespace {

// A union takes 16 bytes whether it stands alone or lies inside a struct or array. Its first word
// is the size, and 0 there marks a null union.
constexpr uint32_t kUnionSize = 16;

// Copying the bytes avoids any demand on alignment or type. There is no bounds check, so the
// caller must already have the range checked or claimed.
template <typename T>
T PeekAt(const void* p, size_t offset = 0) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(p) + offset, sizeof(value));
  return value;
}

// Looks at the real address and not at an offset into the message, so the buffer itself has to
// start on an 8-byte boundary.
bool IsAligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % 8 == 0;
}

// The most elements of `element_size` bytes whose array fits in 32 bits.
uint32_t MaxArrayElements(uint32_t element_size) {
  // The 8 bytes set aside are the array header. For 8-byte elements the limit is 4294967287 / 8,
  // rounded down to 536870910. The element size must not be 0.
  return (std::numeric_limits<uint32_t>::max() - 8) / element_size;
}

// Steps shared by every array: alignment, the header, the counts, the
// fixed size, and the claim. The element count on success.
bool ValidateArrayHeader(const void* array,
                         uint32_t element_size,
                         const ContainerValidateParams& params,
                         ValidationContext* context,
                         uint32_t* num_elements) {
  if (!IsAligned(array)) {
    ReportValidationError(context, ValidationError::kMisalignedObject);
    return false;
  }
  // The two header words may be read only after these 8 bytes are known to lie in the message.
  if (!context->IsValidRange(array, 8)) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  const uint32_t num_bytes = PeekAt<uint32_t>(array);
  const uint32_t n = PeekAt<uint32_t>(array, 4);
  // The sum is made in 64 bits because 32 could wrap: 0x20000000 elements of 8 bytes are exactly
  // 2^32, which would be cut to 0. A num_bytes larger than needed is accepted, so an array may
  // carry extra bytes at its end.
  if (n > MaxArrayElements(element_size) ||
      num_bytes < 8 + uint64_t{n} * element_size) {
    ReportValidationError(context, ValidationError::kUnexpectedArrayHeader);
    return false;
  }
  // An expected count of 0 means that any length is allowed.
  if (params.expected_num_elements != 0 && n != params.expected_num_elements) {
    ReportArraySizeError(context, ValidationError::kUnexpectedArrayHeader,
                         "fixed-size array has wrong number of elements", n,
                         params.expected_num_elements);
    return false;
  }
  // Claims the whole array, not just its header. As num_bytes covers all n elements, callers can
  // read them afterwards without further range checks.
  if (!context->ClaimMemory(array, num_bytes)) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  *num_elements = n;
  return true;
}

bool ValidateMessageKind(const Message* message,
                         uint32_t expected,
                         ValidationContext* context) {
  // Other bits, such as the sync flag of 4, are masked off first. A message with both kind bits
  // set matches none of the values the callers below expect, so it fails all three checks.
  if ((message->flags() & (kMessageExpectsResponse | kMessageIsResponse)) !=
      expected) {
    ReportValidationError(context, ValidationError::kMessageHeaderInvalidFlags);
    return false;
  }
  return true;
}

}  // namespace

// Accepts any size from 8 bytes up. Whether the size fits the version is left to the caller, who
// can read all num_bytes of the struct once this returns true.
bool ValidateStructHeaderAndClaimMemory(const void* data,
                                        ValidationContext* context) {
  if (!IsAligned(data)) {
    ReportValidationError(context, ValidationError::kMisalignedObject);
    return false;
  }
  if (!context->IsValidRange(data, 8)) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  const uint32_t num_bytes = PeekAt<uint32_t>(data);
  // A smaller size would not even cover the size and version words themselves.
  if (num_bytes < 8) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  // From here on the bytes belong to this object, and another pointer into them will fail its own
  // claim.
  if (!context->ClaimMemory(data, num_bytes)) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  return true;
}

bool ValidateStructHeader(const void* data,
                          uint32_t v0_size,
                          ValidationContext* context) {
  if (!ValidateStructHeaderAndClaimMemory(data, context))
    return false;
  const uint32_t num_bytes = PeekAt<uint32_t>(data);
  // With a v0_size of 16, version 0 must have 16 bytes and is refused with 24, while version 1
  // passes with 24 and is refused with 8.
  const uint32_t version = PeekAt<uint32_t>(data, 4);
  // Version 0 has exactly the known size; a later one may have grown.
  if (version == 0 ? num_bytes != v0_size : num_bytes < v0_size) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  return true;
}

// The versions must be sorted upwards and must not be empty, since the last row is read without a
// check.
bool ValidateVersionedStructHeader(const void* data,
                                   std::span<const StructVersionSize> versions,
                                   ValidationContext* context) {
  if (!ValidateStructHeaderAndClaimMemory(data, context))
    return false;
  const uint32_t num_bytes = PeekAt<uint32_t>(data);
  const uint32_t version = PeekAt<uint32_t>(data, 4);
  bool valid = false;
  // A sender newer than the last known version may have added fields, so its size only has to
  // reach the last known one.
  if (version > versions.back().version) {
    valid = num_bytes >= versions.back().num_bytes;
  } else {
    // Searches from the newest row down for the first that is not above the version. With rows {0,
    // 16}, {2, 24} and {5, 40}, version 4 stops at {2, 24} and needs exactly 24 bytes. Testing i
    // before the decrement lets the unsigned index end at 0 without wrapping. If no row fits,
    // valid stays false.
    for (size_t i = versions.size(); i-- > 0;) {
      if (versions[i].version <= version) {
        valid = num_bytes == versions[i].num_bytes;
        break;
      }
    }
  }
  if (!valid) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  return true;
}

bool ValidateNonInlinedUnionHeader(const void* data,
                                   ValidationContext* context) {
  if (!IsAligned(data)) {
    ReportValidationError(context, ValidationError::kMisalignedObject);
    return false;
  }
  // The claim has to come first, as it proves that the size word can be read. A size other than
  // 16, including the 0 of a null union, gets the same report as a failed claim.
  if (!context->ClaimMemory(data, kUnionSize) ||
      PeekAt<uint32_t>(data) != kUnionSize) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  return true;
}

// Checks only that the target address can be computed, not that it lies in the message; that is up
// to the target's own range check and claim. A null offset passes, so callers that treat null
// differently must test for it themselves.
bool ValidateEncodedPointer(const void* field, ValidationContext* context) {
  // A depth equal to the limit still passes; the first level beyond it fails.
  if (context->depth() > kMaxValidationDepth) {
    ReportValidationError(context, ValidationError::kMaxRecursionDepth);
    return false;
  }
  const uint64_t offset = PeekAt<uint64_t>(field);
  const auto address = reinterpret_cast<uintptr_t>(field);
  // The offset is added to the field's own address. The second test keeps that sum from wrapping
  // where addresses are narrow.
  if (offset >= (uint64_t{1} << 32) ||
      offset > std::numeric_limits<uintptr_t>::max() - address) {
    ReportValidationError(context, ValidationError::kIllegalPointer);
    return false;
  }
  return true;
}

bool ValidatePointerNonNullable(const void* field,
                                int field_number,
                                ValidationContext* context) {
  if (PeekAt<uint64_t>(field) == 0) {
    ReportFieldValidationError(context, ValidationError::kUnexpectedNullPointer,
                               "null", field_number);
    return false;
  }
  return true;
}

bool ValidatePointerField(const void* field,
                          bool nullable,
                          int field_number,
                          ObjectValidator validate,
                          ValidationContext* context) {
  const uint64_t offset = PeekAt<uint64_t>(field);
  // Null is settled before a level is entered, so a null pointer at the deepest allowed level is
  // not a depth error.
  if (offset == 0)
    return nullable || ValidatePointerNonNullable(field, field_number, context);
  // Must be entered before the pointer check, which reads the depth, and stays open while validate
  // runs, so that whatever the target points to is counted one level deeper.
  ValidationDepthScope depth(context);
  if (!ValidateEncodedPointer(field, context))
    return false;
  return validate(static_cast<const uint8_t*>(field) + offset, context);
}

bool ValidateInlinedUnion(const void* data,
                          bool nullable,
                          int field_number,
                          UnionDataValidator validate,
                          ValidationContext* context) {
  // The union's 16 bytes are part of the object around it, which has already claimed them, so
  // nothing is claimed here.
  if (PeekAt<uint32_t>(data) == 0) {
    if (nullable)
      return true;
    ReportFieldValidationError(context, ValidationError::kUnexpectedNullPointer,
                               "null", field_number);
    return false;
  }
  return validate(data, context);
}

bool CheckNonNullableHandle(const void* field,
                            int field_number,
                            ValidationContext* context) {
  // 0xFFFFFFFF is the index that means no handle. This check does not claim anything; ClaimHandle
  // has to be called as well.
  if (PeekAt<uint32_t>(field) == 0xFFFFFFFF) {
    ReportFieldValidationError(context,
                               ValidationError::kUnexpectedInvalidHandle,
                               "invalid", field_number);
    return false;
  }
  return true;
}

bool ClaimHandle(const void* field, ValidationContext* context) {
  const uint32_t index = PeekAt<uint32_t>(field);
  // A missing handle is accepted here so that optional fields can use the same function. Required
  // ones rely on CheckNonNullableHandle to refuse it.
  if (index == 0xFFFFFFFF)
    return true;
  // Indices must rise as they are claimed: with two handles, 0 and then 1 passes, but 1 and then 0
  // fails.
  if (!context->ClaimHandle(index)) {
    ReportValidationError(context, ValidationError::kIllegalHandle);
    return false;
  }
  return true;
}

bool ValidateScalarArray(const void* array,
                         uint32_t element_size,
                         const ContainerValidateParams& params,
                         ValidationContext* context) {
  uint32_t n = 0;
  if (!ValidateArrayHeader(array, element_size, params, context, &n))
    return false;
  // The callback takes a 32-bit value, so it runs only for 4-byte elements. It gets the context
  // and makes its own report, which is why a failure is just returned here.
  if (params.validate_enum_func && element_size == 4) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!params.validate_enum_func(PeekAt<int32_t>(array, 8 + 4 * i),
                                     context)) {
        return false;
      }
    }
  }
  return true;
}

bool ValidatePointerArray(const void* array,
                          const ContainerValidateParams& params,
                          ObjectValidator validate,
                          ValidationContext* context) {
  uint32_t n = 0;
  if (!ValidateArrayHeader(array, 8, params, context, &n))
    return false;
  // Elements follow the 8-byte header, so element i starts at 8 + 8 * i and its offset counts from
  // there.
  const auto* elements = static_cast<const uint8_t*>(array) + 8;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* field = elements + 8 * i;
    const uint64_t offset = PeekAt<uint64_t>(field);
    if (offset == 0) {
      // With nullable elements a null has no target to follow, so the loop just moves on.
      if (params.element_is_nullable)
        continue;
      ReportArrayIndexError(context, ValidationError::kUnexpectedNullPointer,
                            "null in array expecting valid pointers", n, i);
      return false;
    }
    if (context->depth() > kMaxValidationDepth) {
      ReportValidationError(context, ValidationError::kMaxRecursionDepth);
      return false;
    }
    // The order matters: field + offset may be formed only after the pointer check has ruled out a
    // wrap. The elements are checked at the depth the caller entered for the array, as no level is
    // added here.
    if (!ValidateEncodedPointer(field, context) ||
        !validate(field + offset, context)) {
      return false;
    }
  }
  return true;
}

bool ValidateUnionArray(const void* array,
                        const ContainerValidateParams& params,
                        UnionDataValidator validate,
                        ValidationContext* context) {
  uint32_t n = 0;
  if (!ValidateArrayHeader(array, kUnionSize, params, context, &n))
    return false;
  const auto* elements = static_cast<const uint8_t*>(array) + 8;
  for (uint32_t i = 0; i < n; ++i) {
    // Unions lie in the array itself, 16 bytes apart, and are covered by the array's claim, so
    // there is no pointer to check.
    const uint8_t* element = elements + kUnionSize * i;
    if (PeekAt<uint32_t>(element) == 0) {
      if (params.element_is_nullable)
        continue;
      ReportArrayIndexError(context, ValidationError::kUnexpectedNullPointer,
                            "null in array expecting valid unions", n, i);
      return false;
    }
    // Without a pointer check per element, the depth limit has to be tested here, before validate
    // follows whatever the union holds.
    if (context->depth() > kMaxValidationDepth) {
      ReportValidationError(context, ValidationError::kMaxRecursionDepth);
      return false;
    }
    if (!validate(element, context))
      return false;
  }
  return true;
}

// Used for strings: default parameters allow any length, and the content of the bytes is not
// looked at.
bool ValidateByteArray(const void* array, ValidationContext* context) {
  return ValidateScalarArray(array, 1, ContainerValidateParams(), context);
}

bool ValidateStringToUnionMap(const void* map,
                              const ContainerValidateParams& params,
                              UnionDataValidator validate_value,
                              ValidationContext* context) {
  if (!ValidateStructHeaderAndClaimMemory(map, context))
    return false;
  // A map is a struct of exactly 24 bytes in version 0: the 8-byte header, then a pointer to the
  // keys at 8 and one to the values at 16. No other size or version is accepted.
  if (PeekAt<uint32_t>(map) != 24 || PeekAt<uint32_t>(map, 4) != 0) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  const auto* keys_field = static_cast<const uint8_t*>(map) + 8;
  const auto* values_field = static_cast<const uint8_t*>(map) + 16;
  // Both arrays are required, even for an empty map. Keys are field 0 and values field 1 in the
  // reports.
  if (!ValidatePointerNonNullable(keys_field, 0, context) ||
      !ValidatePointerNonNullable(values_field, 1, context)) {
    return false;
  }
  // Static, because the references below may bind to it and are passed on to the array checks.
  static const ContainerValidateParams kDefault;
  const ContainerValidateParams& key_params =
      params.key_validate_params ? *params.key_validate_params : kDefault;
  const ContainerValidateParams& value_params =
      params.element_validate_params ? *params.element_validate_params
                                     : kDefault;
  {
    // Keys and values have a scope each, so both arrays are checked at the same depth. The keys
    // come first: their array and strings must lie before the values, as claims cannot go back.
    ValidationDepthScope depth(context);
    if (!ValidateEncodedPointer(keys_field, context) ||
        !ValidatePointerArray(keys_field + PeekAt<uint64_t>(keys_field),
                              key_params, &ValidateByteArray, context)) {
      return false;
    }
  }
  {
    ValidationDepthScope depth(context);
    if (!ValidateEncodedPointer(values_field, context) ||
        !ValidateUnionArray(values_field + PeekAt<uint64_t>(values_field),
                            value_params, validate_value, context)) {
      return false;
    }
  }
  // The counts are read again from the two array headers, which is allowed only now that both
  // arrays have been claimed.
  const uint32_t num_keys =
      PeekAt<uint32_t>(keys_field + PeekAt<uint64_t>(keys_field), 4);
  const uint32_t num_values =
      PeekAt<uint32_t>(values_field + PeekAt<uint64_t>(values_field), 4);
  // Keys and values pair up by index, so one key with two values is refused although each array is
  // valid by itself.
  if (num_keys != num_values) {
    ReportValidationError(context, ValidationError::kDifferentSizedArraysInMap);
    return false;
  }
  return true;
}

bool ValidateMessageIsRequestWithoutResponse(const Message* message,
                                             ValidationContext* context) {
  return ValidateMessageKind(message, 0, context);
}

bool ValidateMessageIsRequestExpectingResponse(const Message* message,
                                               ValidationContext* context) {
  return ValidateMessageKind(message, kMessageExpectsResponse, context);
}

bool ValidateMessageIsResponse(const Message* message,
                               ValidationContext* context) {
  return ValidateMessageKind(message, kMessageIsResponse, context);
}

bool MessageHeaderValidator::Accept(Message* message) {
  // A message that has not been serialized has no encoded header to check.
  if (!message->is_serialized())
    return true;
  // The handle count is 0 because no handle is claimed while checking a header.
  ValidationContext context(message->data(), message->data_num_bytes(), 0, 0,
                            message, description_);
  const uint8_t* const data = message->data();
  if (!ValidateStructHeaderAndClaimMemory(data, &context))
    return false;
  const uint32_t num_bytes = PeekAt<uint32_t>(data);
  const uint32_t version = PeekAt<uint32_t>(data, 4);
  // Versions 0 to 3 must have exactly their own size. Later ones must be at least as large as
  // version 3, so that the fields read below exist in them.
  const bool size_ok = version == 0   ? num_bytes == kMessageHeaderV0Size
                       : version == 1 ? num_bytes == kMessageHeaderV1Size
                       : version == 2 ? num_bytes == kMessageHeaderV2Size
                       : version == 3 ? num_bytes == kMessageHeaderV3Size
                                      : num_bytes >= kMessageHeaderV3Size;
  if (!size_ok) {
    ReportValidationError(&context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  const uint32_t flags = PeekAt<uint32_t>(data, offsetof(MessageHeader, flags));
  const uint32_t kind_bits = kMessageExpectsResponse | kMessageIsResponse;
  if (version == 0) {
    // This header version has no request id, so it can neither ask for a reply nor be one.
    if (flags & kind_bits) {
      ReportValidationError(&context,
                            ValidationError::kMessageHeaderMissingRequestId);
      return false;
    }
    return true;
  }
  // A message cannot be a request that expects a reply and a response at once.
  if ((flags & kind_bits) == kind_bits) {
    ReportValidationError(&context,
                          ValidationError::kMessageHeaderInvalidFlags);
    return false;
  }
  // Version 1 ends before the payload pointer, so reading on would go past the header.
  if (version == 1)
    return true;

  const uint8_t* payload_field = data + offsetof(MessageHeader, payload);
  const uint64_t payload = PeekAt<uint64_t>(payload_field);
  // The payload pointer may not be null from version 2 on; 5 is its field number in the report.
  if (payload == 0) {
    ReportFieldValidationError(
        &context, ValidationError::kUnexpectedNullPointer, "null", 5);
    return false;
  }
  if (!ValidateEncodedPointer(payload_field, &context))
    return false;
  // A payload inside the header or past the data ends the message; no
  // report, as no field of it can be named.
  if (!context.ClaimMemory(payload_field + payload, 1))
    return false;

  // The first byte of the payload is claimed by now, so the id array has to lie after it.
  const uint8_t* ids_field =
      data + offsetof(MessageHeader, payload_interface_ids);
  if (!ValidateEncodedPointer(ids_field, &context))
    return false;
  const uint64_t ids_offset = PeekAt<uint64_t>(ids_field);
  // Null is allowed here and means that the message carries no interface ids.
  if (ids_offset == 0)
    return true;
  const uint8_t* ids = ids_field + ids_offset;
  uint32_t n = 0;
  if (!ValidateArrayHeader(ids, 4, ContainerValidateParams(), &context, &n))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t id = PeekAt<uint32_t>(ids, 8 + 4 * i);
    // Only the lowest and the highest value are refused; an id with the top bit set, such as
    // 0x80000001, passes.
    if (id == 0 || id == 0xFFFFFFFF) {
      ReportValidationError(&context, ValidationError::kIllegalInterfaceId);
      return false;
    }
  }
  return true;
}

// Reads nothing from the message, so even one too short for a header is accepted.
bool PassThroughFilter::Accept(Message* message) {
  TRACE_EVENT("disabled-by-default-mojom", "PassThroughFilter::Accept");
  return true;
}

}  // namespace mojo
