/*
 * Stands in for a real histogram while storing nothing. GetInstance gives out the single shared
 * object, whose adding methods drop their input and report success, so callers carry on as if the
 * samples had been kept. Each snapshot or delta call returns a new DummySamples owned by the
 * caller, with zero counts and an empty iterator.
 */
#include "base/metrics/dummy_histogram.h"

#include "base/metrics/metrics_hashes.h"

namespace base {

namespace {

constexpr char kName[] = "dummy_histogram";

// A store that ignores what it is given and always reads empty.
class DummySamples : public HistogramSamples {
 public:
  DummySamples() : HistogramSamples(0) {}

  void Accumulate(int32_t value, int32_t count) override {}
  int32_t CountOf(int32_t value) const override { return 0; }
  int32_t TotalCount() const override { return 0; }
  std::unique_ptr<SampleCountIterator> Iterate() const override {
    return std::make_unique<EmptySampleCountIterator>();
  }
  std::unique_ptr<SampleCountIterator> IterateExtracting() override {
    return std::make_unique<EmptySampleCountIterator>();
  }
  // Leaves `iter` where it is and reports success, so merging into this store does not look like a
  // failure.
  bool AddSubtract(SampleCountIterator* iter, Operation op) override {
    return true;
  }
};

}  // namespace

// static
DummyHistogram* DummyHistogram::GetInstance() {
  // The language runs this initialiser once even if threads race here, and a pointer has no
  // destructor to run at exit.
  static DummyHistogram* const instance = new DummyHistogram();
  return instance;
}

DummyHistogram::DummyHistogram() : HistogramBase(kName) {}

uint64_t DummyHistogram::NameHash() const {
  return HashHistogramName(histogram_name());
}

HistogramType DummyHistogram::Type() const {
  return DUMMY_HISTOGRAM;
}

// Accepts any arguments, so comparing them never shows a mismatch; Build in histogram.cc checks
// Type() first.
bool DummyHistogram::MatchesArguments(Sample minimum,
                                      Sample maximum,
                                      size_t bucket_count) const {
  return true;
}

bool DummyHistogram::AddSamples(const HistogramSamples& samples) {
  return true;
}

// The iterator is not advanced, so the pickled samples stay unread.
bool DummyHistogram::AddPickledSamples(PickleIterator* iter) {
  return true;
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotAll() const {
  return std::make_unique<DummySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotUnlogged() const {
  return std::make_unique<DummySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::TakeDelta() {
  return std::make_unique<DummySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::TakeFinalDelta() const {
  return std::make_unique<DummySamples>();
}

HistogramTextDict DummyHistogram::ToTextDict() const {
  return HistogramTextDict();
}

HistogramParameters DummyHistogram::Parameters() const {
  return HistogramParameters();
}

}  // namespace base
