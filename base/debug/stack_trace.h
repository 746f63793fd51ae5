// A captured call stack: up to 250 return addresses, printable as
// module-relative addresses for crash evidence and diagnostics.
#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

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

  // One line per frame: `prefix`, the frame index, the address and, when a
  // module holds it, "module+0xoffset".
  void OutputToStream(std::ostream* os, std::string_view prefix = {}) const;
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

// RtlCaptureStackBackTrace with no frame skipped and no hash.
size_t CaptureStackTrace(const void** frames, size_t count);

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
