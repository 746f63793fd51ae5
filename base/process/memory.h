// Ending the process when memory runs out, in the one recognisable way crash
// reporting looks for.
#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace base {

// The code of the non-continuable exception that reports exhausted memory.
constexpr uint32_t kOomExceptionCode = 0xE0000008;

// Ends the process as out of memory for a request of `size` bytes.
[[noreturn]] void TerminateBecauseOutOfMemory(size_t size);

// Ends the process with the non-continuable exception kOomExceptionCode
// whose arguments are `size`, the commit limit and the commit available.
[[noreturn]] void OnResourceExhausted(size_t size);
// The allocator's entry; the same as OnResourceExhausted.
[[noreturn]] void OnOutOfMemory(size_t size);

// Ends the process with a FATAL log line because a system resource other
// than memory (a window class, a COM apartment) ran out.
[[noreturn]] void ResourceExhaustedHandler();

// The C runtime's invalid-parameter and pure-call handlers: a breakpoint
// trap, then exit code 1 or 2 should a debugger let execution go on.
void InvalidParameterHandler(const wchar_t* expression,
                             const wchar_t* function,
                             const wchar_t* file,
                             unsigned int line,
                             uintptr_t reserved);
void PureCallHandler();

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
