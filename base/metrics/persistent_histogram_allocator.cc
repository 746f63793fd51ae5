/*
 * Keeps histograms in a PersistentMemoryAllocator segment and builds histogram objects around the
 * records stored there. AllocateHistogram writes a record and, for bucketed kinds, its boundaries,
 * then goes through CreateHistogramFromRecord, the path GetNextHistogram also takes for records it
 * finds. FinalizeHistogram has to follow, to publish the new record or retire it. Bucket counts
 * get their block on first use through DelayedPersistentAllocation, while sparse histograms store
 * one record per value, sorted to their owners by a shared SampleRecordIndex. The global allocator
 * hooks its import into StatisticsRecorder, which then receives the histograms found in the
 * segment.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

using Reference = PersistentMemoryAllocator::Reference;

// The stored record of one histogram; its layout is a stored format.
struct PersistentHistogramData {
  // Selects the class that CreateHistogramFromRecord builds; an unknown value yields no histogram.
  uint32_t histogram_type;
  int32_t flags;
  // This and the following fields up to the ranges checksum stay zero for sparse histograms, which
  // have no buckets.
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  Reference ranges_ref;
  // Compared with the checksum of the boundaries when the record is turned into a histogram, so a
  // changed array is refused.
  uint32_t ranges_checksum;
  // Zero until one of the two sample stores first needs its counts. One block serves both:
  // unlogged counts first, logged counts after them.
  std::atomic<Reference> counts_ref;
  SamplesMetadata samples_metadata;
  SamplesMetadata logged_metadata;
  // The name and its terminating zero; longer names run past the record.
  char name[8];
};
// Eight 4-byte fields make 32, two metadata blocks of 24 bytes bring the name to 80, and its 8
// bytes end the record at 88.
static_assert(offsetof(PersistentHistogramData, samples_metadata) == 32 &&
                  offsetof(PersistentHistogramData, logged_metadata) == 56 &&
                  offsetof(PersistentHistogramData, name) == 80 &&
                  sizeof(PersistentHistogramData) == 88,
              "the histogram record is a stored format");

constexpr size_t kNameOffset = offsetof(PersistentHistogramData, name);

// One value of a persistent sample map; a stored format.
struct SampleRecord {
  // Tells which sample map owns the record: the name hash for unlogged samples, the name hash plus
  // one for logged ones.
  uint64_t id;
  int32_t value;
  std::atomic<int32_t> count;
};
static_assert(sizeof(SampleRecord) == 16, "the sample record is stored");

// Owned through a raw pointer: Set releases it from its unique_ptr, and it stays installed from
// then on.
GlobalHistogramAllocator* g_global_allocator = nullptr;

void ImportGlobalHistograms() {
  if (GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::Get())
    allocator->ImportHistograms();
}

}  // namespace

DelayedPersistentAllocation::DelayedPersistentAllocation(
    PersistentMemoryAllocator* allocator,
    std::atomic<uint32_t>* reference,
    uint32_t type,
    size_t size,
    size_t offset)
    : allocator_(allocator),
      reference_(reference),
      type_(type),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)) {
  // The members were narrowed in the initializer list, so the size_t parameters are what must be
  // tested: 4294967296 would already have become 0. The last check keeps the length computed in
  // Get from wrapping below zero.
  CHECK(size <= std::numeric_limits<uint32_t>::max());
  CHECK(offset <= std::numeric_limits<uint32_t>::max());
  CHECK(offset_ <= size_);
}

// Returns the block from the offset to its end, allocating it on the first call. Several objects
// may share the reference cell, and whichever comes first allocates for all of them. An empty span
// means that there is no usable memory.
std::span<uint8_t> DelayedPersistentAllocation::Get() const {
  Reference ref = reference_->load(std::memory_order_acquire);
  const bool found = ref != 0;
  bool raced = false;
  if (!ref) {
    ref = allocator_->Allocate(size_, type_);
    if (!ref)
      return std::span<uint8_t>();
    Reference existing = 0;
    // Succeeds if the cell is still zero. Otherwise `existing` receives the reference stored by
    // the winner, and that block is used, so that all users share the same counts.
    if (!reference_->compare_exchange_strong(existing, ref,
                                             std::memory_order_acq_rel)) {
      // Another user made the block first: abandon this one.
      allocator_->ChangeBlockType(ref, 0, type_);
      ref = existing;
      raced = true;
    }
  }
  // Type and size are checked on each call, including for a reference that was already in the
  // cell.
  if (uint8_t* payload =
          static_cast<uint8_t*>(allocator_->BlockPayload(ref, type_, size_))) {
    return std::span<uint8_t>(payload + offset_, size_ - offset_);
  }

  // Reached when there is a reference but it does not lead to a block of the right type and size.
  // The keys are allocated once, on the first such failure.
  static debug::CrashKeyString* const before_key =
      debug::AllocateCrashKey("PMA-DBG-ref_value_before", debug::Size32);
  static debug::CrashKeyString* const after_key =
      debug::AllocateCrashKey("PMA-DBG-ref_value_after", debug::Size32);
  static debug::CrashKeyString* const found_key =
      debug::AllocateCrashKey("PMA-DBG-ref_found", debug::Size32);
  static debug::CrashKeyString* const raced_key =
      debug::AllocateCrashKey("PMA-DBG-race_detected", debug::Size32);
  std::string before = "N/A";
  std::string after = "N/A";
  // A block cookie where a reference belongs: show the words around it.
  if (ref == PersistentMemoryAllocator::kBlockCookieAllocated) {
    // For the counts reference of a histogram record, these neighbours are the ranges checksum and
    // the first word of the unlogged metadata.
    const uint32_t* cell = reinterpret_cast<const uint32_t*>(reference_);
    before = NumberToString(cell[-1]);
    after = NumberToString(cell[1]);
  }
  debug::ScopedCrashKey before_value(before_key, before);
  debug::ScopedCrashKey after_value(after_key, after);
  debug::ScopedCrashKey ref_found(found_key, found ? "true" : "false");
  debug::ScopedCrashKey race(raced_key, raced ? "true" : "false");
  // The scoped keys above have to be alive during this call to be part of the dump.
  allocator_->DumpWithoutCrashing(ref, type_, size_, true);
  return std::span<uint8_t>();
}

SampleRecordIndex::SampleRecordIndex(PersistentMemoryAllocator* allocator)
    : allocator_(allocator), iterator_(allocator) {}

SampleRecordIndex::~SampleRecordIndex() = default;

std::unique_ptr<SampleRecordIndex::SampleRecordList>
SampleRecordIndex::CreateList(uint64_t id) {
  AutoLock lock(lock_);
  records_[id];
  return std::make_unique<SampleRecordList>(this, id);
}

SampleRecordIndex::SampleRecordList::SampleRecordList(SampleRecordIndex* index,
                                                      uint64_t id)
    : index_(index), id_(id) {}

// Hands out this id's records that the list has not returned before. The iterator is shared by all
// ids, so records met on the way that belong to others are filed under their own id for a later
// call.
std::vector<Reference> SampleRecordIndex::SampleRecordList::NextRecords(
    std::optional<int32_t> until) {
  AutoLock lock(index_->lock_);
  // This reference is used after other ids may have been inserted below, so records_ must be a map
  // whose insertions leave references valid.
  std::vector<Record>& mine = index_->records_[id_];
  bool found = seen_ < mine.size();
  size_t read = 0;
  // Reads on until ten records have been read and one for this id is known, or the iterator runs
  // out. If the first match is record 3 it stops at 10, if it is record 25 it stops at 25.
  while (!(read >= 10 && found)) {
    const Reference ref = index_->iterator_.NextOfType(
        PersistentHistogramAllocator::kTypeIdSampleRecord);
    if (!ref)
      break;
    const auto* record =
        static_cast<const SampleRecord*>(index_->allocator_->BlockPayload(
            ref, PersistentHistogramAllocator::kTypeIdSampleRecord,
            sizeof(SampleRecord)));
    if (!record)
      break;
    ++read;
    if (record->id == id_) {
      mine.emplace_back(ref, record->value);
      found = true;
    } else {
      index_->records_[record->id].emplace_back(ref, record->value);
    }
  }
  std::vector<Reference> handed;
  // With `until` set, handing out stops after the matching value and the rest waits: unseen values
  // 4, 7, 9 with 7 wanted give 4 and 7 now and 9 next time.
  while (seen_ < mine.size()) {
    const Record& record = mine[seen_++];
    handed.push_back(record.first);
    if (until && record.second == *until)
      break;
  }
  return handed;
}

// Returns the new record's reference, or 0 on failure. The record is not filed in records_ here;
// NextRecords meets it through the iterator like any other.
Reference SampleRecordIndex::SampleRecordList::CreateRecord(int32_t value) {
  PersistentMemoryAllocator* allocator = index_->allocator_;
  const Reference ref = allocator->Allocate(
      sizeof(SampleRecord), PersistentHistogramAllocator::kTypeIdSampleRecord);
  auto* record = static_cast<SampleRecord*>(allocator->BlockPayload(
      ref, PersistentHistogramAllocator::kTypeIdSampleRecord,
      sizeof(SampleRecord)));
  if (record) {
    record->id = id_;
    record->value = value;
    record->count.store(0, std::memory_order_release);
    // Published last, so that nobody iterating finds a record without its id and value.
    allocator->PublishBlock(ref);
    return ref;
  }
  // A full segment is an ordinary end and returns quietly; other failures are reported, with a
  // crash key telling whether the segment is corrupt.
  if (allocator->IsFull())
    return 0;
  static debug::CrashKeyString* const corrupt_key =
      debug::AllocateCrashKey("PersistentSampleMap-corrupted", debug::Size32);
  debug::ScopedCrashKey corrupt(corrupt_key,
                                allocator->IsCorrupt() ? "true" : "false");
  PersistentSampleMap::ReportCreateRecordFailure(allocator->IsCorrupt());
  return 0;
}

// `memory` is empty after the move, so the index takes its pointer from the member, which
// therefore has to be declared before sample_records_.
PersistentHistogramAllocator::PersistentHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : memory_allocator_(std::move(memory)),
      sample_records_(memory_allocator_.get()) {}

PersistentHistogramAllocator::~PersistentHistogramAllocator() = default;

bool PersistentHistogramAllocator::HoldsRanges(
    Reference ref,
    const BucketRanges& ranges) const {
  const size_t count = ranges.size();
  const auto* stored =
      static_cast<const int32_t*>(memory_allocator_->BlockPayload(
          ref, kTypeIdRangesArray, count * sizeof(int32_t)));
  if (!stored)
    return false;
  // A reference made in another segment may happen to name a ranges array here too, so the values
  // themselves are compared, the closing one included.
  for (size_t i = 0; i < count; ++i) {
    if (stored[i] != ranges.range(i))
      return false;
  }
  return true;
}

// Returns null if the segment is corrupt or full or the record cannot be turned into a histogram.
// The record is still unpublished on return, and the caller passes `ref_out` to FinalizeHistogram
// once registration is decided.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::AllocateHistogram(
    HistogramType type,
    std::string_view name,
    uint64_t name_hash,
    int32_t minimum,
    int32_t maximum,
    const BucketRanges* ranges,
    int32_t flags,
    Reference* ref_out) {
  if (memory_allocator_->IsCorrupt())
    return nullptr;
  // Names of up to 7 characters fit the 88-byte record; one of 20 needs 80 + 20 + 1 = 101 bytes.
  const size_t size =
      std::max(name.size() + kNameOffset + 1, sizeof(PersistentHistogramData));
  const Reference record_ref =
      memory_allocator_->Allocate(size, kTypeIdHistogram);
  auto* record = static_cast<PersistentHistogramData*>(
      memory_allocator_->BlockPayload(record_ref, kTypeIdHistogram, size));
  if (record) {
    memset(static_cast<void*>(record), 0, kNameOffset);
    char* stored_name = reinterpret_cast<char*>(record) + kNameOffset;
    memcpy(stored_name, name.data(), name.size());
    stored_name[name.size()] = '\0';
    record->histogram_type = type;
    record->flags = flags | HistogramBase::kIsPersistent;
    record->counts_ref.store(0, std::memory_order_relaxed);
  }
  if (type != SPARSE_HISTOGRAM) {
    const size_t bucket_count = ranges->bucket_count();
    if (bucket_count == 0)
      return nullptr;
    // One boundary more than buckets: 10 buckets take 44 bytes.
    const size_t ranges_size = (bucket_count + 1) * sizeof(int32_t);
    Reference ranges_ref = ranges->persistent_reference();
    // The stored reference names a copy in the segment it was written to;
    // a set shared by histograms of another segment gets a copy here too.
    if (ranges_ref && !HoldsRanges(ranges_ref, *ranges))
      ranges_ref = 0;
    if (!ranges_ref) {
      ranges_ref = memory_allocator_->Allocate(ranges_size, kTypeIdRangesArray);
      auto* stored = static_cast<int32_t*>(memory_allocator_->BlockPayload(
          ranges_ref, kTypeIdRangesArray, ranges_size));
      if (!stored)
        return nullptr;
      for (size_t i = 0; i <= bucket_count; ++i)
        stored[i] = ranges->range(i);
      // The first segment's reference is kept, so a copy made for another segment does not replace
      // it.
      if (!ranges->persistent_reference())
        ranges->set_persistent_reference(ranges_ref);
    }
    // Tested after the boundaries are stored, so even when the record did not fit, they are in the
    // segment and a later histogram can share them.
    if (!record)
      return nullptr;
    record->minimum = minimum;
    record->maximum = maximum;
    record->bucket_count = static_cast<uint32_t>(bucket_count);
    record->ranges_ref = ranges_ref;
    record->ranges_checksum = ranges->checksum();
  } else if (!record) {
    return nullptr;
  }
  // The view passed on is the stored copy of the name, so it does not depend on the caller's
  // string staying alive.
  std::unique_ptr<HistogramBase> histogram = CreateHistogramFromRecord(
      record,
      std::string_view(reinterpret_cast<char*>(record) + kNameOffset,
                       name.size()),
      name_hash);
  const Reference ref =
      memory_allocator_->ReferenceOfPayload(record, kTypeIdHistogram);
  if (ref_out)
    *ref_out = ref;
  // ImportHistograms reads this to pass over the record just made here.
  last_created_ = ref;
  return histogram;
}

std::unique_ptr<HistogramBase>
PersistentHistogramAllocator::CreateHistogramFromRecord(void* record_address,
                                                        std::string_view name,
                                                        uint64_t name_hash) {
  auto* record = static_cast<PersistentHistogramData*>(record_address);
  if (record->histogram_type == SPARSE_HISTOGRAM) {
    // The logged map's id is one higher because the values of both maps lie as separate records in
    // the same segment and are told apart by id alone.
    auto histogram = std::make_unique<SparseHistogram>(
        name,
        std::make_unique<PersistentSampleMap>(name_hash, this,
                                              &record->samples_metadata),
        std::make_unique<PersistentSampleMap>(name_hash + 1, this,
                                              &record->logged_metadata));
    histogram->SetFlags(record->flags);
    return histogram;
  }

  // Copied once, so the number that is checked below is also the number that is used.
  const uint32_t bucket_count = record->bucket_count;
  size_t ranges_usable = 0;
  const auto* stored_ranges = static_cast<const int32_t*>(
      memory_allocator_->BlockPayload(record->ranges_ref, kTypeIdRangesArray,
                                      sizeof(int32_t), &ranges_usable));
  // At least two buckets are needed for range(bucket_count - 1) to be a real minimum or maximum.
  // Widening to size_t keeps the + 1 from wrapping.
  if (!stored_ranges || bucket_count < 2 || bucket_count >= 0x3FFFFFFF ||
      ranges_usable < (size_t{bucket_count} + 1) * sizeof(int32_t)) {
    return nullptr;
  }
  auto ranges = std::make_unique<BucketRanges>(
      std::span<const int32_t>(stored_ranges, size_t{bucket_count} + 1));
  // An empty set is a refused one: only sets starting at 0 and ending at
  // 2147483647 can be recorded into.
  if (ranges->size() != size_t{bucket_count} + 1 ||
      ranges->checksum() != record->ranges_checksum ||
      ranges->range(1) != record->minimum ||
      ranges->range(bucket_count - 1) != record->maximum) {
    return nullptr;
  }
  // The recorder takes over the set, so from here on the returned pointer is the one to use.
  const BucketRanges* registered =
      StatisticsRecorder::RegisterRanges(ranges.release());

  const Reference counts_ref =
      record->counts_ref.load(std::memory_order_acquire);
  const size_t counts_bytes = size_t{bucket_count} * 2 * sizeof(int32_t);
  // Zero is normal for a histogram that has no counts yet; a reference that is set must lead to a
  // block large enough for both halves.
  if (counts_ref && !memory_allocator_->BlockPayload(
                        counts_ref, kTypeIdCountsArray, counts_bytes)) {
    return nullptr;
  }
  DelayedPersistentAllocation counts(memory_allocator_.get(),
                                     &record->counts_ref, kTypeIdCountsArray,
                                     counts_bytes, 0);
  // With 10 buckets the shared block has 80 bytes and the logged counts start at byte 40.
  DelayedPersistentAllocation logged_counts(
      memory_allocator_.get(), &record->counts_ref, kTypeIdCountsArray,
      counts_bytes, size_t{bucket_count} * sizeof(int32_t));
  // Both stores carry the same id here, unlike the sparse maps, because their counts are separated
  // by position in the block.
  auto unlogged = std::make_unique<PersistentSampleVector>(
      name, name_hash, registered, &record->samples_metadata, counts);
  auto logged = std::make_unique<PersistentSampleVector>(
      name, name_hash, registered, &record->logged_metadata, logged_counts);

  std::unique_ptr<HistogramBase> histogram;
  switch (record->histogram_type) {
    case HISTOGRAM:
      histogram = std::make_unique<Histogram>(
          name, registered, std::move(unlogged), std::move(logged));
      break;
    case LINEAR_HISTOGRAM:
      histogram = std::make_unique<LinearHistogram>(
          name, registered, std::move(unlogged), std::move(logged));
      break;
    case BOOLEAN_HISTOGRAM:
      histogram = std::make_unique<BooleanHistogram>(
          name, registered, std::move(unlogged), std::move(logged));
      break;
    case CUSTOM_HISTOGRAM:
      histogram = std::make_unique<CustomHistogram>(
          name, registered, std::move(unlogged), std::move(logged));
      break;
    default:
      return nullptr;
  }
  histogram->SetFlags(record->flags);
  return histogram;
}

// Publishing lets iterators find the record. An unregistered one gets type 0 instead, so that it
// is not taken for a histogram.
void PersistentHistogramAllocator::FinalizeHistogram(Reference ref,
                                                     bool registered) {
  if (registered)
    memory_allocator_->PublishBlock(ref);
  else
    memory_allocator_->ChangeBlockType(ref, 0, kTypeIdHistogram);
}

// Null means either that no record is left or that the next one failed a check. The iterator has
// moved past that record, so another call goes on behind it.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::GetNextHistogram(
    PersistentMemoryAllocator::Iterator* iter,
    Reference ignore) {
  PersistentMemoryAllocator* memory = memory_allocator();
  Reference ref = iter->NextOfType(kTypeIdHistogram);
  if (ref && ref == ignore)
    ref = iter->NextOfType(kTypeIdHistogram);
  if (!ref)
    return nullptr;
  size_t usable = 0;
  auto* record = static_cast<PersistentHistogramData*>(memory->BlockPayload(
      ref, kTypeIdHistogram, sizeof(PersistentHistogramData), &usable));
  if (!record)
    return nullptr;
  const char* stored_name = reinterpret_cast<const char*>(record) + kNameOffset;
  // The search stops one byte short of the usable size, which leaves room for the terminator: 88
  // usable bytes allow at most 7 characters.
  const std::string_view name(stored_name,
                              strnlen(stored_name, usable - kNameOffset - 1));
  const uint64_t unlogged_id =
      record->samples_metadata.id.load(std::memory_order_relaxed);
  const uint64_t logged_id =
      record->logged_metadata.id.load(std::memory_order_relaxed);
  // The logged id must be the name hash itself for bucketed histograms and the hash plus one for
  // sparse ones, matching what CreateHistogramFromRecord passes to the stores.
  const uint64_t logged_step =
      record->histogram_type == SPARSE_HISTOGRAM ? 1 : 0;
  if (name.empty() ||
      reinterpret_cast<const char*>(record)[usable - 1] != '\0' ||
      unlogged_id == 0 || logged_id == 0 ||
      HashHistogramName(name) != unlogged_id ||
      logged_id != unlogged_id + logged_step) {
    return nullptr;
  }
  return CreateHistogramFromRecord(record, name, unlogged_id);
}

// The iterator belongs to the object, so each import continues where the previous one stopped.
GlobalHistogramAllocator::GlobalHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : PersistentHistogramAllocator(std::move(memory)),
      import_iterator_(memory_allocator()) {}

GlobalHistogramAllocator::~GlobalHistogramAllocator() = default;

// static
GlobalHistogramAllocator* GlobalHistogramAllocator::Get() {
  return g_global_allocator;
}

// static
void GlobalHistogramAllocator::Set(
    std::unique_ptr<GlobalHistogramAllocator> allocator) {
  // The global allocator can be installed once per process.
  CHECK(!g_global_allocator);
  g_global_allocator = allocator.release();
  StatisticsRecorder::SetImportFunction(&ImportGlobalHistograms);
  // Counted before the report below is recorded, so the report's own histogram is not included.
  const size_t existing = StatisticsRecorder::HistogramCount();
  if (existing && g_global_allocator) {
    const std::string name = g_global_allocator->memory_allocator()->Name();
    if (!name.empty()) {
      UmaHistogramCounts100("UMA.PersistentAllocator.EarlyHistograms." + name,
                            static_cast<int>(existing));
    }
  }
}

void GlobalHistogramAllocator::ImportHistograms() {
  // The newest record made through this allocator already has its histogram object, and importing
  // it would build a second one.
  const Reference ignore = last_created();
  while (std::unique_ptr<HistogramBase> histogram =
             GetNextHistogram(&import_iterator_, ignore)) {
    StatisticsRecorder::RegisterHistogram(histogram.release());
  }
}

}  // namespace base
