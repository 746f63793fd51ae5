/*
 * Implements what sample stores share however they keep their buckets: the totals, the packed
 * single-sample word, merging, pickling and the text chart. A merge first applies the other
 * store's sum and redundant count, then feeds its buckets through an iterator to the derived
 * AddSubtract, which must leave the totals alone or they would be counted twice.
 * AccumulateSingleSample works the other way round and touches the totals only once the word has
 * taken the sample. The shared fields are relaxed atomics updated one by one, so a concurrent
 * reader can see a new sum beside an old count.
 */
#include "base/metrics/histogram_samples.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/pickle.h"

namespace base {

namespace {

// The longest bar in dashes, not counting the "O" that ends it.
constexpr int kLineLength = 72;

// Reads (min, max, count) triples until a read fails.
class PickledSampleIterator : public SampleCountIterator {
 public:
  // Loads the first triple at once, so Done and Get are meaningful before any call to Next.
  explicit PickledSampleIterator(PickleIterator* iter) : iter_(iter) { Next(); }

  bool Done() const override { return done_; }
  void Next() override {
    CHECK(!done_ || !started_);
    started_ = true;
    // Stops at the first failed read. A triple cut off midway is dropped, since Get refuses to run
    // once done_ is set.
    done_ = !iter_->ReadInt(&min_) || !iter_->ReadInt64(&max_) ||
            !iter_->ReadInt(&count_);
  }
  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    CHECK(!done_);
    *min = min_;
    *max = max_;
    *count = count_;
  }

 private:
  PickleIterator* const iter_;
  bool started_ = false;
  bool done_ = false;
  int32_t min_ = 0;
  int64_t max_ = 0;
  int32_t count_ = 0;
};

// Bucket 3 with count 2 packs to 0x00020003.
uint32_t Pack(SingleSample sample) {
  return static_cast<uint32_t>(sample.bucket) |
         static_cast<uint32_t>(sample.count) << 16;
}

SingleSample Unpack(uint32_t word) {
  if (word == kDisabledSingleSample)
    return SingleSample();
  return SingleSample{static_cast<uint16_t>(word & 0xFFFF),
                      static_cast<uint16_t>(word >> 16)};
}

}  // namespace

SingleSample AtomicSingleSample::Load() const {
  return Unpack(word_->load(std::memory_order_relaxed));
}

SingleSample AtomicSingleSample::Extract(bool disable) {
  // One exchange both reads and resets the word, so a count added by another thread is either in
  // the returned sample or applied to the new word, never lost between a load and a store.
  return Unpack(word_->exchange(disable ? kDisabledSingleSample : 0,
                                std::memory_order_relaxed));
}

bool AtomicSingleSample::Accumulate(size_t bucket, int32_t count) {
  if (count == 0)
    return true;
  // Limits the operands before the addition below, whose result then lies between -65535 and
  // 131070 and cannot overflow.
  if (count < -65535 || count > 65535 || bucket > 65535)
    return false;
  uint32_t original = word_->load(std::memory_order_relaxed);
  while (true) {
    if (original == kDisabledSingleSample)
      return false;
    SingleSample sample = Unpack(original);
    // Only an all-zero word is free to take a new bucket. Bucket 3 whose count has gone back to 0
    // is still 0x00000003 and goes on accepting bucket 3 alone.
    if (original != 0) {
      if (sample.bucket != bucket)
        return false;
    } else {
      sample.bucket = static_cast<uint16_t>(bucket);
    }
    const int32_t new_count = int32_t{sample.count} + count;
    if (new_count < 0 || new_count > 65535)
      return false;
    sample.count = static_cast<uint16_t>(new_count);
    const uint32_t updated = Pack(sample);
    // Bucket 65535 with count 65535 would pack to 0xFFFFFFFF, the disabled marker, so that one
    // pair is refused.
    if (updated == kDisabledSingleSample)
      return false;
    // A failed exchange reloads `original`, so the next round repeats the checks against what
    // another thread wrote, including a disabled word. The weak form may also fail for no reason,
    // which the loop absorbs.
    if (word_->compare_exchange_weak(original, updated,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
}

SampleCountIterator::~SampleCountIterator() = default;

bool SampleCountIterator::GetBucketIndex(size_t* index) const {
  return false;
}

void SingleSampleIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  CHECK(!Done());
  *min = min_;
  *max = max_;
  *count = count_;
}

bool SingleSampleIterator::GetBucketIndex(size_t* index) const {
  CHECK(!Done());
  // An iterator built without an index leaves the output untouched.
  if (bucket_index_ == kNoBucketIndex)
    return false;
  *index = bucket_index_;
  return true;
}

void EmptySampleCountIterator::Next() {
  // Done is true from the start, so getting here means the caller did not check it.
  CHECK(false);
}

void EmptySampleCountIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  CHECK(false);
}

HistogramSamples::HistogramSamples(uint64_t id)
    : owned_meta_(std::make_unique<SamplesMetadata>()),
      meta_(owned_meta_.get()) {
  meta_->id.store(id, std::memory_order_relaxed);
}

HistogramSamples::HistogramSamples(uint64_t id, SamplesMetadata* meta)
    : meta_(meta) {
  uint64_t expected = 0;
  // Sets the id only if it is still 0; metadata that already carries an id keeps it.
  meta_->id.compare_exchange_strong(expected, id, std::memory_order_relaxed);
}

HistogramSamples::~HistogramSamples() = default;

bool HistogramSamples::IsSurelyEmpty() const {
  // The sum alone would not do: samples of 0 leave it at 0, and 5 and -5 cancel out.
  return sum() == 0 && redundant_count() == 0;
}

bool HistogramSamples::Add(const HistogramSamples& other) {
  // The totals go in before the buckets, so they stay raised even when AddSubtract returns false.
  IncreaseSumAndCount(other.sum(), other.redundant_count());
  std::unique_ptr<SampleCountIterator> iter = other.Iterate();
  return AddSubtract(iter.get(), ADD);
}

bool HistogramSamples::Subtract(const HistogramSamples& other) {
  // The count is negated as unsigned, where even the smallest int32_t value wraps instead of
  // overflowing: 3 becomes 0xFFFFFFFD, which is -3 again after the cast.
  IncreaseSumAndCount(
      -other.sum(),
      static_cast<int32_t>(-static_cast<uint32_t>(other.redundant_count())));
  std::unique_ptr<SampleCountIterator> iter = other.Iterate();
  return AddSubtract(iter.get(), SUBTRACT);
}

bool HistogramSamples::Extract(HistogramSamples& other) {
  // Exchanging instead of loading and then storing 0 keeps increments that arrive in between. Sum,
  // count and buckets are still taken one after another, so a sample recorded meanwhile may be
  // split between this extraction and the next.
  const int64_t sum = other.meta_->sum.exchange(0, std::memory_order_relaxed);
  const int32_t count =
      other.meta_->redundant_count.exchange(0, std::memory_order_relaxed);
  IncreaseSumAndCount(sum, count);
  std::unique_ptr<SampleCountIterator> iter = other.IterateExtracting();
  return AddSubtract(iter.get(), ADD);
}

bool HistogramSamples::AddPickled(PickleIterator* iter) {
  int64_t sum = 0;
  int32_t redundant_count = 0;
  // Failing here leaves the store unchanged, as nothing has been added yet.
  if (!iter->ReadInt64(&sum) || !iter->ReadInt(&redundant_count))
    return false;
  IncreaseSumAndCount(sum, redundant_count);
  // No number of triples is stored, so reading goes on until the data runs out. The samples must
  // therefore be the last thing in the pickle.
  PickledSampleIterator samples(iter);
  return AddSubtract(&samples, ADD);
}

void HistogramSamples::Serialize(Pickle* pickle) const {
  pickle->WriteInt64(sum());
  pickle->WriteInt(redundant_count());
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done();
       it->Next()) {
    int32_t min = 0;
    // The upper bound is exclusive, so a bucket holding 2147483647 ends at 2147483648, which needs
    // 64 bits.
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    pickle->WriteInt(min);
    pickle->WriteInt64(max);
    pickle->WriteInt(count);
  }
}

void HistogramSamples::IncreaseSumAndCount(int64_t sum, int32_t count) {
  meta_->sum.fetch_add(sum, std::memory_order_relaxed);
  meta_->redundant_count.fetch_add(count, std::memory_order_relaxed);
}

bool HistogramSamples::AccumulateSingleSample(int32_t value,
                                              int32_t count,
                                              size_t bucket) {
  // On refusal the totals are untouched, so the caller can record the same sample elsewhere
  // without counting it twice.
  if (!single_sample().Accumulate(bucket, count))
    return false;
  // Widened before multiplying: 100000 * 30000 is 3000000000, too large for 32 bits.
  IncreaseSumAndCount(int64_t{value} * count, count);
  return true;
}

void HistogramSamples::ReportNegativeSample(int reason, int32_t increment) {
  static HistogramBase* const reasons =
      GetLinearHistogram("UMA.NegativeSamples.Reason", 1, 9, 10,
                         HistogramBase::kUmaTargetedHistogramFlag);
  static HistogramBase* const increments =
      GetExponentialHistogram("UMA.NegativeSamples.Increment", 1, 1 << 30, 100,
                              HistogramBase::kUmaTargetedHistogramFlag);
  static HistogramBase* const histograms =
      GetSparseHistogram("UMA.NegativeSamples.Histogram",
                         HistogramBase::kUmaTargetedHistogramFlag);
  reasons->Add(reason);
  increments->Add(increment);
  // Keeps the low 32 bits of the id, reinterpreted as signed, because samples are 32-bit.
  histograms->Add(static_cast<int32_t>(static_cast<uint32_t>(id())));
}

HistogramTextDict HistogramSamples::ToTextDict(std::string_view name,
                                               int32_t flags) const {
  return HistogramTextDict{std::string(name), TextHeader(name, flags),
                           TextBody()};
}

std::string HistogramSamples::TextHeader(std::string_view name,
                                         int32_t flags) const {
  return internal::TextHeaderLine(name, TotalCount(), std::nullopt, flags);
}

std::string HistogramSamples::TextBody() const {
  const int32_t total = TotalCount();
  int32_t largest_min = 0;
  int32_t largest_count = 0;
  bool empty = true;
  // A first pass finds the largest count and lower bound, which fix the scale and column width
  // before the second pass writes any line.
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done();
       it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    empty = false;
    largest_min = std::max(largest_min, min);
    largest_count = std::max(largest_count, count);
  }
  // Bars only ever shrink. A largest count of 144 gives a scale of 0.5, while counts up to 72 are
  // drawn as one dash per sample.
  const double scale = (empty || largest_count <= kLineLength)
                           ? 1.0
                           : static_cast<double>(kLineLength) / largest_count;
  // A largest lower bound of 10000 gives a column of 5 + 2 = 7 characters.
  const size_t width = std::to_string(largest_min).size() + 2;
  std::string body;
  for (std::unique_ptr<SampleCountIterator> it = Iterate(); !it->Done();
       it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    internal::AppendPadded(&body, min, width);
    internal::WriteBucketGraph(count * scale, &body);
    internal::WriteBucketValue(count, total / 100.0, &body);
    body += "\n";
  }
  return body;
}

namespace internal {

std::string TextHeaderLine(std::string_view name,
                           int32_t total,
                           std::optional<double> mean,
                           int32_t flags) {
  std::string header = "Histogram: ";
  // The name is appended directly, so its length is not limited by the small buffer used for the
  // numbers below.
  header.append(name);
  header += " recorded " + std::to_string(total) + " samples";
  char text[64];
  if (mean) {
    snprintf(text, sizeof(text), ", mean = %.1f", *mean);
    header += text;
  }
  if (flags) {
    snprintf(text, sizeof(text), " (flags = 0x%x)",
             static_cast<unsigned>(flags));
    header += text;
  }
  return header;
}

void AppendPadded(std::string* output, int64_t value, size_t width) {
  const std::string text = std::to_string(value);
  output->append(text);
  // Longer text is written whole. Without this test the unsigned subtraction would wrap to a huge
  // padding length.
  if (text.size() < width)
    output->append(width - text.size(), ' ');
}

void WriteBucketGraph(double size, std::string* output) {
  const int dashes = size <= 0 ? 0 : static_cast<int>(std::round(size));
  output->append(dashes, '-');
  output->append("O");
  // Pads short bars so that the figures after them line up: 30 dashes, "O" and 42 spaces make 73
  // characters.
  if (dashes < kLineLength)
    output->append(kLineLength - dashes, ' ');
}

void WriteBucketValue(int32_t count, double scaled_sum, std::string* output) {
  char text[64];
  // `scaled_sum` is the total divided by 100, so the quotient is already a percentage: 50 of 200
  // is 50 / 2.0, written as " (50 = 25.0%)".
  snprintf(text, sizeof(text), " (%d = %3.1f%%)", count, count / scaled_sum);
  output->append(text);
}

}  // namespace internal

}  // namespace base
