// Metadata that code attaches to the samples of the threads it runs on, and
// the reader a stack copy holds while the sampled thread is stopped.
#ifndef BASE_PROFILER_SAMPLE_METADATA_H_
#define BASE_PROFILER_SAMPLE_METADATA_H_

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/synchronization/lock.h"

namespace base {

// One piece of profile metadata: a hashed name, an optional key and thread,
// and a value.
struct ProfileMetadataItem {
  uint64_t name_hash = 0;
  std::optional<int64_t> key;
  std::optional<DWORD> thread_id;
  int64_t value = 0;
};

// The process's metadata items, read by every stack copy. Nothing in this
// system adds any.
class SampleMetadataStore {
 public:
  static constexpr size_t kMaxItems = 50;

  struct Item {
    uint64_t name_hash;
    std::optional<int64_t> key;
    std::optional<DWORD> thread_id;
    int64_t value;
    bool active;
  };
  static_assert(sizeof(Item) <= 48);

  static SampleMetadataStore& Instance();

  SampleMetadataStore(const SampleMetadataStore&) = delete;
  SampleMetadataStore& operator=(const SampleMetadataStore&) = delete;

  size_t item_count() const { return item_count_; }

 private:
  friend class MetadataReader;
  SampleMetadataStore();

  std::array<Item, kMaxItems> items_ = {};
  size_t item_count_ = 0;
  size_t inactive_item_count_ = 0;
  Lock write_lock_;
  Lock read_lock_;
};

// Holds the store's read lock for its lifetime; taken before the sampled
// thread stops, so nothing waits for a lock while it is stopped.
class MetadataReader {
 public:
  MetadataReader(SampleMetadataStore& store, DWORD thread_id);
  MetadataReader(const MetadataReader&) = delete;
  MetadataReader& operator=(const MetadataReader&) = delete;
  ~MetadataReader();

  // The active items that apply to the sampled thread, into `out`; the
  // number written. Allocates nothing.
  size_t GetItems(std::array<ProfileMetadataItem,
                             SampleMetadataStore::kMaxItems>* out) const;

 private:
  SampleMetadataStore& store_;
  const DWORD thread_id_;
};

}  // namespace base

#endif  // BASE_PROFILER_SAMPLE_METADATA_H_
