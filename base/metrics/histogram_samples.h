// The counts of one histogram: a sum, a redundant total count, a packed
// single-sample word, and per-bucket counts or a map from value to count;
// and the iterator that walks any such store bucket by bucket.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLES_H_
#define BASE_METRICS_HISTOGRAM_SAMPLES_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Pickle;
class PickleIterator;

// The record shared by a sample store and, for persistent histograms,
// stored in persistent memory; its layout is a stored format.
struct SamplesMetadata {
  // The histogram's name hash; written only while it is 0.
  std::atomic<uint64_t> id{0};
  std::atomic<int64_t> sum{0};
  // The number of samples, kept beside the counts as a cross-check.
  std::atomic<int32_t> redundant_count{0};
  // Bits 0-15 a bucket index, bits 16-31 a count; 0 empty,
  // kDisabledSingleSample once the store moved to its counts.
  std::atomic<uint32_t> single_sample{0};
};
static_assert(sizeof(SamplesMetadata) == 24, "a stored layout");

inline constexpr uint32_t kDisabledSingleSample = 0xFFFFFFFF;

struct SingleSample {
  uint16_t bucket = 0;
  uint16_t count = 0;
};

// The operations on a single-sample word.
class AtomicSingleSample {
 public:
  explicit AtomicSingleSample(std::atomic<uint32_t>* word) : word_(word) {}

  // A disabled word reads as bucket 0, count 0.
  SingleSample Load() const;
  // Exchanges the word with 0, or with the disabled value.
  SingleSample Extract(bool disable);
  // Adds `count` (of either sign) to the word's count for `bucket`; false
  // when the word is disabled, holds another bucket, or the count would
  // leave 0..65535.
  bool Accumulate(size_t bucket, int32_t count);
  bool IsDisabled() const {
    return word_->load(std::memory_order_relaxed) == kDisabledSingleSample;
  }

 private:
  std::atomic<uint32_t>* const word_;
};

// Walks the non-empty buckets of a store.
class SampleCountIterator {
 public:
  virtual ~SampleCountIterator();
  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // The bucket [min, max) and its count.
  virtual void Get(int32_t* min, int64_t* max, int32_t* count) = 0;
  // False when this iterator has no bucket indexes.
  virtual bool GetBucketIndex(size_t* index) const;
};

// One bucket, or none when `count` is 0.
class SingleSampleIterator : public SampleCountIterator {
 public:
  static constexpr size_t kNoBucketIndex = static_cast<size_t>(-1);

  SingleSampleIterator(int32_t min,
                       int64_t max,
                       int32_t count,
                       size_t bucket_index = kNoBucketIndex)
      : min_(min), max_(max), count_(count), bucket_index_(bucket_index) {}

  bool Done() const override { return count_ == 0; }
  void Next() override { count_ = 0; }
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  const int32_t min_;
  const int64_t max_;
  int32_t count_;
  const size_t bucket_index_;
};

// Always done, for stores that hold nothing.
class EmptySampleCountIterator : public SampleCountIterator {
 public:
  bool Done() const override { return true; }
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
};

// The text form of a histogram: its name, header line and bucket chart.
struct HistogramTextDict {
  std::string name;
  std::string header;
  std::string body;
};

class HistogramSamples {
 public:
  enum Operation { ADD = 0, SUBTRACT = 1 };

  // With metadata of its own.
  explicit HistogramSamples(uint64_t id);
  // With metadata that lives elsewhere (persistent memory).
  HistogramSamples(uint64_t id, SamplesMetadata* meta);
  HistogramSamples(const HistogramSamples&) = delete;
  HistogramSamples& operator=(const HistogramSamples&) = delete;
  virtual ~HistogramSamples();

  virtual void Accumulate(int32_t value, int32_t count) = 0;
  // The count of the bucket that holds `value`.
  virtual int32_t CountOf(int32_t value) const = 0;
  // Wraps like the 32-bit counts it adds.
  virtual int32_t TotalCount() const = 0;
  virtual std::unique_ptr<SampleCountIterator> Iterate() const = 0;
  // Takes the counts out as it reads them.
  virtual std::unique_ptr<SampleCountIterator> IterateExtracting() = 0;
  // True only when the store certainly holds nothing.
  virtual bool IsSurelyEmpty() const;
  // Adds or subtracts every bucket `iter` yields, leaving sum and redundant
  // count alone; false when a bucket does not fit this store.
  virtual bool AddSubtract(SampleCountIterator* iter, Operation op) = 0;
  virtual std::string TextBody() const;
  virtual std::string TextHeader(std::string_view name, int32_t flags) const;

  bool Add(const HistogramSamples& other);
  bool Subtract(const HistogramSamples& other);
  // Moves everything of `other` here, leaving it empty.
  bool Extract(HistogramSamples& other);
  // A 64-bit sum, a 32-bit redundant count, then (min, max, count) triples.
  bool AddPickled(PickleIterator* iter);
  // Writes what AddPickled reads.
  void Serialize(Pickle* pickle) const;

  HistogramTextDict ToTextDict(std::string_view name, int32_t flags) const;

  uint64_t id() const { return meta_->id.load(std::memory_order_relaxed); }
  int64_t sum() const { return meta_->sum.load(std::memory_order_relaxed); }
  int32_t redundant_count() const {
    return meta_->redundant_count.load(std::memory_order_relaxed);
  }

 protected:
  void IncreaseSumAndCount(int64_t sum, int32_t count);
  // The single-sample word's accumulate, then the sum and count.
  bool AccumulateSingleSample(int32_t value, int32_t count, size_t bucket);
  // A positive accumulation made a bucket's count change sign.
  void ReportNegativeSample(int reason, int32_t increment);

  AtomicSingleSample single_sample() const {
    return AtomicSingleSample(&meta_->single_sample);
  }
  SamplesMetadata* meta() const { return meta_; }

 private:
  std::unique_ptr<SamplesMetadata> owned_meta_;
  SamplesMetadata* const meta_;
};

namespace internal {

// "Histogram: <name> recorded <total> samples", then ", mean = %.1f" when a
// mean is given and " (flags = 0x%x)" for non-zero flags.
std::string TextHeaderLine(std::string_view name,
                           int32_t total,
                           std::optional<double> mean,
                           int32_t flags);
// Appends "%d" of `value` padded with spaces to `width` characters.
void AppendPadded(std::string* output, int64_t value, size_t width);
// The bar of a chart line: `size` rounded, dashes, "O", then spaces up to
// the line length.
void WriteBucketGraph(double size, std::string* output);
// " (count = percent%)".
void WriteBucketValue(int32_t count, double scaled_sum, std::string* output);

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLES_H_
