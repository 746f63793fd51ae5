#include "mojo/public/cpp/bindings/validation_context.h"

#include <limits>

#include "base/logging.h"

namespace mojo {

const char* ValidationErrorName(ValidationError error) {
  static constexpr const char* kNames[] = {
      "VALIDATION_ERROR_NONE",
      "VALIDATION_ERROR_MISALIGNED_OBJECT",
      "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE",
      "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER",
      "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER",
      "VALIDATION_ERROR_ILLEGAL_HANDLE",
      "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE",
      "VALIDATION_ERROR_ILLEGAL_POINTER",
      "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER",
      "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID",
      "VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID",
      "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS",
      "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID",
      "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD",
      "VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP",
      "VALIDATION_ERROR_UNKNOWN_UNION_TAG",
      "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE",
      "VALIDATION_ERROR_DESERIALIZATION_FAILED",
      "VALIDATION_ERROR_MAX_RECURSION_DEPTH",
  };
  const auto index = static_cast<uint32_t>(error);
  return index < std::size(kNames) ? kNames[index] : "Unknown error";
}

ValidationContext::ValidationContext(const void* data, size_t size)
    : begin_(reinterpret_cast<uintptr_t>(data)), end_(begin_ + size) {
  if (size > std::numeric_limits<uintptr_t>::max() - begin_)
    end_ = begin_;
}

bool ValidationContext::IsValidRange(const void* p, size_t n) const {
  const auto start = reinterpret_cast<uintptr_t>(p);
  return n <= std::numeric_limits<uintptr_t>::max() - start &&
         start >= begin_ && start + n <= end_;
}

bool ValidationContext::ClaimMemory(const void* p, size_t n) {
  if (!IsValidRange(p, n))
    return false;
  begin_ = reinterpret_cast<uintptr_t>(p) + n;
  return true;
}

void ReportValidationError(ValidationContext* context,
                           ValidationError error,
                           std::string_view description) {
  std::string line = std::string("Invalid message: ") + ValidationErrorName(error);
  if (!description.empty())
    line += " (" + std::string(description) + ")";
  LOG(ERROR) << line;
  if (context->error_ == ValidationError::kNone) {
    context->error_ = error;
    context->error_text_ = std::move(line);
  }
}

}  // namespace mojo
