/*
 * Counts samples per bucket, first in one packed word that serves a single bucket and later in an
 * array with one count per bucket. Accumulate, and AddSubtract for a lone item, try the word while
 * no array is attached. When the word refuses, the array is attached under a process-wide lock,
 * and the word is emptied into it and disabled. Readers look at the word first and turn to the
 * array when the word holds no count. The derived classes decide where the array lives: in the
 * object itself, or in a persistent segment with ordinary memory as the fallback.
 */
#include "base/metrics/sample_vector.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

namespace {

// Serialises the one-time creation of every vector's counts array.
Lock& CountsLock() {
  // Never deleted, so a thread still running at process exit cannot find the lock destroyed.
  static Lock* lock = new Lock();
  return *lock;
}

// The histogram of the mount results, found at the first result. Finding it
// imports the persistent histograms of the process, whose vectors record
// their own results here on the same thread: those wait on the thread until
// the lookup is done. A function-local static would deadlock there.
std::atomic<HistogramBase*> g_mount_results{nullptr};
// The MountResult values in the PersistentSampleVector constructor must stay below this, as they
// index the waiting array.
constexpr int kMountResultCount = 3;
thread_local bool t_finding_mount_results = false;
thread_local int32_t t_waiting_mount_results[kMountResultCount] = {};

// Results that arrive on this thread during its own lookup are only tallied, then flushed once the
// histogram is known. If result 0 starts the lookup and two vectors report 1 meanwhile, the outer
// call adds 0 once and then adds 1 with a count of 2.
void RecordMountResult(int result) {
  HistogramBase* results = g_mount_results.load(std::memory_order_acquire);
  if (!results) {
    if (t_finding_mount_results) {
      ++t_waiting_mount_results[result];
      return;
    }
    t_finding_mount_results = true;
    results = GetLinearHistogram(
        "UMA.PersistentHistograms.MountExistingCountsStorageResult", 1,
        kMountResultCount - 1, kMountResultCount,
        HistogramBase::kUmaTargetedHistogramFlag);
    t_finding_mount_results = false;
    // Pairs with the acquire load above: a thread that sees the pointer also sees the histogram
    // behind it.
    g_mount_results.store(results, std::memory_order_release);
  }
  results->Add(result);
  for (int waiting = 0; waiting < kMountResultCount; ++waiting) {
    if (t_waiting_mount_results[waiting]) {
      results->AddCount(waiting, t_waiting_mount_results[waiting]);
      t_waiting_mount_results[waiting] = 0;
    }
  }
}

// Returns the count from before the addition, which lets Accumulate detect a sign change without a
// second, racy read.
int32_t AtomicAdd(int32_t* counts, size_t index, int32_t value) {
  // Wrapping is the documented behaviour, so add as unsigned.
  std::atomic_ref<uint32_t> count(*reinterpret_cast<uint32_t*>(counts + index));
  return static_cast<int32_t>(
      count.fetch_add(static_cast<uint32_t>(value), std::memory_order_relaxed));
}

int32_t AtomicLoad(const int32_t* counts, size_t index) {
  return std::atomic_ref<int32_t>(const_cast<int32_t*>(counts)[index])
      .load(std::memory_order_relaxed);
}

// Walks the non-zero counts of an array.
class VectorIterator : public SampleCountIterator {
 public:
  VectorIterator(int32_t* counts,
                 size_t counts_size,
                 const BucketRanges* ranges,
                 bool extracting)
      : counts_(counts),
        counts_size_(counts_size),
        ranges_(ranges),
        extracting_(extracting) {
    SkipEmpty();
  }

  bool Done() const override { return index_ >= counts_size_; }
  void Next() override {
    CHECK(!Done());
    ++index_;
    SkipEmpty();
  }
  // When extracting, this empties the bucket, so a second call on the same position would give 0.
  // Another thread can also change the count after SkipEmpty saw it, so a zero count is possible
  // here.
  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    CHECK(!Done());
    *min = ranges_->range(index_);
    *max = ranges_->range(index_ + 1);
    std::atomic_ref<int32_t> cell(counts_[index_]);
    *count = extracting_ ? cell.exchange(0, std::memory_order_relaxed)
                         : cell.load(std::memory_order_relaxed);
  }
  bool GetBucketIndex(size_t* index) const override {
    CHECK(!Done());
    *index = index_;
    return true;
  }

 private:
  void SkipEmpty() {
    while (index_ < counts_size_ && AtomicLoad(counts_, index_) == 0)
      ++index_;
  }

  int32_t* const counts_;
  const size_t counts_size_;
  const BucketRanges* const ranges_;
  const bool extracting_;
  size_t index_ = 0;
};

}  // namespace

SampleVectorBase::SampleVectorBase(uint64_t id,
                                   const BucketRanges* bucket_ranges)
    : HistogramSamples(id),
      bucket_ranges_(bucket_ranges),
      counts_size_(bucket_ranges->bucket_count()) {
  // GetBucketIndex reads boundary n - 1, which would wrap around for a store without buckets.
  CHECK(counts_size_ >= 1);
}

SampleVectorBase::SampleVectorBase(uint64_t id,
                                   SamplesMetadata* meta,
                                   const BucketRanges* bucket_ranges)
    : HistogramSamples(id, meta),
      bucket_ranges_(bucket_ranges),
      counts_size_(bucket_ranges->bucket_count()) {
  CHECK(counts_size_ >= 1);
}

SampleVectorBase::~SampleVectorBase() = default;

size_t SampleVectorBase::GetBucketIndex(int32_t value) const {
  const size_t n = counts_size_;
  CHECK(bucket_ranges_->range(0) <= value);
  CHECK(bucket_ranges_->range(n) > value);
  // Enumerations: boundaries 0, 1, ..., n - 1, then the overflow boundary.
  const int32_t last = bucket_ranges_->range(n - 1);
  // With ascending boundaries that start at 0, a last lower boundary equal to its index leaves no
  // gaps, so the value is its own index. For 0, 1, ..., 10, 2147483647, n is 11: value 7 gives 7,
  // and 11 falls into the last bucket, 10.
  if (last == static_cast<int32_t>(n - 1)) {
    if (value < 1)
      return 0;
    if (value > last)
      return n - 1;
    return static_cast<size_t>(value);
  }
  size_t under = 0;
  size_t over = n;
  // Keeps range(under) <= value < range(over). For boundaries 0, 1, 10, 100, 1000, 2147483647 and
  // value 99, the pair goes from (0, 5) to (2, 5) to (2, 3), giving bucket 2.
  while (over - under > 1) {
    const size_t mid = under + (over - under) / 2;
    if (bucket_ranges_->range(mid) <= value)
      under = mid;
    else
      over = mid;
  }
  CHECK(bucket_ranges_->range(under + 1) > value);
  return under;
}

void SampleVectorBase::Accumulate(int32_t value, int32_t count) {
  const size_t bucket = GetBucketIndex(value);
  // A refusal by the word leads to mounting, which attaches an array, so the loop then ends and
  // the sample goes to its bucket below.
  while (!counts()) {
    if (AccumulateSingleSample(value, count, bucket)) {
      // Another thread mounted the counts meanwhile: the word would
      // otherwise be read by nobody.
      if (counts())
        MoveSingleSampleToCounts();
      return;
    }
    MountCountsAndMoveSingleSample();
  }
  const int32_t old_count = AtomicAdd(counts(), bucket, count);
  IncreaseSumAndCount(int64_t{value} * count, count);
  const int32_t new_count = static_cast<int32_t>(
      static_cast<uint32_t>(old_count) + static_cast<uint32_t>(count));
  // A positive addition that flips the sign is reported: 2147483647 plus 3 wraps to -2147483646.
  if (count > 0 && (old_count < 0) != (new_count < 0))
    ReportNegativeSample(8, count);
}

// The answer covers the whole bucket: with a bucket [1, 10) holding three samples of 5, asking for
// 7 also gives 3.
int32_t SampleVectorBase::CountOf(int32_t value) const {
  return SampleVectorCountAt(GetBucketIndex(value));
}

int32_t SampleVectorBase::TotalCount() const {
  const SingleSample sample = single_sample().Load();
  if (sample.count != 0)
    return sample.count;
  // Reading can attach an array that already exists, which is why the pointer is mutable, but it
  // never creates one.
  if (!counts() && !MountExistingCounts())
    return 0;
  const int32_t* array = counts();
  uint32_t total = 0;
  for (size_t i = 0; i < counts_size_; ++i)
    total += static_cast<uint32_t>(AtomicLoad(array, i));
  return static_cast<int32_t>(total);
}

int32_t SampleVectorBase::SampleVectorCountAt(size_t index) const {
  CHECK(index < counts_size_);
  const SingleSample sample = single_sample().Load();
  if (sample.count != 0)
    return sample.bucket == index ? sample.count : 0;
  if (!counts() && !MountExistingCounts())
    return 0;
  return AtomicLoad(counts(), index);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::Iterate() const {
  return IterateImpl(false);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::IterateExtracting() {
  return IterateImpl(true);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::IterateImpl(
    bool extracting) const {
  // A single sample is taken out when the iterator is made, not when it is read, so dropping an
  // extracting iterator unread loses that sample. Array counts are cleared one by one in
  // VectorIterator::Get.
  AtomicSingleSample word = single_sample();
  // Extracting empties the word but leaves a disabled one disabled.
  const SingleSample sample =
      extracting && !word.IsDisabled() ? word.Extract(false) : word.Load();
  if (sample.count != 0) {
    // A bucket outside the ranges has no boundaries to report, so the walk is empty.
    if (sample.bucket >= counts_size_)
      return std::make_unique<EmptySampleCountIterator>();
    return std::make_unique<SingleSampleIterator>(
        bucket_ranges_->range(sample.bucket),
        bucket_ranges_->range(sample.bucket + 1), sample.count, sample.bucket);
  }
  if (!counts() && !MountExistingCounts())
    return std::make_unique<EmptySampleCountIterator>();
  return std::make_unique<VectorIterator>(counts(), counts_size_,
                                          bucket_ranges_, extracting);
}

// Changes bucket counts only, not the sum or redundant count. The first item is checked before
// anything is mounted, so a mismatch there leaves the store as it was; a later mismatch returns
// false with the earlier items already applied.
bool SampleVectorBase::AddSubtract(SampleCountIterator* iter, Operation op) {
  if (iter->Done())
    return true;
  // The destination bucket of the item `iter` is on, or false when it does
  // not match this store's boundaries.
  auto destination = [this, iter](size_t* bucket, int32_t* count) {
    int32_t min = 0;
    int64_t max = 0;
    iter->Get(&min, &max, count);
    size_t index = 0;
    // Iterators without bucket indexes are placed by their lower boundary. The range test comes
    // first because GetBucketIndex would stop the process on a value outside the ranges.
    if (!iter->GetBucketIndex(&index)) {
      if (min < bucket_ranges_->range(0) ||
          min >= bucket_ranges_->range(counts_size_)) {
        return false;
      }
      index = GetBucketIndex(min);
    }
    if (index >= counts_size_ || min != bucket_ranges_->range(index) ||
        max != bucket_ranges_->range(index + 1)) {
      return false;
    }
    *bucket = index;
    return true;
  };
  size_t bucket = 0;
  int32_t count = 0;
  if (!destination(&bucket, &count))
    return false;
  // The item is already held in bucket and count, so the iterator can move on. Whether it is then
  // done tells if this was the only item, the one case the word can serve.
  iter->Next();
  if (!counts()) {
    if (iter->Done() &&
        single_sample().Accumulate(bucket, op == ADD ? count : -count)) {
      if (counts())
        MoveSingleSampleToCounts();
      return true;
    }
    MountCountsAndMoveSingleSample();
  }
  while (true) {
    AtomicAdd(counts(), bucket, op == ADD ? count : -count);
    if (iter->Done())
      return true;
    if (!destination(&bucket, &count))
      return false;
    iter->Next();
  }
}

void SampleVectorBase::MountCountsAndMoveSingleSample() {
  if (!counts()) {
    AutoLock lock(CountsLock());
    // Tested again under the lock, since another thread may have attached an array while this one
    // waited; a second array would lose the counts in the first.
    if (!counts())
      set_counts(CreateCountsLocked());
  }
  MoveSingleSampleToCounts();
}

void SampleVectorBase::MoveSingleSampleToCounts() {
  // Taking and disabling the word in one step means one caller gets the sample and later ones get
  // a zero count. The array must be attached before this, or the sample would have nowhere to go.
  const SingleSample sample = single_sample().Extract(true);
  if (sample.count != 0 && sample.bucket < counts_size_)
    AtomicAdd(counts(), sample.bucket, sample.count);
}

SampleVector::SampleVector(uint64_t id, const BucketRanges* bucket_ranges)
    : SampleVectorBase(id, bucket_ranges) {}

SampleVector::~SampleVector() = default;

// A disabled word means samples may be in the array, which is not scanned, so the answer is false
// even when its counts are all zero.
bool SampleVector::IsSurelyEmpty() const {
  return HistogramSamples::IsSurelyEmpty() && !single_sample().IsDisabled() &&
         single_sample().Load().count == 0;
}

// The array belongs to this object alone, so there is nothing to attach beyond what
// CreateCountsLocked made.
bool SampleVector::MountExistingCounts() const {
  return counts() != nullptr;
}

int32_t* SampleVector::CreateCountsLocked() {
  // Sized once: the base class keeps the raw data pointer, which a later resize could leave
  // dangling.
  if (owned_counts_.empty())
    owned_counts_.resize(counts_size(), 0);
  CHECK(owned_counts_.size() == counts_size());
  return owned_counts_.data();
}

std::string SampleVector::TextHeader(std::string_view name,
                                     int32_t flags) const {
  // A zero total leaves the mean unset, which avoids dividing by zero.
  const int32_t total = TotalCount();
  std::optional<double> mean;
  // The mean in single precision, as the stored counts are 32-bit.
  if (total != 0)
    mean = static_cast<float>(sum()) / static_cast<float>(total);
  return internal::TextHeaderLine(name, total, mean, flags);
}

std::string SampleVector::TextBody() const {
  const size_t n = counts_size();
  if (bucket_ranges()->size() <= 1)
    return std::string();
  std::vector<int32_t> bucket_counts(n);
  int32_t largest = 0;
  for (size_t i = 0; i < n; ++i) {
    bucket_counts[i] = SampleVectorCountAt(i);
    largest = std::max(largest, bucket_counts[i]);
  }
  const int32_t total = TotalCount();
  // Bars are shrunk only when the largest count exceeds 72: with a largest of 144 the scale is
  // 0.5, and a count of 10 draws as 5.
  const double scale = largest <= 72 ? 1.0 : 72.0 / largest;
  size_t width = 0;
  for (size_t i = 0; i < n; ++i) {
    if (bucket_counts[i])
      width =
          std::max(width, std::to_string(bucket_ranges()->range(i)).size() + 1);
  }
  // Labels of empty buckets do not widen the column. If the longest used label is 100, the width
  // is 3 + 1 + 1 = 5.
  width = width == 0 ? 2 : width + 1;
  std::string body;
  int64_t past = 0;
  int64_t remaining = total;
  for (size_t i = 0; i < n; ++i) {
    const int32_t count = bucket_counts[i];
    internal::AppendPadded(&body, bucket_ranges()->range(i), width);
    remaining -= count;
    // A run of two or more empty buckets becomes one line under its first label. With counts 3, 0,
    // 0, 0, 2 the line stands at index 1, i stops at 3, and the next row is index 4.
    if (count == 0 && i + 1 < n && bucket_counts[i + 1] == 0) {
      while (i + 1 < n && bucket_counts[i + 1] == 0)
        ++i;
      body += "... \n";
      continue;
    }
    internal::WriteBucketGraph(count * scale, &body);
    // The three parts add up to the total, so this is one percent of it. The percentage is the
    // share in lower buckets: with counts 3 and 2, the second row shows 3 / 0.05 = 60%.
    const double scaled_sum = (past + count + remaining) / 100.0;
    internal::WriteBucketValue(count, scaled_sum, &body);
    if (i > 0) {
      char text[32];
      snprintf(text, sizeof(text), " {%3.1f%%}", past / scaled_sum);
      body += text;
    }
    body += "\n";
    past += count;
  }
  return body;
}

// A word that is not disabled needs no array yet, so mounting waits for the first sample that does
// not fit or the first read that needs it.
PersistentSampleVector::PersistentSampleVector(
    std::string_view name,
    uint64_t id,
    const BucketRanges* bucket_ranges,
    SamplesMetadata* meta,
    const DelayedPersistentAllocation& counts)
    : SampleVectorBase(id, meta, bucket_ranges), persistent_counts_(counts) {
  // An earlier user of the same record moved to its counts: mount them now.
  if (!single_sample().IsDisabled())
    return;
  enum MountResult {
    kMounted = 0,
    kNoReference = 1,
    kBlockNotFound = 2,
  };
  MountResult result = kMounted;
  if (!persistent_counts_.reference()) {
    result = kNoReference;
  } else if (int32_t* existing = CountsOf(persistent_counts_.Get())) {
    set_counts(existing);
  } else {
    result = kBlockNotFound;
  }
  RecordMountResult(result);
  // Only a reference whose block is absent or too short is dumped; a missing reference is just
  // recorded. The scoped keys must outlive the dump call to be part of it.
  if (result == kBlockNotFound) {
    static debug::CrashKeyString* const name_key =
        debug::AllocateCrashKey("PSV-name", debug::Size64);
    static debug::CrashKeyString* const ref_key =
        debug::AllocateCrashKey("PSV-counts_ref", debug::Size32);
    debug::ScopedCrashKey name_value(name_key, name);
    debug::ScopedCrashKey ref_value(
        ref_key, NumberToString(persistent_counts_.reference()));
    debug::DumpWithoutCrashing(Location("PersistentSampleVector",
                                        "base/metrics/sample_vector.cc", 640),
                               Days(1));
  }
}

PersistentSampleVector::~PersistentSampleVector() = default;

bool PersistentSampleVector::IsSurelyEmpty() const {
  CHECK(false);
  return false;
}

// Five buckets need 20 bytes; a shorter block, including an empty span, gives null, so no index
// below counts_size() can pass its end.
int32_t* PersistentSampleVector::CountsOf(std::span<uint8_t> block) const {
  if (block.size() < counts_size() * sizeof(int32_t))
    return nullptr;
  return reinterpret_cast<int32_t*>(block.data());
}

bool PersistentSampleVector::MountExistingCounts() const {
  // Tested before Get(), which CreateCountsLocked uses to make the block: a mere read must not
  // allocate.
  if (!persistent_counts_.reference())
    return false;
  int32_t* existing = CountsOf(persistent_counts_.Get());
  if (!existing)
    return false;
  set_counts(existing);
  return true;
}

// The fallback array is zeroed by its trailing parentheses, as callers expect of new counts.
int32_t* PersistentSampleVector::CreateCountsLocked() {
  if (int32_t* persistent = CountsOf(persistent_counts_.Get()))
    return persistent;
  // The segment cannot hold them: ordinary memory, kept for the life of
  // the process like the histogram.
  return new int32_t[counts_size()]();
}

}  // namespace base
