/*
 * Keeps a histogram's count for each sample value in records of the persistent segment, falling
 * back to ordinary memory when no record can be had. sample_counts_ caches a pointer to the atomic
 * count of each value met so far: Import fills it from the stored records, Find looks there before
 * importing, and Storage creates what Find cannot supply. Totals and iteration import all
 * remaining records first, since others may have added some.
 */
#include "base/metrics/persistent_sample_map.h"

#include "base/check.h"
#include "base/metrics/sample_map.h"
#include "base/notreached.h"

namespace base {

namespace {

// The stored sample record: id, value, count.
struct SampleRecord {
  uint64_t id;
  int32_t value;
  std::atomic<int32_t> count;
};
static_assert(sizeof(SampleRecord) == 16, "the sample record is stored");

}  // namespace

PersistentSampleMap::PersistentSampleMap(
    uint64_t id,
    PersistentHistogramAllocator* allocator,
    SamplesMetadata* meta)
    : HistogramSamples(id, meta), allocator_(allocator) {}

PersistentSampleMap::~PersistentSampleMap() = default;

// static
void PersistentSampleMap::ReportCreateRecordFailure(bool corrupt) {
  DUMP_WILL_BE_NOTREACHED()
      << "corrupt=" << std::string_view(corrupt ? "1" : "0");
}

std::atomic<int32_t>* PersistentSampleMap::Import(
    std::optional<int32_t> until) const {
  if (!records_)
    records_ = allocator_->sample_records()->CreateList(id());
  PersistentMemoryAllocator* memory = allocator_->memory_allocator();
  while (true) {
    const std::vector<PersistentMemoryAllocator::Reference> batch =
        records_->NextRecords(until);
    if (batch.empty())
      return nullptr;
    for (PersistentMemoryAllocator::Reference ref : batch) {
      auto* record = static_cast<SampleRecord*>(memory->BlockPayload(
          ref, PersistentHistogramAllocator::kTypeIdSampleRecord,
          sizeof(SampleRecord)));
      if (!record)
        continue;
      // The first record of a value stays its count.
      auto [it, inserted] =
          sample_counts_.emplace(record->value, &record->count);
      // For a duplicate record, it->second is the count cached earlier, not this record's.
      // Returning skips the rest of the batch, so nothing may follow the record of `until` in it.
      if (until && record->value == *until)
        return it->second;
    }
  }
}

std::atomic<int32_t>* PersistentSampleMap::Find(int32_t value) const {
  auto it = sample_counts_.find(value);
  if (it != sample_counts_.end())
    return it->second;
  return Import(value);
}

std::atomic<int32_t>* PersistentSampleMap::Storage(int32_t value) {
  if (std::atomic<int32_t>* count = Find(value))
    return count;
  if (!records_)
    records_ = allocator_->sample_records()->CreateList(id());
  // The new record is looked up rather than used directly: if another writer's record for `value`
  // comes earlier, its count is the one to share.
  if (records_->CreateRecord(value)) {
    if (std::atomic<int32_t>* count = Find(value))
      return count;
  }
  // The segment took no record (full or corrupt), or lost it: count this
  // value in ordinary memory from now on, for the life of the process.
  auto* count = new std::atomic<int32_t>(0);
  // Later calls find this entry first and do not ask the segment again.
  sample_counts_[value] = count;
  return count;
}

void PersistentSampleMap::Accumulate(int32_t value, int32_t count) {
  Storage(value)->fetch_add(count, std::memory_order_relaxed);
  // Widened before multiplying: 100,000 * 30,000 is 3,000,000,000, too large for 32 bits.
  IncreaseSumAndCount(int64_t{value} * count, count);
}

int32_t PersistentSampleMap::CountOf(int32_t value) const {
  std::atomic<int32_t>* count = Find(value);
  return count ? count->load(std::memory_order_relaxed) : 0;
}

int32_t PersistentSampleMap::TotalCount() const {
  Import(std::nullopt);
  // Unsigned addition wraps where a signed overflow would be undefined.
  uint32_t total = 0;
  for (const auto& [value, count] : sample_counts_)
    total += static_cast<uint32_t>(count->load(std::memory_order_relaxed));
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::Iterate() const {
  Import(std::nullopt);
  return std::make_unique<internal::SampleMapIterator<std::atomic<int32_t>*>>(
      &sample_counts_, false);
}

std::unique_ptr<SampleCountIterator> PersistentSampleMap::IterateExtracting() {
  Import(std::nullopt);
  return std::make_unique<internal::SampleMapIterator<std::atomic<int32_t>*>>(
      &sample_counts_, true);
}

bool PersistentSampleMap::IsSurelyEmpty() const {
  CHECK(false);
  return false;
}

bool PersistentSampleMap::AddSubtract(SampleCountIterator* iter, Operation op) {
  for (; !iter->Done(); iter->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    iter->Get(&min, &max, &count);
    // Skipped before Storage, which would create a record for nothing.
    if (count == 0)
      continue;
    // Only ranges of a single value fit; the 64-bit sum also holds for a min of 2147483647.
    // Samples applied before a failure stay applied.
    if (int64_t{min} + 1 != max)
      return false;
    Storage(min)->fetch_add(op == ADD ? count : -count,
                            std::memory_order_relaxed);
  }
  return true;
}

}  // namespace base
