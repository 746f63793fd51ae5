/*
 * Builds, moves, prints and compares source positions. The constructors record the caller's return
 * address, and that address alone decides order, so names and line serve display and tracing. The
 * name pointers are stored as given and never copied or freed here, so the strings must outlive
 * the location.
 */
#include "base/location.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <utility>

#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Only a path that starts with the build directory's prefix has it skipped;
// any other text is kept whole rather than read past its end.
const char* SkipBuildDirectoryPrefix(const char* file_name) {
  if (!file_name) {
    return nullptr;
  }
  if (strncmp(file_name, "../../", 6) == 0 ||
      strncmp(file_name, "..\\..\\", 6) == 0) {
    return file_name + 6;
  }
  return file_name;
}

}  // namespace

// Not inlined, so the return address is inside the caller.
__attribute__((noinline))
Location::Location(const char* function_name, const char* file_name, int line)
    : function_name_(function_name),
      file_name_(SkipBuildDirectoryPrefix(file_name)),
      line_number_(line),
      program_counter_(__builtin_return_address(0)) {}

// Repeats the initializers instead of delegating, since a delegated constructor would record an
// address inside this one. `function_name_` stays null, so `ToString` prints the program counter.
__attribute__((noinline)) Location::Location(const char* file_name, int line)
    : file_name_(SkipBuildDirectoryPrefix(file_name)),
      line_number_(line),
      program_counter_(__builtin_return_address(0)) {}

Location::Location(Location&& other) noexcept
    : function_name_(other.function_name_),
      file_name_(other.file_name_),
      line_number_(other.line_number_),
      program_counter_(std::exchange(other.program_counter_, nullptr)) {}

// A self-move keeps the program counter: the exchange clears it, then the assignment puts the old
// value back.
Location& Location::operator=(Location&& other) noexcept {
  function_name_ = other.function_name_;
  file_name_ = other.file_name_;
  line_number_ = other.line_number_;
  program_counter_ = std::exchange(other.program_counter_, nullptr);
  return *this;
}

std::string Location::ToString() const {
  if (function_name_ && file_name_) {
    return std::string(function_name_) + "@" + file_name_ + ":" +
           std::to_string(line_number_);
  }
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "pc:%p", program_counter_);
  return buffer;
}

void Location::WriteIntoTrace(trace_event::TracedDictionary& dictionary) const {
  dictionary.Add("function_name", function_name_);
  dictionary.Add("file_name", file_name_);
  dictionary.Add("line_number", line_number_);
}

bool Location::operator<(const Location& other) const {
  // `std::less` gives a total order even for unrelated pointers, which the built-in `<` does not
  // promise.
  return std::less<const void*>()(program_counter_, other.program_counter_);
}

}  // namespace base
