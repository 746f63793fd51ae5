// The values a sequence keeps for itself. The scheduler that runs a
// sequence's tasks installs its map as the thread's current one for their
// duration.
#ifndef BASE_THREADING_SEQUENCE_LOCAL_STORAGE_MAP_H_
#define BASE_THREADING_SEQUENCE_LOCAL_STORAGE_MAP_H_

#include <vector>

namespace base::internal {

class SequenceLocalStorageMap {
 public:
  using Destructor = void (*)(void* value);

  SequenceLocalStorageMap();
  SequenceLocalStorageMap(const SequenceLocalStorageMap&) = delete;
  SequenceLocalStorageMap& operator=(const SequenceLocalStorageMap&) = delete;
  // Destroys the values, the last set first.
  ~SequenceLocalStorageMap();

  // The map of the sequence running on the calling thread. There must be
  // one, and the running task must not run synchronously inside another
  // sequence's task.
  static SequenceLocalStorageMap& GetForCurrentThread();
  static bool IsSetForCurrentThread();

  // The value of `slot_id`, null when it has none.
  void* Get(int slot_id) const;
  // Replaces (destroying) the slot's value.
  void Set(int slot_id, void* value, Destructor destructor);

 private:
  struct Entry {
    int slot_id;
    void* value;
    Destructor destructor;
  };
  std::vector<Entry> entries_;
};

// A slot number no other kind of value uses, process-wide.
int GenerateSequenceLocalStorageSlotNumber();

// Makes `map` the thread's current map for the scope's lifetime.
class ScopedThreadLocalSet {
 public:
  explicit ScopedThreadLocalSet(SequenceLocalStorageMap* map);
  ScopedThreadLocalSet(const ScopedThreadLocalSet&) = delete;
  ScopedThreadLocalSet& operator=(const ScopedThreadLocalSet&) = delete;
  ~ScopedThreadLocalSet();

 private:
  SequenceLocalStorageMap* const previous_;
};

}  // namespace base::internal

#endif  // BASE_THREADING_SEQUENCE_LOCAL_STORAGE_MAP_H_
