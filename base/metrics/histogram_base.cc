/*
 * Holds the parts of a histogram that do not depend on its buckets: its name, its flag bits, the
 * turning of time spans into samples and the default text dump. Recording goes through the virtual
 * Add and dumping through the virtual ToTextDict, so derived classes do the counting. The base
 * stores a pointer to the name, not a copy, and InternHistogramName provides storage that lives
 * long enough for it.
 */
#include "base/metrics/histogram_base.h"

#include <limits>
#include <set>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

namespace {

// Clamps rather than truncates: 3000000000 becomes 2147483647, where a plain cast would give a
// negative sample.
int32_t Saturated(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

std::string HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HISTOGRAM:
      return "HISTOGRAM";
    case LINEAR_HISTOGRAM:
      return "LINEAR_HISTOGRAM";
    case BOOLEAN_HISTOGRAM:
      return "BOOLEAN_HISTOGRAM";
    case CUSTOM_HISTOGRAM:
      return "CUSTOM_HISTOGRAM";
    case SPARSE_HISTOGRAM:
      return "SPARSE_HISTOGRAM";
    case DUMMY_HISTOGRAM:
      return "DUMMY_HISTOGRAM";
  }
  CHECK(false);
  return std::string();
}

std::string_view InternHistogramName(std::string_view name) {
  static Lock* lock = new Lock();
  // Neither object is ever destroyed, and std::set nodes do not move on insertion, so views
  // returned earlier stay valid as names are added.
  static auto* names = new std::set<std::string, std::less<>>();
  AutoLock hold(*lock);
  auto it = names->find(name);
  if (it == names->end())
    it = names->emplace(name).first;
  return *it;
}

HistogramBase::HistogramBase(std::string_view name)
    : name_(name.data()),
      name_length_(static_cast<uint16_t>(
          std::min<size_t>(name.size(),
                           std::numeric_limits<uint16_t>::max()))) {}

HistogramBase::~HistogramBase() = default;

void HistogramBase::VerifyName(std::string_view name) const {}

uint32_t HistogramBase::CheckConsistency(
    const HistogramSamples& samples) const {
  return NO_INCONSISTENCIES;
}

void HistogramBase::WriteText(std::string* output) const {
  const HistogramTextDict text = ToTextDict();
  output->append(text.header);
  output->append("\n");
  output->append(text.body);
}

void HistogramBase::SetFlags(int32_t flags) {
  // The atomic OR keeps bits that other threads set at the same moment. Only the low 16 bits of
  // the argument survive the cast.
  flags_.fetch_or(static_cast<uint16_t>(flags), std::memory_order_relaxed);
}

void HistogramBase::AddTimeMilliseconds(TimeDelta time) {
  Add(Saturated(time.InMilliseconds()));
}

void HistogramBase::AddTimeMicrosecondsIfHighResolution(TimeDelta time) {
  // With a coarser clock the sample is dropped, not recorded as 0.
  if (TimeTicks::IsHighResolution())
    Add(Saturated(time.InMicroseconds()));
}

}  // namespace base
