/*
 * Builds bucketed histograms and records samples into them. The exponential, times and linear
 * factories pass through FactoryGetInternal, which adjusts and checks the arguments; the boolean
 * one goes straight to Build. Build looks a histogram up by name hash or else creates and
 * registers it, in persistent memory if an allocator exists and gives one, otherwise on the heap.
 * Bad or mismatching arguments are reported and answered with the dummy. A histogram counts new
 * samples in an unlogged store and passes them to a logged one as they are taken, so a full
 * snapshot is the sum of both.
 */
#include "base/metrics/histogram.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/check.h"
#include "base/debug/alias.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;

constexpr Sample kMaxValue = HistogramBase::kSampleType_MAX;

// Names whose mismatching arguments are known and not worth a dump.
constexpr std::string_view kMismatchExempt[] = {
    "Kestrone.PanelShown",
    "Kestrone.ActionTaken",
    "Kestrone.IssueCreated",
    "Kestrone.DeveloperResourceLoaded",
    "Kestrone.DeveloperResourceScheme",
    "Kestrone.ExperimentEnabledAtLaunch",
};

// What every bucketed factory fills and hands to Build.
struct HistogramBuilder {
  std::string_view name;
  uint64_t name_hash = 0;
  HistogramType type = HISTOGRAM;
  Sample minimum = 0;
  Sample maximum = 0;
  size_t bucket_count = 0;
  int32_t flags = 0;

  // A set of n buckets needs n + 1 boundaries, since each bucket runs from one boundary up to the
  // next. The boolean layout has 3 buckets and the boundaries 0, 1, 2 and kMaxValue.
  std::unique_ptr<BucketRanges> CreateRanges() const {
    auto ranges = std::make_unique<BucketRanges>(bucket_count + 1);
    switch (type) {
      case HISTOGRAM:
        Histogram::InitializeBucketRanges(minimum, maximum, ranges.get());
        break;
      case LINEAR_HISTOGRAM:
      case BOOLEAN_HISTOGRAM:
        LinearHistogram::InitializeBucketRanges(minimum, maximum, ranges.get());
        break;
      default:
        // Custom histograms do not come through the builder, which has no field for a list of
        // boundaries.
        CHECK(false);
    }
    return ranges;
  }

  std::unique_ptr<HistogramBase> CreateHeapHistogram(
      const BucketRanges* ranges) const {
    // The histogram keeps a view of its name and the caller's text may be short-lived, so it is
    // given the interned copy.
    const std::string_view interned = InternHistogramName(name);
    switch (type) {
      case HISTOGRAM:
        return std::make_unique<Histogram>(interned, ranges);
      case LINEAR_HISTOGRAM:
        return std::make_unique<LinearHistogram>(interned, ranges);
      case BOOLEAN_HISTOGRAM:
        return std::make_unique<BooleanHistogram>(interned, ranges);
      default:
        CHECK(false);
        return nullptr;
    }
  }
};

// Records which histogram had the problem as a sample of the sparse histogram `histogram`. A
// sample has 32 bits, so only the low half of the hash is kept.
void RecordNameHash(const char* histogram, uint64_t name_hash) {
  GetSparseHistogram(histogram, HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(static_cast<int32_t>(static_cast<uint32_t>(name_hash)));
}

// Returns the histogram registered under the builder's hash, creating it if needed. The arguments
// are compared in either case, so a second caller with another type, range or bucket count gets
// the dummy and the first histogram stays as it was.
HistogramBase* Build(const HistogramBuilder& builder) {
  HistogramBase* histogram =
      StatisticsRecorder::FindHistogram(builder.name_hash);
  if (!histogram) {
    // The recorder takes over the new ranges and returns the set to use from here on, which need
    // not be the one passed in.
    const BucketRanges* ranges =
        StatisticsRecorder::RegisterRanges(builder.CreateRanges().release());
    std::unique_ptr<HistogramBase> built;
    PersistentMemoryAllocator::Reference record = 0;
    GlobalHistogramAllocator* persistent = GlobalHistogramAllocator::Get();
    if (persistent) {
      built = persistent->AllocateHistogram(
          builder.type, builder.name, builder.name_hash, builder.minimum,
          builder.maximum, ranges, builder.flags, &record);
    }
    // Covers both a missing allocator and one that could not provide the histogram. The persistent
    // flag is masked out because this object lives on the heap.
    if (!built) {
      built = builder.CreateHeapHistogram(ranges);
      built->SetFlags(builder.flags & ~HistogramBase::kIsPersistent);
    }
    // Registration takes ownership and may answer with a different histogram, for instance if
    // another thread registered the name first. The candidate pointer is therefore only compared,
    // not dereferenced; the comparison tells the allocator whether its record came into use.
    HistogramBase* const candidate = built.get();
    histogram = StatisticsRecorder::RegisterHistogram(built.release());
    if (record)
      persistent->FinalizeHistogram(record, histogram == candidate);
  }
  // The type is compared as well, since a linear and an exponential histogram can agree on
  // minimum, maximum and bucket count.
  if (histogram->Type() == builder.type &&
      histogram->MatchesArguments(builder.minimum, builder.maximum,
                                  builder.bucket_count)) {
    return histogram;
  }
  RecordNameHash("Histogram.MismatchedConstructionArguments",
                 builder.name_hash);
  if (std::find(std::begin(kMismatchExempt), std::end(kMismatchExempt),
                builder.name) != std::end(kMismatchExempt)) {
    return DummyHistogram::GetInstance();
  }
  // Kept on the stack across the dump, so the dump shows the name.
  char name[32] = {};
  // At most 31 bytes are copied into a zeroed buffer of 32, so the text is terminated even when a
  // long name is cut.
  memcpy(name, builder.name.data(), std::min<size_t>(builder.name.size(), 31));
  debug::Alias(name);
  debug::DumpWithoutCrashing(
      Location("Build", "base/metrics/histogram.cc", 289), Days(1));
  return DummyHistogram::GetInstance();
}

// Validates the arguments of the exponential, times and linear factories;
// the dummy histogram when they are bad.
HistogramBase* FactoryGetInternal(HistogramBuilder builder) {
  // The values are spelled out and have a gap at 2; only the text chosen below reaches the crash
  // key.
  enum Reason {
    kNone = 0,
    kRangeSwapped = 1,
    kTooManyBuckets = 3,
    kMinMaxSame = 4,
    kMinMaxCount = 5,
    kInvalidMax = 6,
  };
  builder.name_hash = HashHistogramName(builder.name);
  Reason reason = kNone;
  bool problem = false;
  // Keeps the first reason only, as one bad argument can set off later checks too. A minimum and
  // maximum of 5 with 50 buckets is first noted as kMinMaxSame; the widened range 5 to 6 then
  // allows just 3 buckets, but the reason stays.
  auto note = [&](Reason found) {
    problem = true;
    if (reason == kNone)
      reason = found;
  };
  Sample minimum = builder.minimum;
  Sample maximum = builder.maximum;
  size_t bucket_count = builder.bucket_count;
  if (minimum > maximum) {
    std::swap(minimum, maximum);
    note(kRangeSwapped);
  }
  // Raised without a complaint, because bucket 0 already takes everything below 1. A request for 0
  // to 100 becomes 1 to 100 and so matches an earlier request for 1 to 100.
  if (minimum < 1) {
    minimum = 1;
    if (maximum < 1)
      maximum = 1;
  }
  // kMaxValue is the closing boundary of every set, so the declared maximum has to stay below it
  // to keep the boundaries ascending.
  if (maximum == kMaxValue)
    maximum = kMaxValue - 1;
  // What steps 1 to 4 leave is what a histogram may be built with.
  builder.minimum = minimum;
  // Later changes to the local copies do not reach the builder. Each comes with a note, which
  // leads to the dummy, and they only let the remaining checks run on usable numbers.
  builder.maximum = maximum;
  if (bucket_count > 1002) {
    RecordNameHash("Histogram.TooManyBuckets.1000", builder.name_hash);
    // Names with this prefix keep their large bucket count and are not noted here, though the
    // sample above is still recorded.
    if (!StartsWith(builder.name, "Quarn.UseCounter")) {
      bucket_count = 102;
      note(kTooManyBuckets);
    }
  }
  if (minimum == maximum) {
    maximum = minimum + 1;
    note(kMinMaxSame);
  }
  if (bucket_count < 3) {
    bucket_count = 3;
    note(kMinMaxCount);
  }
  // With whole-number boundaries, a range of 1 to 10 has room for 9 buckets one value wide plus
  // underflow and overflow, 11 in all. The sum is done in 64 bits so that it cannot overflow.
  if (bucket_count > static_cast<size_t>(int64_t{maximum} - minimum + 2))
    note(kInvalidMax);

  if (!problem)
    return Build(builder);

  RecordNameHash("Histogram.BadConstructionArguments", builder.name_hash);
  static debug::CrashKeyString* const name_key =
      debug::AllocateCrashKey("BadHistogramArgs-name", debug::Size256);
  static debug::CrashKeyString* const validity_key =
      debug::AllocateCrashKey("BadHistogramArgs-validity", debug::Size256);
  const char* validity = "";
  switch (reason) {
    case kRangeSwapped:
      validity = "RangeSwapped";
      break;
    case kTooManyBuckets:
      validity = "TooManyBuckets";
      break;
    case kMinMaxSame:
      validity = "BucketsInvalidMinMaxSame";
      break;
    case kMinMaxCount:
      validity = "BucketsInvalidMinMaxCount";
      break;
    case kInvalidMax:
      validity = "BucketsInvalidMax";
      break;
    case kNone:
      break;
  }
  {
    // The block keeps both keys set for the length of the dump and clears them before the return.
    debug::ScopedCrashKey name(name_key, builder.name);
    debug::ScopedCrashKey why(validity_key, validity);
    debug::DumpWithoutCrashing(
        Location("FactoryGetInternal", "base/metrics/histogram.cc", 767),
        Days(1));
  }
  return DummyHistogram::GetInstance();
}

// Milliseconds truncated toward zero, then taken to 32 bits.
Sample ToMilliseconds(TimeDelta time) {
  return static_cast<Sample>(time.InMilliseconds());
}

}  // namespace

HistogramBase* GetExponentialHistogram(std::string_view name,
                                       Sample minimum,
                                       Sample maximum,
                                       size_t bucket_count,
                                       int32_t flags) {
  // Rejects a view with a null pointer; an empty name with a valid pointer passes.
  CHECK(name.data());
  return FactoryGetInternal(HistogramBuilder{name, 0, HISTOGRAM, minimum,
                                             maximum, bucket_count, flags});
}

HistogramBase* GetTimesHistogram(std::string_view name,
                                 TimeDelta minimum,
                                 TimeDelta maximum,
                                 size_t bucket_count,
                                 int32_t flags) {
  return GetExponentialHistogram(name, ToMilliseconds(minimum),
                                 ToMilliseconds(maximum), bucket_count, flags);
}

HistogramBase* GetLinearHistogram(std::string_view name,
                                  Sample minimum,
                                  Sample maximum,
                                  size_t bucket_count,
                                  int32_t flags) {
  CHECK(name.data());
  // A boolean-like request is widened to the boolean layout.
  if (maximum == 1 && bucket_count == 2) {
    // A request for 0 to 1 with 2 buckets becomes 1 to 2 with 3 once the minimum is raised, giving
    // the boundaries 0, 1, 2 and kMaxValue.
    maximum = 2;
    bucket_count = 3;
  }
  return FactoryGetInternal(HistogramBuilder{name, 0, LINEAR_HISTOGRAM, minimum,
                                             maximum, bucket_count, flags});
}

HistogramBase* GetBooleanHistogram(std::string_view name, int32_t flags) {
  CHECK(name.data());
  // The layout is fixed and valid, so the argument checks are skipped and the hash they would have
  // filled in is computed here.
  return Build(HistogramBuilder{name, HashHistogramName(name),
                                BOOLEAN_HISTOGRAM, 1, 2, 3, flags});
}

// static
void Histogram::InitializeBucketRanges(Sample minimum,
                                       Sample maximum,
                                       BucketRanges* ranges) {
  // Each step divides the logarithmic distance still left to the maximum by the steps still to go,
  // so rounding errors are absorbed along the way. For 1 to 64 with 8 buckets this gives 0, 1, 2,
  // 4, 8, 16, 32, 64 and kMaxValue.
  const size_t n = ranges->bucket_count();
  const double log_max = std::log(static_cast<double>(maximum));
  ranges->set_range(1, minimum);
  Sample current = minimum;
  for (size_t i = 2; i < n; ++i) {
    const double log_current = std::log(static_cast<double>(current));
    const double log_next =
        log_current + (log_max - log_current) / static_cast<double>(n - i);
    // std::round takes halves away from zero.
    const Sample next = static_cast<Sample>(std::round(std::exp(log_next)));
    // Small boundaries can round to the same number, so each is forced at least one above the
    // last. For 1 to 5 with 6 buckets the first step gives 1.495, which rounds to 1 and is raised
    // to 2.
    current = next > current ? next : current + 1;
    ranges->set_range(i, current);
  }
  ranges->set_range(0, 0);
  ranges->set_range(n, kMaxValue);
  // Comes last, since the checksum has to cover the finished boundaries.
  ranges->ResetChecksum();
}

// static
void LinearHistogram::InitializeBucketRanges(Sample minimum,
                                             Sample maximum,
                                             BucketRanges* ranges) {
  const size_t n = ranges->bucket_count();
  for (size_t i = 1; i < n; ++i) {
    // A weighted mean of the two ends, needing at least 3 buckets so that the divisor is not zero.
    // Adding 0.5 before the cast rounds to the nearest whole number: 1 to 6 with 5 buckets gives
    // 1, 3, 4 and 6 between 0 and kMaxValue.
    const double value =
        (static_cast<double>(minimum) * static_cast<double>(n - 1 - i) +
         static_cast<double>(maximum) * static_cast<double>(i - 1)) /
        static_cast<double>(n - 2);
    ranges->set_range(i, static_cast<Sample>(value + 0.5));
  }
  ranges->set_range(0, 0);
  ranges->set_range(n, kMaxValue);
  ranges->ResetChecksum();
}

// static
std::unique_ptr<BucketRanges> CustomHistogram::CreateBucketRanges(
    std::vector<Sample> custom_ranges) {
  // Adding both ends before the sort means a list may hold them or not: 5, 0, 5, 10 becomes 0, 5,
  // 10 and kMaxValue.
  custom_ranges.push_back(0);
  custom_ranges.push_back(kMaxValue);
  std::sort(custom_ranges.begin(), custom_ranges.end());
  custom_ranges.erase(std::unique(custom_ranges.begin(), custom_ranges.end()),
                      custom_ranges.end());
  auto ranges = std::make_unique<BucketRanges>(custom_ranges.size());
  for (size_t i = 0; i < custom_ranges.size(); ++i)
    ranges->set_range(i, custom_ranges[i]);
  ranges->ResetChecksum();
  return ranges;
}

Histogram::Histogram(std::string_view name, const BucketRanges* ranges)
    : Histogram(name,
                ranges,
                std::make_unique<SampleVector>(HashHistogramName(name), ranges),
                nullptr) {}

// A null `logged` gets a fresh vector with the id of the unlogged one. That reads
// unlogged_samples_, so the member must stay declared ahead of logged_samples_.
Histogram::Histogram(std::string_view name,
                     const BucketRanges* ranges,
                     std::unique_ptr<SampleVectorBase> unlogged,
                     std::unique_ptr<SampleVectorBase> logged)
    : HistogramBase(name),
      bucket_ranges_(ranges),
      unlogged_samples_(std::move(unlogged)),
      logged_samples_(
          logged ? std::move(logged)
                 : std::make_unique<SampleVector>(unlogged_samples_->id(),
                                                  ranges)) {}

Histogram::~Histogram() = default;

Histogram::Sample Histogram::declared_min() const {
  return bucket_ranges_->size() < 3 ? -1 : bucket_ranges_->range(1);
}

Histogram::Sample Histogram::declared_max() const {
  return bucket_ranges_->size() < 3
             ? -1
             : bucket_ranges_->range(bucket_ranges_->bucket_count() - 1);
}

uint64_t Histogram::NameHash() const {
  return unlogged_samples_->id();
}

HistogramType Histogram::Type() const {
  return HISTOGRAM;
}

// Compares with the boundaries actually built, so callers must pass arguments already adjusted as
// in FactoryGetInternal.
bool Histogram::MatchesArguments(Sample minimum,
                                 Sample maximum,
                                 size_t bucket_count) const {
  return BucketCount() == bucket_count && declared_min() == minimum &&
         declared_max() == maximum;
}

void Histogram::Add(Sample value) {
  AddCount(value, 1);
}

// New samples go to the unlogged store only. A value of -3 is counted as 0, in the underflow
// bucket.
void Histogram::AddCount(Sample value, int count) {
  CHECK(count >= 1);
  // A sample never reaches the last boundary: the overflow bucket takes
  // everything from ranges[n - 1] up.
  if (value < 0)
    value = 0;
  if (value > kMaxValue - 1)
    value = kMaxValue - 1;
  unlogged_samples_->Accumulate(value, count);
}

bool Histogram::AddSamples(const HistogramSamples& samples) {
  return unlogged_samples_->Add(samples);
}

bool Histogram::AddPickledSamples(PickleIterator* iter) {
  return unlogged_samples_->AddPickled(iter);
}

// Returns a set of error bits, zero if all is well. Order and checksum are judged on this
// histogram's own ranges, the counts on `samples`.
uint32_t Histogram::CheckConsistency(const HistogramSamples& samples) const {
  uint32_t result = NO_INCONSISTENCIES;
  // Starts below zero so that the first boundary, 0, passes the ascending test.
  int64_t previous = -1;
  for (size_t i = 0; i < bucket_ranges_->bucket_count(); ++i) {
    if (bucket_ranges_->range(i) <= previous)
      result |= BUCKET_ORDER_ERROR;
    previous = bucket_ranges_->range(i);
  }
  if (!bucket_ranges_->HasValidChecksum())
    result |= RANGE_CHECKSUM_ERROR;
  // The two counts may differ by up to 5 either way: 10 against 5 passes, 10 against 4 is too
  // high. The subtraction is done in 64 bits to avoid overflow.
  const int64_t delta =
      int64_t{samples.redundant_count()} - samples.TotalCount();
  if (delta > 5)
    result |= COUNT_HIGH_ERROR;
  if (delta < -5)
    result |= COUNT_LOW_ERROR;
  return result;
}

std::unique_ptr<SampleVector> Histogram::NewSnapshot() const {
  return std::make_unique<SampleVector>(unlogged_samples_->id(),
                                        bucket_ranges_);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotAll() const {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotUnlogged() const {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

// Moves an earlier snapshot from unlogged to logged. Samples added since that snapshot stay
// unlogged, and the sum of the stores does not change.
void Histogram::MarkLogged(const HistogramSamples& logged) {
  unlogged_samples_->Subtract(logged);
  logged_samples_->Add(logged);
}

// The snapshot must be filled before it is added to the logged store, so that exactly what the
// caller receives is counted as logged.
std::unique_ptr<HistogramSamples> Histogram::TakeDelta() {
  std::unique_ptr<SampleVector> snapshot = NewSnapshot();
  snapshot->Extract(*unlogged_samples_);
  logged_samples_->Add(*snapshot);
  return snapshot;
}

// Being const, it moves nothing to the logged store, so a later delta would contain the same
// samples again.
std::unique_ptr<HistogramSamples> Histogram::TakeFinalDelta() const {
  return SnapshotUnlogged();
}

HistogramTextDict Histogram::ToTextDict() const {
  return SnapshotAll()->ToTextDict(histogram_name(), flags());
}

// A reader has to take the fields in this same order. The checksum lets it verify boundaries it
// works out again from minimum, maximum and count.
void Histogram::SerializeInfo(Pickle* pickle) const {
  pickle->WriteString(histogram_name());
  pickle->WriteInt(flags());
  pickle->WriteInt(declared_min());
  pickle->WriteInt(declared_max());
  pickle->WriteUInt32(static_cast<uint32_t>(BucketCount()));
  pickle->WriteUInt32(bucket_ranges_->checksum());
}

HistogramParameters Histogram::Parameters() const {
  return HistogramParameters{HistogramTypeToString(Type()), declared_min(),
                             declared_max(), BucketCount()};
}

HistogramType LinearHistogram::Type() const {
  return LINEAR_HISTOGRAM;
}

HistogramType BooleanHistogram::Type() const {
  return BOOLEAN_HISTOGRAM;
}

HistogramType CustomHistogram::Type() const {
  return CUSTOM_HISTOGRAM;
}

// Custom boundaries cannot be worked out from minimum, maximum and count, so the inner ones follow
// the common fields. For 0, 5, 10 and kMaxValue, 5 and 10 are written; the two ends are the same
// in every set.
void CustomHistogram::SerializeInfo(Pickle* pickle) const {
  Histogram::SerializeInfo(pickle);
  for (size_t i = 1; i < BucketCount(); ++i)
    pickle->WriteInt(RangeAt(i));
}

}  // namespace base
