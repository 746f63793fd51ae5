#include "mojo/public/cpp/bindings/nested_struct_validation.h"

#include <stdint.h>
#include <string.h>

#include <limits>

namespace mojo {

namespace {

constexpr uint32_t kNestedStructSize = 16;

struct StructHeader {
  uint32_t num_bytes;
  uint32_t version;
};

// Restores the depth on every way out of a check one level down.
class DepthScope {
 public:
  explicit DepthScope(ValidationContext* context) : depth_(context->depth()) {
    ++depth_;
  }
  ~DepthScope() { --depth_; }
  bool exceeded() const { return depth_ > kMaxValidationDepth; }

 private:
  int& depth_;
};

}  // namespace

bool ValidateStructHeaderAndClaimMemory(const void* data,
                                        ValidationContext* context) {
  if (reinterpret_cast<uintptr_t>(data) % 8) {
    ReportValidationError(context, ValidationError::kMisalignedObject);
    return false;
  }
  if (!context->IsValidRange(data, sizeof(StructHeader))) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  StructHeader header;
  memcpy(&header, data, sizeof(header));
  if (header.num_bytes < sizeof(StructHeader)) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  if (!context->ClaimMemory(data, header.num_bytes)) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  return true;
}

bool ValidateNestedStructAt(const void* data, ValidationContext* context) {
  if (!data)
    return true;
  if (!ValidateStructHeaderAndClaimMemory(data, context))
    return false;
  StructHeader header;
  memcpy(&header, data, sizeof(header));
  // Version 0 has exactly the known size; a later one may have grown.
  if (header.version == 0 ? header.num_bytes != kNestedStructSize
                          : header.num_bytes < kNestedStructSize) {
    ReportValidationError(context, ValidationError::kUnexpectedStructHeader);
    return false;
  }
  return ValidateNestedStruct(static_cast<const uint8_t*>(data) + 8, context);
}

bool ValidateNestedStruct(const void* field, ValidationContext* context) {
  DepthScope depth(context);
  if (depth.exceeded()) {
    ReportValidationError(context, ValidationError::kMaxRecursionDepth);
    return false;
  }
  uint64_t offset;
  memcpy(&offset, field, sizeof(offset));
  const auto address = reinterpret_cast<uintptr_t>(field);
  if (offset >= (uint64_t{1} << 32) ||
      offset > std::numeric_limits<uintptr_t>::max() - address) {
    ReportValidationError(context, ValidationError::kIllegalPointer);
    return false;
  }
  if (offset == 0)
    return ValidateNestedStructAt(nullptr, context);
  return ValidateNestedStructAt(
      static_cast<const uint8_t*>(field) + offset, context);
}

}  // namespace mojo
