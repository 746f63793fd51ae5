/*
 * Builds the message of a failed check and decides whether the process survives it. A factory
 * function creates a heap message with its severity and fixed prefix and hands it to a
 * `CheckFailure`; the failing statement streams its own text into that, and the destructor at the
 * end of the statement writes the message and crashes if it is fatal. Messages that carry a
 * milestone also fill crash keys, and leave a dump when not fatal. The formatting functions at the
 * end prepare the text for comparison checks.
 */
#include "base/check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocator/last_error_saver.h"
#include "base/check_op.h"
#include "base/debug/alias.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"

namespace logging {

namespace {

// With the current milestone at 153, M152 is fatal and M153 is not yet. The value for no milestone
// is -1, which is below every release, so a check without one is fatal.
bool IsFatal(base::NotFatalUntil milestone) {
  return static_cast<int32_t>(milestone) < kCurrentMilestone;
}

LogSeverity SeverityFor(base::NotFatalUntil milestone) {
  return IsFatal(milestone) ? LOGGING_FATAL : LOGGING_ERROR;
}

constexpr size_t kMaxCrashStringLength = 1024;

// For a non-fatal failure: an ERROR line follows and the process goes on,
// so it leaves a throttled crash dump with the message in a crash key.
void HandleNonFatalCheckFailure(LogMessage& message,
                                const base::Location& location,
                                base::NotFatalUntil fatal_milestone,
                                base::debug::CrashKeyString* message_key) {
  static base::debug::CrashKeyString* const milestone_key =
      base::debug::AllocateCrashKey("Logging-FATAL_MILESTONE",
                                    base::debug::Size32);
  const int32_t milestone = static_cast<int32_t>(fatal_milestone);
  const bool has_milestone =
      fatal_milestone != base::NotFatalUntil::NoSpecifiedMilestoneInternal;
  // A fatal message needs no dump here, since the crash that follows makes the report. The
  // milestone key is therefore left set for it.
  if (message.severity() == LOGGING_FATAL) {
    if (has_milestone)
      base::debug::SetCrashKey(milestone_key, base::NumberToString(milestone));
    return;
  }

  const std::string crash_string = message.BuildCrashString();
  // Set before the dump is taken and held until the function returns, so the dump carries the
  // message.
  base::debug::ScopedCrashKey scoped_message(message_key, crash_string);
  if (has_milestone)
    base::debug::SetCrashKey(milestone_key, base::NumberToString(milestone));
  // On the stack, so the dump holds it.
  char str_stack[kMaxCrashStringLength];
  base::StrLCopy(str_stack, crash_string.c_str(), sizeof(str_stack));
  // Nothing reads the array afterwards, so without this the compiler could drop it and its content
  // would not be in the dump.
  base::debug::Alias(str_stack);
  base::debug::DumpWithoutCrashing(location, base::Days(30));
  // The process goes on, and a later report must not carry this check's milestone.
  base::debug::ClearCrashKey(milestone_key);
}

// The static local allocates the key on the first failure and returns the same one from then on.
base::debug::CrashKeyString* DumpWillBeCheckMessageKey() {
  static base::debug::CrashKeyString* const key = base::debug::AllocateCrashKey(
      "Logging-DUMP_WILL_BE_CHECK_MESSAGE", base::debug::Size1024);
  return key;
}

base::debug::CrashKeyString* NotReachedMessageKey() {
  static base::debug::CrashKeyString* const key = base::debug::AllocateCrashKey(
      "Logging-NOTREACHED_MESSAGE", base::debug::Size1024);
  return key;
}

// The message of a check that names where it sits and from which release
// it may crash. Before the line is written, a non-fatal failure leaves its
// crash dump.
class MilestoneLogMessage : public LogMessage {
 public:
  using MessageKeyGetter = base::debug::CrashKeyString* (*)();

  MilestoneLogMessage(const base::Location& location,
                      LogSeverity severity,
                      base::NotFatalUntil fatal_milestone,
                      MessageKeyGetter message_key)
      : LogMessage(location.file_name(), location.line_number(), severity),
        location_(location),
        fatal_milestone_(fatal_milestone),
        message_key_(message_key) {}

  // Runs ahead of the `LogMessage` destructor, so the severity and the complete streamed text can
  // still be read here.
  ~MilestoneLogMessage() override {
    HandleNonFatalCheckFailure(*this, location_, fatal_milestone_,
                               message_key_());
  }

 private:
  const base::Location location_;
  const base::NotFatalUntil fatal_milestone_;
  // A function pointer, not a virtual method: it is called from this class's destructor, when the
  // derived part is already gone and an override there would not be reached. It also puts off
  // allocating the key until a message is destroyed.
  const MessageKeyGetter message_key_;
};

// Also used for fatal checks, for which the message key is looked up but not set.
class CheckLogMessage : public MilestoneLogMessage {
 public:
  CheckLogMessage(const base::Location& location,
                  LogSeverity severity,
                  base::NotFatalUntil fatal_milestone)
      : MilestoneLogMessage(location,
                            severity,
                            fatal_milestone,
                            &DumpWillBeCheckMessageKey) {}
};

class NotReachedLogMessage : public MilestoneLogMessage {
 public:
  NotReachedLogMessage(const base::Location& location,
                       LogSeverity severity,
                       base::NotFatalUntil fatal_milestone)
      : MilestoneLogMessage(location,
                            severity,
                            fatal_milestone,
                            &NotReachedMessageKey) {}
};

}  // namespace

// Takes ownership of a message made with `new`.
CheckFailure::CheckFailure(LogMessage* log_message)
    : log_message_(log_message) {}

// The moved-from object holds null, which its destructor tests, so the message is written once.
CheckFailure::CheckFailure(CheckFailure&& other) = default;

// Empties `failure`, so that the temporary's destructor neither writes nor crashes ahead of this
// object's own.
FatalCheckFailure::FatalCheckFailure(CheckFailure&& failure)
    : CheckFailure(std::move(failure)) {}

CheckFailure CheckFailure::Check(const char* condition,
                                 base::NotFatalUntil fatal_milestone,
                                 const base::Location& location) {
  // Allocating and building the message may change the thread's last Windows error, which the
  // caller may still want to read after a failure that is not fatal.
  partition_alloc::LastErrorSaver last_error_saver;
  auto* message = new CheckLogMessage(location, SeverityFor(fatal_milestone),
                                      fatal_milestone);
  message->Append({"Check failed: ", condition, ". "});
  return CheckFailure(message);
}

// Owns `log_message_str` and releases it with `free`, so the text must come from malloc and the
// caller must not use it again.
CheckFailure CheckFailure::Check(char* log_message_str,
                                 base::NotFatalUntil fatal_milestone,
                                 const base::Location& location) {
  partition_alloc::LastErrorSaver last_error_saver;
  auto* message = new CheckLogMessage(location, SeverityFor(fatal_milestone),
                                      fatal_milestone);
  message->Append({"Check failed: ", log_message_str, ". "});
  free(log_message_str);
  return CheckFailure(message);
}

CheckFailure CheckFailure::DumpWillBeCheck(const char* condition,
                                           const base::Location& location) {
  // The severity is given directly: `SeverityFor` would turn the missing milestone (-1) into a
  // fatal one.
  auto* message =
      new CheckLogMessage(location, LOGGING_ERROR,
                          base::NotFatalUntil::NoSpecifiedMilestoneInternal);
  message->Append({"Check failed: ", condition, ". "});
  return CheckFailure(message);
}

CheckFailure CheckFailure::PCheck(const char* condition,
                                  const base::Location& location) {
  // Must come first, because the allocation below could overwrite the error code that the message
  // is to report.
  const SystemErrorCode err = GetLastSystemErrorCode();
  partition_alloc::LastErrorSaver last_error_saver;
  auto* message = new WindowsErrorLogMessage(
      location.file_name(), location.line_number(), LOGGING_FATAL, err);
  message->Append({"Check failed: ", condition, ". "});
  return CheckFailure(message);
}

CheckFailure CheckFailure::PCheck(const base::Location& location) {
  return PCheck("", location);
}

CheckFailure CheckFailure::NotReached(base::NotFatalUntil fatal_milestone,
                                      const base::Location& location) {
  partition_alloc::LastErrorSaver last_error_saver;
  auto* message = new NotReachedLogMessage(
      location, SeverityFor(fatal_milestone), fatal_milestone);
  message->Append("Check failed: false. ");
  return CheckFailure(message);
}

// Like `DumpWillBeCheck`, sets ERROR itself and has no milestone to record.
CheckFailure CheckFailure::NotReachedNonFatal(const base::Location& location) {
  partition_alloc::LastErrorSaver last_error_saver;
  auto* message = new NotReachedLogMessage(
      location, LOGGING_ERROR,
      base::NotFatalUntil::NoSpecifiedMilestoneInternal);
  message->Append("NOTREACHED hit. ");
  return CheckFailure(message);
}

// Valid only while this object holds the message; after a move there is none.
LogStream& CheckFailure::stream() {
  return log_message_->stream();
}

CheckFailure::~CheckFailure() {
  if (!log_message_)
    return;  // Moved from.
  // Read now, because the reset below destroys the message.
  const bool fatal = log_message_->severity() == LOGGING_FATAL;
  {
    // The non-fatal handling before the flush must not disturb the caller
    // either.
    partition_alloc::LastErrorSaver last_error_saver;
    // Destroying the message is what writes it, and for a milestone message that is not fatal it
    // also takes the dump.
    log_message_.reset();
  }
  if (fatal)
    base::ImmediateCrash();
}

// Crashes even when the message is only an ERROR, for instance from a milestone not yet reached.
// The base destructor never runs, so the message has to be written here.
FatalCheckFailure::~FatalCheckFailure() {
  log_message_.reset();
  base::ImmediateCrash();
}

LogStream* NoopStream() {
  base::ImmediateCrash();
}

// The result is heap text that `FormatCheckOpMessage` frees, hence `strdup`. Fifty bytes are ample
// for the integer overloads: the longest 64-bit value takes 20 characters.
char* FormatCheckOpValue(int32_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%d", static_cast<int>(value));
  return strdup(buffer);
}

char* FormatCheckOpValue(uint32_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%u", static_cast<unsigned>(value));
  return strdup(buffer);
}

char* FormatCheckOpValue(int64_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
  return strdup(buffer);
}

char* FormatCheckOpValue(uint64_t value) {
  char buffer[50];
  snprintf(buffer, sizeof(buffer), "%llu",
           static_cast<unsigned long long>(value));
  return strdup(buffer);
}

// A view need not end in NUL, so the terminator is added here. A NUL inside the value cuts the
// text short there, since the message is put together with C string functions.
char* FormatCheckOpValue(std::string_view value) {
  char* result = static_cast<char*>(malloc(value.size() + 1));
  memcpy(result, value.data(), value.size());
  result[value.size()] = '\0';
  return result;
}

// Takes over both value texts and frees them; the result belongs to the caller, and
// `CheckFailure::Check` frees it in turn.
char* FormatCheckOpMessage(const char* expr_str, char* v1_str, char* v2_str) {
  // The `sizeof` counts the 8 fixed characters and the terminator. For "a == b" with 1 and 2 that
  // is 6 + 1 + 1 + 9 = 17 bytes, exactly enough for "a == b (1 vs. 2)".
  const size_t len =
      strlen(expr_str) + strlen(v1_str) + strlen(v2_str) + sizeof(" ( vs. )");
  char* result = static_cast<char*>(malloc(len));
  snprintf(result, len, "%s (%s vs. %s)", expr_str, v1_str, v2_str);
  free(v1_str);
  free(v2_str);
  return result;
}

}  // namespace logging
