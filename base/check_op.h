// Comparison checks (CHECK_EQ, CHECK_LT, ...): on failure they write
// "Check failed: ", the comparison with both values, and crash. The values
// are formatted only after the comparison has failed.
#ifndef BASE_CHECK_OP_H_
#define BASE_CHECK_OP_H_

#include <stdint.h>

#include <string>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/log_stream.h"

namespace logging {

// Heap texts (malloc) of one operand; FormatCheckOpMessage frees them.
char* FormatCheckOpValue(int32_t value);
char* FormatCheckOpValue(uint32_t value);
char* FormatCheckOpValue(int64_t value);
char* FormatCheckOpValue(uint64_t value);
char* FormatCheckOpValue(std::string_view value);

// "<expr> (<v1> vs. <v2>)" as a heap text; frees both value texts.
char* FormatCheckOpMessage(const char* expr_str, char* v1_str, char* v2_str);

// A type with an operator<< of its own (not the stream's member for any
// enumeration).
template <typename T>
concept HasLogStreamOperator = requires(LogStream& out, const T& v) {
  operator<<(out, v);
};

template <typename T>
char* CheckOpValueStr(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatCheckOpValue(std::string_view(v ? "true" : "false"));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, wchar_t>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) <= 4)
        return FormatCheckOpValue(static_cast<int32_t>(v));
      else
        return FormatCheckOpValue(static_cast<int64_t>(v));
    } else {
      if constexpr (sizeof(T) <= 4)
        return FormatCheckOpValue(static_cast<uint32_t>(v));
      else
        return FormatCheckOpValue(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<T> && !HasLogStreamOperator<T>) {
    return CheckOpValueStr(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return FormatCheckOpValue(std::string_view("nullptr"));
  } else {
    LogStream out;
    out << v;
    return FormatCheckOpValue(out.text());
  }
}

// Integers of mixed signedness compare by value, as a reader expects.
template <typename T, typename U>
constexpr bool CheckOpIntegers =
    std::is_integral_v<T>&& std::is_integral_v<U> && !std::is_same_v<T, bool> &&
    !std::is_same_v<U, bool>;

#define BASE_DEFINE_CHECK_OP_IMPL(name, op, integer_compare)            \
  template <typename T, typename U>                                     \
  char* Check##name##Impl(const T& v1, const U& v2, const char* expr) { \
    bool ok;                                                            \
    if constexpr (CheckOpIntegers<T, U>)                                \
      ok = integer_compare(v1, v2);                                     \
    else                                                                \
      ok = static_cast<bool>(v1 op v2);                                 \
    if (ok) [[likely]]                                                  \
      return nullptr;                                                   \
    return FormatCheckOpMessage(expr, CheckOpValueStr(v1),              \
                                CheckOpValueStr(v2));                   \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==, std::cmp_equal)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=, std::cmp_not_equal)
BASE_DEFINE_CHECK_OP_IMPL(LT, <, std::cmp_less)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=, std::cmp_less_equal)
BASE_DEFINE_CHECK_OP_IMPL(GT, >, std::cmp_greater)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=, std::cmp_greater_equal)
#undef BASE_DEFINE_CHECK_OP_IMPL

// The optional milestone argument of a comparison check.
constexpr base::NotFatalUntil CheckOpMilestone(
    base::NotFatalUntil milestone =
        base::NotFatalUntil::NoSpecifiedMilestoneInternal) {
  return milestone;
}

}  // namespace logging

// The loop body runs only on failure and at most once; a loop rather than
// an if-else, so it nests in unbraced if statements.
#define CHECK_OP(name, op, val1, val2, ...)                                \
  for (char* message_on_fail = ::logging::Check##name##Impl(               \
           (val1), (val2), #val1 " " #op " " #val2);                       \
       message_on_fail; message_on_fail = nullptr)                         \
  ::logging::CheckFailure::Check(message_on_fail,                          \
                                 ::logging::CheckOpMilestone(__VA_ARGS__), \
                                 CURRENT_CHECK_LOCATION())

// Each takes an optional base::NotFatalUntil milestone as third argument.
#define CHECK_EQ(val1, val2, ...) CHECK_OP(EQ, ==, val1, val2, __VA_ARGS__)
#define CHECK_NE(val1, val2, ...) CHECK_OP(NE, !=, val1, val2, __VA_ARGS__)
#define CHECK_LE(val1, val2, ...) CHECK_OP(LE, <=, val1, val2, __VA_ARGS__)
#define CHECK_LT(val1, val2, ...) CHECK_OP(LT, <, val1, val2, __VA_ARGS__)
#define CHECK_GE(val1, val2, ...) CHECK_OP(GE, >=, val1, val2, __VA_ARGS__)
#define CHECK_GT(val1, val2, ...) CHECK_OP(GT, >, val1, val2, __VA_ARGS__)

#if DCHECK_IS_ON()
#define DCHECK_EQ(val1, val2) CHECK_OP(EQ, ==, val1, val2)
#define DCHECK_NE(val1, val2) CHECK_OP(NE, !=, val1, val2)
#define DCHECK_LE(val1, val2) CHECK_OP(LE, <=, val1, val2)
#define DCHECK_LT(val1, val2) CHECK_OP(LT, <, val1, val2)
#define DCHECK_GE(val1, val2) CHECK_OP(GE, >=, val1, val2)
#define DCHECK_GT(val1, val2) CHECK_OP(GT, >, val1, val2)
#else
#define BASE_EAT_CHECK_OP(name, val1, val2) \
  EAT_CHECK_STREAM_PARAMS(::logging::Check##name##Impl((val1), (val2), ""))
#define DCHECK_EQ(val1, val2) BASE_EAT_CHECK_OP(EQ, val1, val2)
#define DCHECK_NE(val1, val2) BASE_EAT_CHECK_OP(NE, val1, val2)
#define DCHECK_LE(val1, val2) BASE_EAT_CHECK_OP(LE, val1, val2)
#define DCHECK_LT(val1, val2) BASE_EAT_CHECK_OP(LT, val1, val2)
#define DCHECK_GE(val1, val2) BASE_EAT_CHECK_OP(GE, val1, val2)
#define DCHECK_GT(val1, val2) BASE_EAT_CHECK_OP(GT, val1, val2)
#endif

#endif  // BASE_CHECK_OP_H_
