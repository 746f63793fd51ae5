/*
 * Builds, finds and registers histograms that count samples per value, and moves those samples
 * from an unlogged store to a logged one. A recorded value lands in the unlogged store; MarkLogged
 * and TakeDelta carry it over to the logged store, and SnapshotAll adds the two together. One lock
 * covers both stores, so a snapshot cannot run halfway through a move. Callers go through the
 * factory, which leaves it to StatisticsRecorder to settle which of two racing builders wins.
 */
#include "base/metrics/sparse_histogram.h"

#include "base/check.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {

// Two threads may both miss the lookup and build the same name. Registration keeps one object and
// deletes the other, so only the pointer it returns may be used afterwards.
HistogramBase* GetSparseHistogram(std::string_view name, int32_t flags) {
  CHECK(name.data());
  const uint64_t name_hash = HashHistogramName(name);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name_hash);
  if (!histogram) {
    std::unique_ptr<HistogramBase> built;
    PersistentMemoryAllocator::Reference record = 0;
    GlobalHistogramAllocator* persistent = GlobalHistogramAllocator::Get();
    if (persistent) {
      built = persistent->AllocateHistogram(SPARSE_HISTOGRAM, name, name_hash,
                                            0, 0, nullptr, flags, &record);
    }
    if (!built) {
      // Reached when there is no persistent allocator or it built nothing. The name is interned
      // because it must outlive the histogram, and the persistent bit is cleared because this
      // object lives on the heap.
      built = std::make_unique<SparseHistogram>(InternHistogramName(name));
      built->SetFlags(flags & ~HistogramBase::kIsPersistent);
    }
    // Registration may delete the object, so its address is kept only for comparing: it tells the
    // allocator whether its record is the one in use.
    HistogramBase* const candidate = built.get();
    histogram = StatisticsRecorder::RegisterHistogram(built.release());
    if (record)
      persistent->FinalizeHistogram(record, histogram == candidate);
  }
  // The name may already belong to a histogram of another kind. The caller then gets the dummy
  // rather than null, so it can record without a check.
  if (histogram->Type() != SPARSE_HISTOGRAM) {
    // Recording the mismatch goes through this factory under another name,
    // which cannot mismatch in turn unless someone registered that name as
    // another kind; then it stops here, once, without recursing again.
    static thread_local bool reporting = false;
    if (!reporting) {
      reporting = true;
      GetSparseHistogram("Histogram.MismatchedConstructionArguments",
                         HistogramBase::kUmaTargetedHistogramFlag)
          ->Add(static_cast<int32_t>(static_cast<uint32_t>(name_hash)));
      reporting = false;
    }
    return DummyHistogram::GetInstance();
  }
  return histogram;
}

SparseHistogram::SparseHistogram(std::string_view name)
    : SparseHistogram(name,
                      std::make_unique<SampleMap>(HashHistogramName(name)),
                      std::make_unique<SampleMap>(HashHistogramName(name))) {}

SparseHistogram::SparseHistogram(std::string_view name,
                                 std::unique_ptr<HistogramSamples> unlogged,
                                 std::unique_ptr<HistogramSamples> logged)
    : HistogramBase(name),
      unlogged_samples_(std::move(unlogged)),
      logged_samples_(std::move(logged)) {}

SparseHistogram::~SparseHistogram() = default;

uint64_t SparseHistogram::NameHash() const {
  return unlogged_samples_->id();
}

HistogramType SparseHistogram::Type() const {
  return SPARSE_HISTOGRAM;
}

bool SparseHistogram::MatchesArguments(Sample minimum,
                                       Sample maximum,
                                       size_t bucket_count) const {
  return false;
}

void SparseHistogram::Add(Sample value) {
  AddCount(value, 1);
}

void SparseHistogram::AddCount(Sample value, int count) {
  // A zero or negative count stops the process.
  CHECK(count >= 1);
  AutoLock lock(lock_);
  unlogged_samples_->Accumulate(value, count);
}

bool SparseHistogram::AddSamples(const HistogramSamples& samples) {
  AutoLock lock(lock_);
  return unlogged_samples_->Add(samples);
}

bool SparseHistogram::AddPickledSamples(PickleIterator* iter) {
  AutoLock lock(lock_);
  return unlogged_samples_->AddPickled(iter);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotAll() const {
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  AutoLock lock(lock_);
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotUnlogged() const {
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  AutoLock lock(lock_);
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

void SparseHistogram::MarkLogged(const HistogramSamples& logged) {
  AutoLock lock(lock_);
  // The total is unchanged: with 5 unlogged samples of a value, marking 3 leaves 2 unlogged and
  // adds 3 logged. Samples recorded since the caller's snapshot stay unlogged.
  unlogged_samples_->Subtract(logged);
  logged_samples_->Add(logged);
}

std::unique_ptr<HistogramSamples> SparseHistogram::TakeDelta() {
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  AutoLock lock(lock_);
  snapshot->Extract(*unlogged_samples_);
  logged_samples_->Add(*snapshot);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::TakeFinalDelta() const {
  // Nothing moves to the logged store, so a second call returns the same samples again.
  return SnapshotUnlogged();
}

HistogramTextDict SparseHistogram::ToTextDict() const {
  return SnapshotAll()->ToTextDict(histogram_name(), flags());
}

void SparseHistogram::SerializeInfo(Pickle* pickle) const {
  pickle->WriteString(histogram_name());
  pickle->WriteInt(flags());
}

HistogramParameters SparseHistogram::Parameters() const {
  return HistogramParameters{"SPARSE_HISTOGRAM"};
}

}  // namespace base
