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

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
