// A named, process-wide record of how often integer samples fell into each
// of a fixed set of buckets. Code gets histograms from the factories and the
// recording helpers; a histogram pointer stays valid for the rest of the
// process.
#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics/histogram_samples.h"

namespace base {

class Pickle;
class PickleIterator;
class TimeDelta;

enum HistogramType : uint32_t {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
  DUMMY_HISTOGRAM = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ...; a failed check for other values.
std::string HistogramTypeToString(HistogramType type);

// A copy of `name` that lives for the rest of the process.
std::string_view InternHistogramName(std::string_view name);

// The construction arguments of a histogram, for its description.
struct HistogramParameters {
  // Empty for the dummy histogram.
  std::string type;
  std::optional<int32_t> min;
  std::optional<int32_t> max;
  std::optional<size_t> bucket_count;
};

class HistogramBase {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  static constexpr Sample kSampleType_MAX = std::numeric_limits<Sample>::max();

  enum Flags : int32_t {
    kNoFlags = 0x0,
    // Passed by every factory call of the system.
    kUmaTargetedHistogramFlag = 0x1,
    // The histogram lives in persistent memory.
    kIsPersistent = 0x40,
    // Left out of the statistics recorder's text dump.
    kHideFromDump = 0x80,
  };

  // CheckConsistency's result bits.
  enum Inconsistency : uint32_t {
    NO_INCONSISTENCIES = 0x0,
    RANGE_CHECKSUM_ERROR = 0x1,
    BUCKET_ORDER_ERROR = 0x2,
    COUNT_HIGH_ERROR = 0x4,
    COUNT_LOW_ERROR = 0x8,
  };

  // `name` must outlive the histogram; longer than 65535 bytes it is cut.
  explicit HistogramBase(std::string_view name);
  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  virtual void VerifyName(std::string_view name) const;
  virtual uint64_t NameHash() const = 0;
  virtual HistogramType Type() const = 0;
  virtual bool MatchesArguments(Sample minimum,
                                Sample maximum,
                                size_t bucket_count) const = 0;
  virtual void Add(Sample value) = 0;
  virtual void AddCount(Sample value, int count) = 0;
  virtual bool AddSamples(const HistogramSamples& samples) = 0;
  virtual bool AddPickledSamples(PickleIterator* iter) = 0;
  // Inconsistency bits; 0 when consistent.
  virtual uint32_t CheckConsistency(const HistogramSamples& samples) const;
  // New stores owned by the caller.
  virtual std::unique_ptr<HistogramSamples> SnapshotAll() const = 0;
  virtual std::unique_ptr<HistogramSamples> SnapshotUnlogged() const = 0;
  virtual void MarkLogged(const HistogramSamples& logged) = 0;
  virtual std::unique_ptr<HistogramSamples> TakeDelta() = 0;
  virtual std::unique_ptr<HistogramSamples> TakeFinalDelta() const = 0;
  // Appends the header line, "\n" and the bucket chart.
  virtual void WriteText(std::string* output) const;
  virtual HistogramTextDict ToTextDict() const = 0;
  virtual void SerializeInfo(Pickle* pickle) const = 0;
  virtual HistogramParameters Parameters() const = 0;

  std::string_view histogram_name() const {
    return std::string_view(name_, name_length_);
  }

  int32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // Flags only ever gain bits.
  void SetFlags(int32_t flags);
  bool HasFlags(int32_t mask) const { return (flags() & mask) == mask; }

  void AddBoolean(bool value) { Add(value ? 1 : 0); }
  // Whole milliseconds, truncated, saturated to 32 bits.
  void AddTimeMilliseconds(TimeDelta time);
  // Microseconds, only while the tick clock is the high-resolution counter.
  void AddTimeMicrosecondsIfHighResolution(TimeDelta time);

 private:
  const char* const name_;
  const uint16_t name_length_;
  std::atomic<uint16_t> flags_{0};
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
