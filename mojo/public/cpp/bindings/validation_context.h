// The state of one validation run over a received message: the data, the
// handles and the associated endpoints not yet claimed, the nesting depth,
// the text that names the validator, and the first failure reported.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_
#define MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace base::debug {
struct CrashKeyString;
}  // namespace base::debug

namespace mojo {

class Message;

// The crash key that holds the first bytes of a message while it is being
// reported as bad; null while crash keys are not in use.
base::debug::CrashKeyString* MessageHeaderBytesCrashKey();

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
  enum class Kind : uint32_t { kPlain = 0, kRequest = 1, kResponse = 2 };

  // A range that would wrap, or counts past 32 bits, are a programming
  // error reported without crashing; the range is then empty.
  ValidationContext(const void* data,
                    size_t data_num_bytes,
                    size_t num_handles,
                    size_t num_associated_endpoint_handles,
                    Message* message = nullptr,
                    std::string_view description = {},
                    int stack_depth = 0,
                    Kind kind = Kind::kPlain);
  // Over the payload, the attached handles and the interface ids of
  // `message`.
  ValidationContext(Message* message,
                    std::string_view description,
                    Kind kind = Kind::kPlain);
  // Over data alone: no handles, no associated endpoints, no message.
  ValidationContext(const void* data, size_t data_num_bytes)
      : ValidationContext(data, data_num_bytes, 0, 0) {}
  ValidationContext(const ValidationContext&) = delete;
  ValidationContext& operator=(const ValidationContext&) = delete;

  // True when [p, p + n) lies in the unclaimed data.
  bool IsValidRange(const void* p, size_t n) const;
  // Claims [p, p + n), so that nothing before its end can be claimed again.
  bool ClaimMemory(const void* p, size_t n);
  // Claims handle `index`; handles must come in increasing order.
  bool ClaimHandle(uint32_t index);
  bool ClaimAssociatedEndpointHandle(uint32_t index);

  Message* message() const { return message_; }
  const std::string& description() const { return description_; }
  // The description, followed by " response" for a response validator.
  std::string GetFullDescription() const;
  Kind kind() const { return kind_; }

  int& depth() { return stack_depth_; }
  // Descends one level: true when the new depth is still allowed.
  bool EnterNested() { return ++stack_depth_ <= kMaxValidationDepth; }
  void LeaveNested() { --stack_depth_; }

  ValidationError error() const { return error_; }
  const std::string& error_text() const { return error_text_; }
  int report_count() const { return report_count_; }
  // Failures are kept but neither logged nor reported: for a look at a
  // message that its real check reports on later.
  void SuppressReports() { reports_suppressed_ = true; }

 private:
  friend void ReportValidationError(ValidationContext* context,
                                    ValidationError error,
                                    std::string_view description);

  Message* const message_;
  const std::string description_;
  const Kind kind_;
  uintptr_t data_begin_;
  uintptr_t data_end_;
  uint32_t handle_begin_ = 0;
  uint32_t handle_end_;
  uint32_t associated_begin_ = 0;
  uint32_t associated_end_;
  int stack_depth_;
  ValidationError error_ = ValidationError::kNone;
  std::string error_text_;
  int report_count_ = 0;
  bool reports_suppressed_ = false;
};

// Restores the depth on every way out of a check one level down.
class ValidationDepthScope {
 public:
  explicit ValidationDepthScope(ValidationContext* context)
      : context_(context) {
    context_->depth()++;
  }
  ~ValidationDepthScope() { context_->depth()--; }
  ValidationDepthScope(const ValidationDepthScope&) = delete;
  ValidationDepthScope& operator=(const ValidationDepthScope&) = delete;

 private:
  ValidationContext* const context_;
};

// Logs "Invalid message: <code>[ (<description>)]" at ERROR, hands the bad
// message text to the system API when the context has a message, and keeps
// the first failure in `context`. The crash key
// "mojo-message-header-bytes" holds the message's first bytes meanwhile.
void ReportValidationError(ValidationContext* context,
                           ValidationError error,
                           std::string_view description = {});
// "<what> field <N>" with what = "null" or "invalid".
void ReportFieldValidationError(ValidationContext* context,
                                ValidationError error,
                                std::string_view what,
                                int field_number);
void ReportArrayIndexError(ValidationContext* context,
                           ValidationError error,
                           std::string_view text,
                           size_t array_size,
                           size_t index);
void ReportArraySizeError(ValidationContext* context,
                          ValidationError error,
                          std::string_view text,
                          size_t array_size,
                          size_t expected_size);
// For a record that passed validation but could not be converted.
void ReportMethodDeserializationError(Message* message,
                                      ValidationError error,
                                      const char* interface_name,
                                      uint32_t ordinal,
                                      bool is_response);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_VALIDATION_CONTEXT_H_
