// A histogram with one bucket per distinct value, for values that are
// hashes or codes rather than magnitudes.
#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/synchronization/lock.h"

namespace base {

HistogramBase* GetSparseHistogram(std::string_view name, int32_t flags);

class SparseHistogram : public HistogramBase {
 public:
  // The sparse factory, under the name existing callers use.
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags) {
    return GetSparseHistogram(name, flags);
  }

  // `name` must outlive the histogram (an interned copy).
  explicit SparseHistogram(std::string_view name);
  // Over stores built elsewhere (persistent memory).
  SparseHistogram(std::string_view name,
                  std::unique_ptr<HistogramSamples> unlogged,
                  std::unique_ptr<HistogramSamples> logged);
  ~SparseHistogram() override;

  uint64_t NameHash() const override;
  HistogramType Type() const override;
  bool MatchesArguments(Sample minimum,
                        Sample maximum,
                        size_t bucket_count) const override;
  void Add(Sample value) override;
  void AddCount(Sample value, int count) override;
  bool AddSamples(const HistogramSamples& samples) override;
  bool AddPickledSamples(PickleIterator* iter) override;
  std::unique_ptr<HistogramSamples> SnapshotAll() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSamples& logged) override;
  std::unique_ptr<HistogramSamples> TakeDelta() override;
  std::unique_ptr<HistogramSamples> TakeFinalDelta() const override;
  HistogramTextDict ToTextDict() const override;
  void SerializeInfo(Pickle* pickle) const override;
  HistogramParameters Parameters() const override;

 private:
  // Guards both stores.
  mutable Lock lock_;
  const std::unique_ptr<HistogramSamples> unlogged_samples_;
  const std::unique_ptr<HistogramSamples> logged_samples_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
