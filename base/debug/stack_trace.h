// A captured call stack: up to 250 return addresses, written one line per
// frame with the module, symbol, displacement and source line that the
// Windows debug-help library finds for each.
#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/log_stream.h"

namespace base::debug {

class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 250;

  // Captures the calling stack, unless stack traces are switched off.
  StackTrace();
  // Captures at most `max_frames` frames.
  explicit StackTrace(size_t max_frames);
  StackTrace(const StackTrace&) = default;
  StackTrace& operator=(const StackTrace&) = default;

  const void* const* Addresses(size_t* count) const;
  size_t count() const { return count_; }

  // The symbolised lines (`WriteSymbolizedTrace`); nothing for an empty
  // trace.
  void OutputToStream(logging::LogStream* os,
                      std::string_view prefix = {}) const;
  std::string ToString(std::string_view prefix = {}) const;

  // Process-wide switch; off means every capture records no frames.
  static void SetEnabled(bool enabled);

 private:
  const void* frames_[kMaxFrames];
  size_t count_ = 0;
};

// The address's module base name and offset ("updater.exe+0x1234"), or the
// bare address when no module holds it.
std::string ModuleRelativeAddress(const void* address);

class SymbolResolver;

// One line per frame: `prefix`, a tab, "module!" when the module is known,
// then "symbol [address+displacement]" or "(No symbol) [address]", then
// " (file:line)" when the line is known. When the symbol handler is not
// ready the lines are led by "Symbols not available. Dumping unresolved
// backtrace:\n".
void WriteSymbolizedTrace(const StackTrace& trace,
                          logging::LogStream* os,
                          std::string_view prefix);
// The same through a given resolver (tests inject one).
void WriteSymbolizedTrace(const StackTrace& trace,
                          logging::LogStream* os,
                          std::string_view prefix,
                          SymbolResolver& resolver);

// RtlCaptureStackBackTrace with no frame skipped and no hash.
size_t CaptureStackTrace(const void** frames, size_t count);

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
