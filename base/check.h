// Checks of the program's own state. A failed bare CHECK crashes at once
// without a message; the forms that carry a milestone, the dump-will-be
// checks and PCHECK first write "Check failed: " and the condition, and the
// non-fatal ones write an ERROR line and a crash dump and go on.
#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

#include <stdint.h>

#include <stddef.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/log_stream.h"

#if !defined(NDEBUG) || defined(DCHECK_ALWAYS_ON)
#define DCHECK_IS_ON() true
#else
#define DCHECK_IS_ON() false
#endif

namespace base {

// The release from which a check is allowed to crash. Checks tagged with a
// release below the build's milestone are fatal; later ones only report.
enum class NotFatalUntil : int32_t {
  NoSpecifiedMilestoneInternal = -1,
  M120 = 120,
  M121,
  M122,
  M123,
  M124,
  M125,
  M126,
  M127,
  M128,
  M129,
  M130,
  M131,
  M132,
  M133,
  M134,
  M135,
  M136,
  M137,
  M138,
  M139,
  M140,
  M141,
  M142,
  M143,
  M144,
  M145,
  M146,
  M147,
  M148,
  M149,
  M150,
  M151,
  M152,
  M153,
  M154,
  M155,
  M156,
  M157,
  M158,
  M159,
  M160,
  M161,
  M162,
  M163,
  M164,
  M165,
  M166,
  M167,
  M168,
  M169,
  M170,
};

}  // namespace base

// Wide strings written to a standard stream come out as UTF-8, as they do in
// a log statement or a check (stream_operators.cc: tests' streams).
std::ostream& operator<<(std::ostream& out, const wchar_t* wstr);
std::ostream& operator<<(std::ostream& out, std::wstring_view wstr);
inline std::ostream& operator<<(std::ostream& out, const std::wstring& wstr) {
  return out << std::wstring_view(wstr);
}

namespace logging {

// The release this build is.
constexpr int32_t kCurrentMilestone = 153;

class LogMessage;

// Owns the message of one failed check; its destruction writes the message
// and, for the fatal kinds, crashes.
class CheckFailure {
 public:
  static CheckFailure Check(const char* condition,
                            base::NotFatalUntil fatal_milestone,
                            const base::Location& location);
  // The comparison form: takes over a heap text made by
  // FormatCheckOpMessage.
  static CheckFailure Check(char* log_message_str,
                            base::NotFatalUntil fatal_milestone,
                            const base::Location& location);
  static CheckFailure DumpWillBeCheck(const char* condition,
                                      const base::Location& location);
  static CheckFailure PCheck(const char* condition,
                             const base::Location& location);
  static CheckFailure PCheck(const base::Location& location);
  static CheckFailure NotReached(base::NotFatalUntil fatal_milestone,
                                 const base::Location& location);
  static CheckFailure NotReachedNonFatal(const base::Location& location);

  CheckFailure(CheckFailure&& other);
  CheckFailure& operator=(CheckFailure&&) = delete;
  ~CheckFailure();

  // The message's stream.
  LogStream& stream();

  // What the statement streams goes after the fixed prefix.
  template <typename T>
  CheckFailure& operator<<(const T& value) {
    stream() << value;
    return *this;
  }
  CheckFailure& operator<<(LogStream::Manipulator manipulator) {
    stream() << manipulator;
    return *this;
  }

 protected:
  explicit CheckFailure(LogMessage* log_message);

  std::unique_ptr<LogMessage> log_message_;
};

// For places where control must not continue whatever the message's
// severity.
class FatalCheckFailure : public CheckFailure {
 public:
  explicit FatalCheckFailure(CheckFailure&& failure);
  [[noreturn]] ~FatalCheckFailure();
};

// Swallows what a bare check's statement streams and crashes when the
// statement ends.
class CrashingNoopStream {
 public:
  [[noreturn]] ~CrashingNoopStream() { base::ImmediateCrash(); }
  template <typename T>
  CrashingNoopStream& operator<<(const T&) {
    return *this;
  }
};

// Gives the conditional operator of the check macros a void branch.
class CheckVoidify {
 public:
  void operator&(LogStream&) {}
  void operator&(const CheckFailure&) {}
  void operator&(const CrashingNoopStream&) {}
};

}  // namespace logging

#define CURRENT_CHECK_LOCATION() FROM_HERE

// The statement's streamed text goes after the fixed prefix.
// An expression, not an if-else, so it nests in unbraced if statements.
#define LOGGING_CHECK_FUNCTION_IMPL(check_failure, condition) \
  __builtin_expect(!!(condition), 1)                          \
      ? (void)0                                               \
      : ::logging::CheckVoidify() & (check_failure)

#define BASE_BARE_CHECK(condition) \
  (condition) ? (void)0            \
              : ::logging::CheckVoidify() & ::logging::CrashingNoopStream()

#define BASE_CHECK_WITH_MILESTONE(condition, milestone)         \
  LOGGING_CHECK_FUNCTION_IMPL(                                  \
      ::logging::CheckFailure::Check(#condition, (milestone),   \
                                     CURRENT_CHECK_LOCATION()), \
      condition)

#define BASE_CHECK_SELECT(_1, _2, name, ...) name

// CHECK(condition) or CHECK(condition, base::NotFatalUntil::M<release>).
#define CHECK(...)                                                             \
  BASE_CHECK_SELECT(__VA_ARGS__, BASE_CHECK_WITH_MILESTONE, BASE_BARE_CHECK, ) \
  (__VA_ARGS__)

// Adds ": " and the text of the thread's last Windows error.
#define PCHECK(condition)                                                    \
  LOGGING_CHECK_FUNCTION_IMPL(                                               \
      ::logging::CheckFailure::PCheck(#condition, CURRENT_CHECK_LOCATION()), \
      condition)

// Reports the failure (ERROR line and a throttled crash dump) and goes on.
#define DUMP_WILL_BE_CHECK(condition)                                    \
  LOGGING_CHECK_FUNCTION_IMPL(::logging::CheckFailure::DumpWillBeCheck(  \
                                  #condition, CURRENT_CHECK_LOCATION()), \
                              condition)

// Compiled but never evaluated.
#define EAT_CHECK_STREAM_PARAMS(expr) \
  true || (expr) ? (void)0            \
                 : ::logging::CheckVoidify() & (*::logging::NoopStream())

namespace logging {
// Never called: it only types the dead branch of disabled checks.
LogStream* NoopStream();
}  // namespace logging

#if DCHECK_IS_ON()
#define DCHECK(condition)                                                  \
  LOGGING_CHECK_FUNCTION_IMPL(                                             \
      ::logging::CheckFailure::Check(                                      \
          #condition, ::base::NotFatalUntil::NoSpecifiedMilestoneInternal, \
          CURRENT_CHECK_LOCATION()),                                       \
      condition)
#define DPCHECK(condition) PCHECK(condition)
#else
#define DCHECK(condition) EAT_CHECK_STREAM_PARAMS(!(condition))
#define DPCHECK(condition) EAT_CHECK_STREAM_PARAMS(!(condition))
#endif

#endif  // BASE_CHECK_H_
