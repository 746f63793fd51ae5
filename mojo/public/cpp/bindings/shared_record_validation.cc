/*
 * Checks shared records in a received message before anything reads them. Each record validator
 * first has its header checked and its bytes claimed, and then follows the pointers or handles
 * inside. Values are recursive: ValidateValueUnionData leads to the dictionary and list records,
 * whose containers hand each element back to it. Checks are chained so that the first failure
 * stops the rest, because later steps read bytes that earlier ones have vouched for.
 */
#include "mojo/public/cpp/bindings/shared_record_validation.h"

#include <string.h>

#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {

namespace {

// Copying the bytes out avoids any demand on the alignment or type of the data.
uint32_t ReadU32At(const void* p, size_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t*>(p) + offset, sizeof(value));
  return value;
}

bool ValidateValueArray(const void* array, ValidationContext* context) {
  return ValidateUnionArray(array, ContainerValidateParams(),
                            &ValidateValueUnionData, context);
}

bool ValidateValueDictionaryMap(const void* map, ValidationContext* context) {
  // kMap stores the addresses of the other two, so they are defined first and live as long as it
  // does.
  static const ContainerValidateParams kStrings;
  static const ContainerValidateParams kValues;
  static const ContainerValidateParams kMap = {0, false, &kStrings, &kValues,
                                               nullptr};
  return ValidateStringToUnionMap(map, kMap, &ValidateValueUnionData, context);
}

bool ValidateUInt16Array(const void* array, ValidationContext* context) {
  return ValidateScalarArray(array, 2, ContainerValidateParams(), context);
}

// The 16-byte time record.
bool ValidateTimeRecord(const void* data, ValidationContext* context) {
  return ValidateStructHeader(data, 16, context);
}

}  // namespace

// The caller must have checked and claimed the 16 bytes already, since tag and data are read here
// without a bounds check. The field number passed on is the tag plus one, so tag 4 reports field
// 5.
bool ValidateValueUnionData(const void* data, ValidationContext* context) {
  const auto* field = static_cast<const uint8_t*>(data) + 8;
  switch (ReadU32At(data, 4)) {
    // Tags 0 to 3 have no pointer to follow.
    case 0:
    case 1:
    case 2:
    case 3:
      return true;
    case 4:
      return ValidatePointerField(field, false, 5, &ValidateByteArray, context);
    case 5:
      // A byte array holds nothing further down: no depth step.
      if (!ValidatePointerNonNullable(field, 6, context) ||
          !ValidateEncodedPointer(field, context)) {
        return false;
      }
      // Offsets count from the pointer field itself: a field at byte 24 holding 8 leads to byte
      // 32. The checks above have already ruled out null and a bad target.
      uint64_t offset;
      memcpy(&offset, field, sizeof(offset));
      return ValidateByteArray(field + offset, context);
    case 6:
      return ValidatePointerField(field, false, 7,
                                  &ValidateDictionaryValueRecord, context);
    case 7:
      return ValidatePointerField(field, false, 8, &ValidateListValueRecord,
                                  context);
    default:
      ReportValidationError(context, ValidationError::kUnknownUnionTag,
                            "unknown tag in Value");
      return false;
  }
}

bool ValidateInlinedValue(const void* data,
                          bool nullable,
                          int field_number,
                          ValidationContext* context) {
  return ValidateInlinedUnion(data, nullable, field_number,
                              &ValidateValueUnionData, context);
}

// The header check has to come first, as it is what makes the 16 bytes fit for
// ValidateValueUnionData to read.
bool ValidateNonInlinedValue(const void* data, ValidationContext* context) {
  return ValidateNonInlinedUnionHeader(data, context) &&
         ValidateValueUnionData(data, context);
}

bool ValidateDictionaryValueRecord(const void* data,
                                   ValidationContext* context) {
  return ValidateStructHeader(data, 16, context) &&
         ValidatePointerField(static_cast<const uint8_t*>(data) + 8, false, 1,
                              &ValidateValueDictionaryMap, context);
}

bool ValidateListValueRecord(const void* data, ValidationContext* context) {
  return ValidateStructHeader(data, 16, context) &&
         ValidatePointerField(static_cast<const uint8_t*>(data) + 8, false, 1,
                              &ValidateValueArray, context);
}

// The record must carry a real handle; an absent file is written as a null pointer to the record
// instead.
bool ValidateFileRecord(const void* data, ValidationContext* context) {
  const auto* handle = static_cast<const uint8_t*>(data) + 8;
  return ValidateStructHeader(data, 16, context) &&
         CheckNonNullableHandle(handle, 1, context) &&
         ClaimHandle(handle, context);
}

bool ValidateReadOnlyFileRecord(const void* data, ValidationContext* context) {
  return ValidateFileRecord(data, context);
}

bool ValidateFilePathRecord(const void* data, ValidationContext* context) {
  return ValidateStructHeader(data, 16, context) &&
         ValidatePointerField(static_cast<const uint8_t*>(data) + 8, false, 1,
                              &ValidateUInt16Array, context);
}

// Both ends are included: -16 and 0 pass, -17 and 1 are reported.
bool ValidateFileErrorValue(int32_t value, ValidationContext* context) {
  if (value < -16 || value > 0) {
    ReportValidationError(context, ValidationError::kUnknownEnumValue);
    return false;
  }
  return true;
}

bool ValidateFileInfoRecord(const void* data, ValidationContext* context) {
  if (!ValidateStructHeader(data, 48, context))
    return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Fields 4, 5 and 6: the three times.
  for (int field = 4; field <= 6; ++field) {
    // Field n lies at byte 8 * (n - 1), so the times are at 24, 32 and 40, and the last ends at
    // the record's 48 bytes. All three are tested for null before any is followed, so a null sixth
    // field is reported before the fourth's record is looked at.
    if (!ValidatePointerNonNullable(bytes + 8 * (field - 1), field, context))
      return false;
  }
  for (int field = 4; field <= 6; ++field) {
    if (!ValidatePointerField(bytes + 8 * (field - 1), false, field,
                              &ValidateTimeRecord, context)) {
      return false;
    }
  }
  return true;
}

}  // namespace mojo
