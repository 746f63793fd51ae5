// Histograms kept inside a persistent memory segment, so that their names,
// boundaries and counts survive in a file and can be read by another
// process or a later run. The global allocator is the one instance the
// factories and the statistics recorder consult; only a crash handler
// started with a metrics directory installs one.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/synchronization/lock.h"

namespace base {

class BucketRanges;
struct SamplesMetadata;

// A block created the first time it is needed; the reference cell it
// shares with others holds 0 until then.
class DelayedPersistentAllocation {
 public:
  // `size` and `offset` must fit 32 bits; `offset` is where this user's
  // part of the block starts.
  DelayedPersistentAllocation(PersistentMemoryAllocator* allocator,
                              std::atomic<uint32_t>* reference,
                              uint32_t type,
                              size_t size,
                              size_t offset);

  // The usable bytes from the offset on, or an empty span when the block
  // cannot be had (reported).
  std::span<uint8_t> Get() const;
  // The cell's reference, 0 before the block exists.
  uint32_t reference() const {
    return reference_->load(std::memory_order_acquire);
  }
  PersistentMemoryAllocator* allocator() const { return allocator_; }

 private:
  PersistentMemoryAllocator* const allocator_;
  std::atomic<uint32_t>* const reference_;
  const uint32_t type_;
  const uint32_t size_;
  const uint32_t offset_;
};

// Every sample record of the segment, gathered by sample-map id as the
// segment is read, so that each persistent sample map finds its values.
class SampleRecordIndex {
 public:
  using Record = std::pair<PersistentMemoryAllocator::Reference, int32_t>;

  explicit SampleRecordIndex(PersistentMemoryAllocator* allocator);
  ~SampleRecordIndex();

  // The records of one sample map, handed out once each.
  class SampleRecordList {
   public:
    SampleRecordList(SampleRecordIndex* index, uint64_t id);
    // References not handed out yet, up to and including the first whose
    // value is `until` (all when none is given).
    std::vector<PersistentMemoryAllocator::Reference> NextRecords(
        std::optional<int32_t> until);
    // A new record for `value` with count 0, published; 0 on failure.
    PersistentMemoryAllocator::Reference CreateRecord(int32_t value);
    uint64_t id() const { return id_; }

   private:
    SampleRecordIndex* const index_;
    const uint64_t id_;
    size_t seen_ = 0;
  };

  std::unique_ptr<SampleRecordList> CreateList(uint64_t id);
  PersistentMemoryAllocator* allocator() const { return allocator_; }

 private:
  PersistentMemoryAllocator* const allocator_;
  Lock lock_;
  PersistentMemoryAllocator::Iterator iterator_;
  std::map<uint64_t, std::vector<Record>> records_;
};

class PersistentHistogramAllocator {
 public:
  // Block types of the records.
  static constexpr uint32_t kTypeIdHistogram = 0xF1645913;
  static constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
  static constexpr uint32_t kTypeIdCountsArray = 0x53215531;
  static constexpr uint32_t kTypeIdSampleRecord = 0x8FE6A6A0;

  explicit PersistentHistogramAllocator(
      std::unique_ptr<PersistentMemoryAllocator> memory);
  PersistentHistogramAllocator(const PersistentHistogramAllocator&) = delete;
  PersistentHistogramAllocator& operator=(const PersistentHistogramAllocator&) =
      delete;
  virtual ~PersistentHistogramAllocator();

  PersistentMemoryAllocator* memory_allocator() const {
    return memory_allocator_.get();
  }

  // A histogram in a new record (its reference in `ref`), or null.
  std::unique_ptr<HistogramBase> AllocateHistogram(
      HistogramType type,
      std::string_view name,
      uint64_t name_hash,
      int32_t minimum,
      int32_t maximum,
      const BucketRanges* ranges,
      int32_t flags,
      PersistentMemoryAllocator::Reference* ref);
  // Rebuilds the histogram of a record, or null when it does not hold.
  std::unique_ptr<HistogramBase> CreateHistogramFromRecord(
      void* record,
      std::string_view name,
      uint64_t name_hash);
  // Publishes the record of a registered histogram, abandons one that lost
  // the registration.
  void FinalizeHistogram(PersistentMemoryAllocator::Reference ref,
                         bool registered);
  // The histogram of the next valid record `iter` reaches, skipping
  // `ignore`; null at the end of the queue or at an invalid record (the
  // next call goes on after it). Nothing is registered.
  std::unique_ptr<HistogramBase> GetNextHistogram(
      PersistentMemoryAllocator::Iterator* iter,
      PersistentMemoryAllocator::Reference ignore);

  void CreateUsageHistogram(std::string_view name) {
    memory_allocator_->CreateUsageHistogram(name);
  }

  SampleRecordIndex* sample_records() { return &sample_records_; }

 protected:
  PersistentMemoryAllocator::Reference last_created() const {
    return last_created_;
  }

 private:
  // Whether `ref` is a ranges array of this segment holding the boundaries
  // of `ranges`.
  bool HoldsRanges(PersistentMemoryAllocator::Reference ref,
                   const BucketRanges& ranges) const;

  const std::unique_ptr<PersistentMemoryAllocator> memory_allocator_;
  SampleRecordIndex sample_records_;
  PersistentMemoryAllocator::Reference last_created_ = 0;
};

class GlobalHistogramAllocator : public PersistentHistogramAllocator {
 public:
  explicit GlobalHistogramAllocator(
      std::unique_ptr<PersistentMemoryAllocator> memory);
  ~GlobalHistogramAllocator() override;

  // The installed allocator, or null.
  static GlobalHistogramAllocator* Get();
  // Installs `allocator` for the rest of the process; a second installation
  // ends the process.
  static void Set(std::unique_ptr<GlobalHistogramAllocator> allocator);

  // Registers every histogram of the segment this process has not
  // registered yet; an invalid record ends this pass there.
  void ImportHistograms();

  const FilePath& GetPersistentLocation() const { return location_; }
  void SetPersistentLocation(const FilePath& location) { location_ = location; }

 private:
  PersistentMemoryAllocator::Iterator import_iterator_;
  FilePath location_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
