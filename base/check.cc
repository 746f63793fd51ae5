#include "base/check.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/check_op.h"
#include "base/logging.h"

namespace logging {

namespace {

bool IsFatal(base::NotFatalUntil milestone) {
  return static_cast<int32_t>(milestone) < kCurrentMilestone;
}

LogSeverity SeverityFor(base::NotFatalUntil milestone) {
  return IsFatal(milestone) ? LOGGING_FATAL : LOGGING_ERROR;
}

// The message of a check that names where it sits and from which release it
// may crash.
class CheckLogMessage : public LogMessage {
 public:
  CheckLogMessage(const CheckLocation& location,
                  LogSeverity severity,
                  base::NotFatalUntil fatal_milestone)
      : LogMessage(location.file, location.line, severity),
        location_(location),
        fatal_milestone_(fatal_milestone) {}

 private:
  [[maybe_unused]] const CheckLocation location_;
  [[maybe_unused]] const base::NotFatalUntil fatal_milestone_;
};

class NotReachedLogMessage : public LogMessage {
 public:
  NotReachedLogMessage(const CheckLocation& location,
                       LogSeverity severity,
                       base::NotFatalUntil fatal_milestone)
      : LogMessage(location.file, location.line, severity),
        location_(location),
        fatal_milestone_(fatal_milestone) {}

 private:
  [[maybe_unused]] const CheckLocation location_;
  [[maybe_unused]] const base::NotFatalUntil fatal_milestone_;
};

}  // namespace

CheckLocation CheckLocation::Current(const char* file, int line) {
  return CheckLocation{file, line, __builtin_return_address(0)};
}

CheckFailure::CheckFailure(LogMessage* log_message)
    : log_message_(log_message) {}

CheckFailure::CheckFailure(CheckFailure&& other) = default;

FatalCheckFailure::FatalCheckFailure(CheckFailure&& failure)
    : CheckFailure(std::move(failure)) {}

CheckFailure CheckFailure::Check(const char* condition,
                                 base::NotFatalUntil fatal_milestone,
                                 const CheckLocation& location) {
  auto* message = new CheckLogMessage(location, SeverityFor(fatal_milestone),
                                      fatal_milestone);
  message->stream() << "Check failed: " << condition << ". ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::CheckOp(char* log_message_str,
                                   base::NotFatalUntil fatal_milestone,
                                   const CheckLocation& location) {
  auto* message = new CheckLogMessage(location, SeverityFor(fatal_milestone),
                                      fatal_milestone);
  message->stream() << "Check failed: " << log_message_str << ". ";
  free(log_message_str);
  return CheckFailure(message);
}

CheckFailure CheckFailure::DumpWillBeCheck(const char* condition,
                                           const CheckLocation& location) {
  return Check(condition, base::NotFatalUntil::NoSpecifiedMilestoneInternal,
               location);
}

CheckFailure CheckFailure::DumpWillBeCheckOp(char* log_message_str,
                                             const CheckLocation& location) {
  return CheckOp(log_message_str,
                 base::NotFatalUntil::NoSpecifiedMilestoneInternal, location);
}

CheckFailure CheckFailure::PCheck(const char* condition,
                                  const CheckLocation& location) {
  const SystemErrorCode err = GetLastSystemErrorCode();
  auto* message = new WindowsErrorLogMessage(location.file, location.line,
                                             LOGGING_FATAL, err);
  message->stream() << "Check failed: " << condition << ". ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::NotReached(base::NotFatalUntil fatal_milestone,
                                      const CheckLocation& location) {
  auto* message = new NotReachedLogMessage(
      location, SeverityFor(fatal_milestone), fatal_milestone);
  message->stream() << "Check failed: false. ";
  return CheckFailure(message);
}

CheckFailure CheckFailure::NotReachedNonFatal(const CheckLocation& location) {
  auto* message = new NotReachedLogMessage(
      location, LOGGING_ERROR,
      base::NotFatalUntil::NoSpecifiedMilestoneInternal);
  message->stream() << "NOTREACHED hit. ";
  return CheckFailure(message);
}

std::ostream& CheckFailure::stream() {
  return log_message_->stream();
}

CheckFailure::~CheckFailure() {
  if (!log_message_)
    return;  // Moved from.
  const bool fatal = log_message_->severity() == LOGGING_FATAL;
  log_message_.reset();
  if (fatal)
    base::ImmediateCrash();
}

FatalCheckFailure::~FatalCheckFailure() {
  log_message_.reset();
  base::ImmediateCrash();
}

std::ostream* NoopStream() {
  base::ImmediateCrash();
}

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

char* FormatCheckOpValue(std::string_view value) {
  char* result = static_cast<char*>(malloc(value.size() + 1));
  memcpy(result, value.data(), value.size());
  result[value.size()] = '\0';
  return result;
}

char* FormatCheckOpMessage(const char* expr_str, char* v1_str, char* v2_str) {
  const size_t len =
      strlen(expr_str) + strlen(v1_str) + strlen(v2_str) + sizeof(" ( vs. )");
  char* result = static_cast<char*>(malloc(len));
  snprintf(result, len, "%s (%s vs. %s)", expr_str, v1_str, v2_str);
  free(v1_str);
  free(v2_str);
  return result;
}

}  // namespace logging
