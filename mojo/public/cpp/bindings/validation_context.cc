/*
 * Tracks what one validation run has claimed and turns its failures into reports. A claim moves
 * the lower bound of the memory, handles or associated endpoints forward, so claims succeed only
 * in increasing order and no byte or handle is claimed twice. A failed claim just returns false;
 * naming the error is left to the caller, through the report functions. These all end in
 * ReportValidationError, which fills the crash key, logs, notifies the message and keeps the first
 * error in the context.
 */
#include "mojo/public/cpp/bindings/validation_context.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>

#include "base/debug/crash_logging.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

namespace {

constexpr size_t kMaxCount = std::numeric_limits<uint32_t>::max();

// The first bytes of the message, for the crash report of a bad message.
std::string HeaderBytesForCrashKey(const Message* message) {
  if (!message)
    return "<null>";
  const size_t size = message->data_num_bytes();
  // 24 bytes give 48 hex digits. The longest incomplete form is 12 characters of prefix plus 46
  // digits for 23 bytes, 58 in all, so either fits the 64-character key.
  if (size >= 24)
    return base::HexEncode({message->data(), 24});
  return "<incomplete>" + base::HexEncode({message->data(), size});
}

}  // namespace

base::debug::CrashKeyString* MessageHeaderBytesCrashKey() {
  // Made once crash keys are in use; until then there is nothing to fill.
  static std::atomic<base::debug::CrashKeyString*> key = nullptr;
  if (base::debug::CrashKeyString* made = key.load())
    return made;
  static base::Lock lock;
  base::AutoLock hold(lock);
  // Looked at again under the lock, as another thread may have made the key since the first load.
  // A null result leaves the key null, so the next call tries again.
  if (!key.load()) {
    key.store(base::debug::AllocateCrashKey("mojo-message-header-bytes",
                                            base::debug::Size64));
  }
  return key.load();
}

const char* ValidationErrorName(ValidationError error) {
  // Indexed by the numeric code, so the order must follow the enum; a new code needs its name at
  // the same position. Code 18 gives the last name, 19 gives "Unknown error".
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

// A null message leaves reports with the log alone. The end of the data is computed before the
// checks in the body; the unsigned sum may wrap there, and the body then replaces it.
ValidationContext::ValidationContext(const void* data,
                                     size_t data_num_bytes,
                                     size_t num_handles,
                                     size_t num_associated_endpoint_handles,
                                     Message* message,
                                     std::string_view description,
                                     int stack_depth,
                                     Kind kind)
    : message_(message),
      description_(description),
      kind_(kind),
      data_begin_(reinterpret_cast<uintptr_t>(data)),
      data_end_(data_begin_ + data_num_bytes),
      handle_end_(static_cast<uint32_t>(std::min(num_handles, kMaxCount))),
      associated_end_(static_cast<uint32_t>(
          std::min(num_associated_endpoint_handles, kMaxCount))),
      stack_depth_(stack_depth) {
  if (data_num_bytes > std::numeric_limits<uintptr_t>::max() - data_begin_) {
    DUMP_WILL_BE_NOTREACHED();
    // With the end equal to the start, no range of one byte or more is valid.
    data_end_ = data_begin_;
  }
  if (num_handles > kMaxCount) {
    DUMP_WILL_BE_NOTREACHED();
    handle_end_ = 0;
  }
  if (num_associated_endpoint_handles > kMaxCount) {
    DUMP_WILL_BE_NOTREACHED();
    associated_end_ = 0;
  }
}

ValidationContext::ValidationContext(Message* message,
                                     std::string_view description,
                                     Kind kind)
    : ValidationContext(message->payload(),
                        message->payload_num_bytes(),
                        message->handles()->size(),
                        message->payload_num_interface_ids(),
                        message,
                        description,
                        0,
                        kind) {}

bool ValidationContext::IsValidRange(const void* p, size_t n) const {
  const auto start = reinterpret_cast<uintptr_t>(p);
  // The room above start is compared first, so start + n cannot wrap round to a small address and
  // pass. An empty range is valid even at data_end_ itself.
  return n <= std::numeric_limits<uintptr_t>::max() - start &&
         start >= data_begin_ && start + n <= data_end_;
}

bool ValidationContext::ClaimMemory(const void* p, size_t n) {
  if (!IsValidRange(p, n))
    return false;
  // Bytes skipped before p are given up too. With data from 0x1000 to 0x1040, claiming 16 bytes at
  // 0x1010 moves the start to 0x1020, and a later claim at 0x1018 fails.
  data_begin_ = reinterpret_cast<uintptr_t>(p) + n;
  return true;
}

bool ValidationContext::ClaimHandle(uint32_t index) {
  if (index < handle_begin_ || index >= handle_end_)
    return false;
  // Cannot overflow, as index is below a 32-bit end. Of 3 handles, claiming index 1 leaves only
  // index 2; the skipped 0 is refused from then on.
  handle_begin_ = index + 1;
  return true;
}

bool ValidationContext::ClaimAssociatedEndpointHandle(uint32_t index) {
  if (index < associated_begin_ || index >= associated_end_)
    return false;
  associated_begin_ = index + 1;
  return true;
}

std::string ValidationContext::GetFullDescription() const {
  return kind_ == Kind::kResponse ? description_ + " response" : description_;
}

void ReportValidationError(ValidationContext* context,
                           ValidationError error,
                           std::string_view description) {
  // Stays set until this function returns, so it covers the NotifyBadMessage call below.
  base::debug::ScopedCrashKey crash_key(
      MessageHeaderBytesCrashKey(), HeaderBytesForCrashKey(context->message()));
  const char* const name = ValidationErrorName(error);
  std::string line = std::string("Invalid message: ") + name;
  std::string bad_message =
      "Validation failed for " + context->GetFullDescription() + " [" + name;
  if (!description.empty()) {
    line += " (" + std::string(description) + ")";
    bad_message += " (" + std::string(description) + ")";
  }
  bad_message += "]";
  // Suppression silences the log and the message alone; the count and the first error are kept
  // either way.
  if (!context->reports_suppressed_) {
    LOG(ERROR) << line;
    if (context->message())
      context->message()->NotifyBadMessage(bad_message);
  }
  ++context->report_count_;
  // Later errors raise the count but leave the first error and its text in place. The text is
  // moved out of line, so this must come after the logging.
  if (context->error_ == ValidationError::kNone) {
    context->error_ = error;
    context->error_text_ = std::move(line);
  }
}

void ReportFieldValidationError(ValidationContext* context,
                                ValidationError error,
                                std::string_view what,
                                int field_number) {
  ReportValidationError(
      context, error,
      std::string(what) + " field " + base::NumberToString(field_number));
}

void ReportArrayIndexError(ValidationContext* context,
                           ValidationError error,
                           std::string_view text,
                           size_t array_size,
                           size_t index) {
  ReportValidationError(context, error,
                        std::string(text) + ": array size - " +
                            base::NumberToString(uint64_t{array_size}) +
                            "; index - " +
                            base::NumberToString(uint64_t{index}));
}

void ReportArraySizeError(ValidationContext* context,
                          ValidationError error,
                          std::string_view text,
                          size_t array_size,
                          size_t expected_size) {
  ReportValidationError(context, error,
                        std::string(text) + ": array size - " +
                            base::NumberToString(uint64_t{array_size}) +
                            "; expected size - " +
                            base::NumberToString(uint64_t{expected_size}));
}

void ReportMethodDeserializationError(Message* message,
                                      ValidationError error,
                                      const char* interface_name,
                                      uint32_t ordinal,
                                      bool is_response) {
  const std::string description =
      std::string(interface_name) + "." +
      base::NumberToString(static_cast<int>(ordinal)) + " " +
      (is_response ? " response" : "");
  // The context has nothing to claim and only carries the message and description to the report.
  // Its kind stays plain, so GetFullDescription adds no second " response".
  ValidationContext context(nullptr, 0, 0, 0, message, description);
  ReportValidationError(&context, error);
}

}  // namespace mojo
