// The trace entry of one method of a mojom interface: its ordinal, the
// qualified name it is traced by and the stable 32-bit hash that the
// bindings record for it in the long-task annotation of the task that
// dispatches it. Generated interface code keeps one table per interface.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_METHOD_TRACE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_METHOD_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <utility>

#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

struct MethodTrace {
  uint32_t ordinal;
  const char* name;  // "patch::mojom::FilePatcher::PatchFilePuffPatch"
  uint32_t hash;     // the first four bytes of the name's SHA-256, big-endian
};

// The entry of `ordinal` in `table`; null when it has none.
inline const MethodTrace* FindMethodTrace(std::span<const MethodTrace> table,
                                          uint32_t ordinal) {
  for (const MethodTrace& trace : table) {
    if (trace.ordinal == ordinal)
      return &trace;
  }
  return nullptr;
}

namespace internal {

template <const MethodTrace* kTable, size_t kIndex>
uint32_t MethodHash() {
  return kTable[kIndex].hash;
}

template <const MethodTrace* kTable, size_t... kIndex>
base::sequence_manager::IpcMethodInfoFunction MethodInfoIn(
    uint32_t ordinal,
    std::index_sequence<kIndex...>) {
  base::sequence_manager::IpcMethodInfoFunction found = nullptr;
  ((kTable[kIndex].ordinal == ordinal
        ? (void)(found = &MethodHash<kTable, kIndex>)
        : (void)0),
   ...);
  return found;
}

}  // namespace internal

// The method-info function of an interface whose table is the `kCount`
// entries at `kTable`: for a message, a function yielding its method's
// hash; null for an ordinal the table does not hold.
template <const MethodTrace* kTable, size_t kCount>
base::sequence_manager::IpcMethodInfoFunction MethodInfoOf(
    const Message& message) {
  return internal::MethodInfoIn<kTable>(message.name(),
                                        std::make_index_sequence<kCount>());
}

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_METHOD_TRACE_H_
