// Checks for the allocator's own programming errors. The message is written
// straight to the standard error handle, without allocating, before the
// trap.
#ifndef ALLOCATOR_PARTITION_ALLOC_CHECK_H_
#define ALLOCATOR_PARTITION_ALLOC_CHECK_H_

namespace partition_alloc::internal {

// Writes `message` to standard error without allocating.
void RawWrite(const char* message);
[[noreturn]] void RawCheckFailure(const char* condition);

}  // namespace partition_alloc::internal

#define PA_CHECK(condition)                                     \
  do {                                                          \
    if (__builtin_expect(!(condition), 0))                      \
      ::partition_alloc::internal::RawCheckFailure(#condition); \
  } while (0)

#endif  // ALLOCATOR_PARTITION_ALLOC_CHECK_H_
