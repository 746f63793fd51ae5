// The state of one validation run over a received message: the data not yet
// claimed, the nesting depth, and the first failure reported.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace mojo {

enum class ValidationError : uint32_t {
  kNone = 0,
  kMisalignedObject = 1,
  kIllegalMemoryRange = 2,
  kUnexpectedStructHeader = 3,
  kUnexpectedArrayHeader = 4,
  kIllegalHandle = 5,
  kUnexpectedInvalidHandle = 6,
  kIllegalPointer = 7,
  kUnexpectedNullPointer = 8,
  kIllegalInterfaceId = 9,
  kUnexpectedInvalidInterfaceId = 10,
  kMessageHeaderInvalidFlags = 11,
  kMessageHeaderMissingRequestId = 12,
  kMessageHeaderUnknownMethod = 13,
  kDifferentSizedArraysInMap = 14,
  kUnknownUnionTag = 15,
  kUnknownEnumValue = 16,
  kDeserializationFailed = 17,
  kMaxRecursionDepth = 18,
};

// "VALIDATION_ERROR_..." for the codes above, "Unknown error" otherwise.
const char* ValidationErrorName(ValidationError error);

inline constexpr int kMaxValidationDepth = 200;

class ValidationContext {
 public:
  // Over [data, data + size); a range that would wrap is made empty.
  ValidationContext(const void* data, size_t size);
  ValidationContext(const ValidationContext&) = delete;
  ValidationContext& operator=(const ValidationContext&) = delete;

  // True when [p, p + n) lies in the unclaimed data.
  bool IsValidRange(const void* p, size_t n) const;
  // Claims [p, p + n), so that nothing before its end can be claimed again.
  bool ClaimMemory(const void* p, size_t n);

  int& depth() { return depth_; }
  ValidationError error() const { return error_; }
  const std::string& error_text() const { return error_text_; }

 private:
  friend void ReportValidationError(ValidationContext* context,
                                    ValidationError error,
                                    std::string_view description);

  uintptr_t begin_;
  uintptr_t end_;
  int depth_ = 0;
  ValidationError error_ = ValidationError::kNone;
  std::string error_text_;
};

// Logs the failure and records it in `context` when it is the run's first.
void ReportValidationError(ValidationContext* context,
                           ValidationError error,
                           std::string_view description = {});

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_
