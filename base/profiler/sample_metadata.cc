/*
 * Gives a stack copy the active metadata items that apply to one thread, from a single
 * process-wide store. A MetadataReader holds the store's read lock from construction to
 * destruction, so GetItems takes none.
 */
#include "base/profiler/sample_metadata.h"


namespace base {

// static
SampleMetadataStore& SampleMetadataStore::Instance() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static SampleMetadataStore* const store = new SampleMetadataStore();
  return *store;
}

SampleMetadataStore::SampleMetadataStore() = default;

MetadataReader::MetadataReader(SampleMetadataStore& store, DWORD thread_id)
    : store_(store), thread_id_(thread_id) {
  store_.read_lock_.Acquire();
}

MetadataReader::~MetadataReader() {
  store_.read_lock_.Release();
}

size_t MetadataReader::GetItems(
    std::array<ProfileMetadataItem, SampleMetadataStore::kMaxItems>* out)
    const {
  size_t written = 0;
  for (size_t i = 0; i < store_.item_count_; ++i) {
    const SampleMetadataStore::Item& item = store_.items_[i];
    // An item without a thread id applies to every thread.
    if (!item.active || (item.thread_id && *item.thread_id != thread_id_))
      continue;
    (*out)[written++] = ProfileMetadataItem{item.name_hash, item.key,
                                            item.thread_id, item.value};
  }
  return written;
}

}  // namespace base
