// The histogram handed out when a real one cannot be had (bad or
// contradictory factory arguments): it records nothing.
#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include <memory>

#include "base/metrics/histogram_base.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  // One instance, named "dummy_histogram", made on first use and never
  // destroyed.
  static DummyHistogram* GetInstance();

  uint64_t NameHash() const override;
  HistogramType Type() const override;
  bool MatchesArguments(Sample minimum,
                        Sample maximum,
                        size_t bucket_count) const override;
  void Add(Sample value) override {}
  void AddCount(Sample value, int count) override {}
  bool AddSamples(const HistogramSamples& samples) override;
  bool AddPickledSamples(PickleIterator* iter) override;
  std::unique_ptr<HistogramSamples> SnapshotAll() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSamples& logged) override {}
  std::unique_ptr<HistogramSamples> TakeDelta() override;
  std::unique_ptr<HistogramSamples> TakeFinalDelta() const override;
  void WriteText(std::string* output) const override {}
  HistogramTextDict ToTextDict() const override;
  void SerializeInfo(Pickle* pickle) const override {}
  HistogramParameters Parameters() const override;

 private:
  DummyHistogram();
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
