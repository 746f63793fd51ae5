#include "base/metrics/statistics_recorder.h"

#include <map>
#include <string>

#include "base/synchronization/lock.h"

namespace base {

namespace {

// Created on first use and never destroyed, like the histograms it owns.
struct Registry {
  Lock lock;
  std::map<std::string, HistogramBase*, std::less<>> histograms;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

// static
HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(
    HistogramBase* histogram) {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  auto [it, inserted] =
      registry.histograms.emplace(histogram->histogram_name(), histogram);
  if (!inserted)
    delete histogram;
  return it->second;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(std::string_view name) {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  auto it = registry.histograms.find(name);
  return it == registry.histograms.end() ? nullptr : it->second;
}

// static
size_t StatisticsRecorder::GetHistogramCount() {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  return registry.histograms.size();
}

// static
std::vector<HistogramBase*> StatisticsRecorder::GetHistograms() {
  Registry& registry = GetRegistry();
  AutoLock lock(registry.lock);
  std::vector<HistogramBase*> histograms;
  histograms.reserve(registry.histograms.size());
  for (const auto& [name, histogram] : registry.histograms)
    histograms.push_back(histogram);
  return histograms;
}

}  // namespace base
