// Lock-free creation of a process-wide object on first use from any thread:
// one compare-exchange on a pointer-sized state word picks the creator, the
// other threads wait until it publishes the object.
#ifndef BASE_LAZY_INSTANCE_HELPERS_H_
#define BASE_LAZY_INSTANCE_HELPERS_H_

#include <atomic>
#include <cstdint>

namespace base {

// State word values: 0 not created, 1 being created, otherwise the address
// of the created object.
using LazyInstanceState = std::atomic<uintptr_t>;
constexpr uintptr_t kLazyInstanceStateCreating = 1;

// True when the caller must create the object and then call
// `LazyInstanceComplete`; otherwise returns once the object is published.
bool LazyInstanceNeedsInit(LazyInstanceState* state);

// Publishes `instance` (null makes the next caller a creator again). A
// non-null instance with a `destructor` gets it registered with the at-exit
// registry, called with `destructor_arg`.
void LazyInstanceComplete(LazyInstanceState* state,
                          void* instance,
                          void (*destructor)(void*),
                          void* destructor_arg);

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_HELPERS_H_
