// The source position of a posted task, a trace scope, a check or a
// throttled dump. A location is identified by its program counter alone:
// ordering and map keys use it and nothing else.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

namespace base {

namespace trace_event {
class TracedDictionary;
}  // namespace trace_event

class Location {
 public:
  // The empty location: no names, line -1, no program counter.
  Location() = default;

  // Call sites pass the source path relative to the build directory
  // ("../../base/x.cc"); the leading "../../" is skipped so the stored name
  // starts with the top source directory. The program counter is the
  // return address into the function that made the location.
  Location(const char* function_name, const char* file_name, int line);
  Location(const char* file_name, int line);

  Location(const Location& other) = default;
  Location& operator=(const Location& other) = default;
  // The names and line are copied; the program counter moves.
  Location(Location&& other) noexcept;
  Location& operator=(Location&& other) noexcept;

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "function@file:line", or "pc:<address>" when a name is missing.
  std::string ToString() const;

  // Writes "function_name", "file_name" and "line_number".
  void WriteIntoTrace(trace_event::TracedDictionary& dictionary) const;

  bool operator==(const Location& other) const {
    return program_counter_ == other.program_counter_;
  }
  bool operator<(const Location& other) const;

 private:
  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace base

#define FROM_HERE ::base::Location(__func__, __FILE__, __LINE__)

#endif  // BASE_LOCATION_H_
