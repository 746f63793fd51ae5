/*
 * Keeps the process's table of histograms by name hash and its set of bucket boundaries, both
 * created on the first registration. Factories look a name up, build a histogram on a miss and
 * register it; when two race, the first one in stays. Lookups and listings first run the installed
 * import function, outside the lock because it registers histograms itself. Lists are copied out
 * under the lock, then filtered, sorted and written without it, which works because registered
 * histograms are not freed.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/strings/string_util.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// The checksum serves as the hash, so it must be final before a set is registered. Changing it
// later would leave the entry filed under the old value, where lookups miss it.
struct RangesHash {
  size_t operator()(const BucketRanges* ranges) const {
    return ranges->checksum();
  }
};

struct RangesEqual {
  bool operator()(const BucketRanges* a, const BucketRanges* b) const {
    return a->Equals(b);
  }
};

struct Registry {
  Registry() {
    histograms.max_load_factor(1.0);
    ranges.max_load_factor(1.0);
  }
  std::unordered_map<uint64_t, HistogramBase*> histograms;
  std::unordered_set<const BucketRanges*, RangesHash, RangesEqual> ranges;
};

// Guards the instance pointer and both tables.
Lock& RecorderLock() {
  // Allocated and never deleted, so the lock still works while the process exits, for instance
  // under the at-exit dump.
  static Lock* lock = new Lock();
  return *lock;
}

Registry* g_registry = nullptr;
bool g_dump_at_exit_registered = false;
std::atomic<StatisticsRecorder::ImportFunction> g_import{nullptr};

int VerboseLevel() {
  return ::logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__));
}

void DumpHistogramsAtExit(void*) {
  std::string output;
  StatisticsRecorder::DumpAsText(std::string_view(), &output);
  if (VerboseLevel() >= 2)
    ::logging::LogMessage(__FILE__, 631, -2).Append(output);
}

// Called with the recorder lock held.
Registry& GetOrCreateRegistryLocked() {
  // Verbosity and the at-exit registry are looked at only while the registry is being created;
  // raising the level afterwards registers no dump.
  if (!g_registry) {
    g_registry = new Registry();
    // A process without an at-exit registry (a test program, a child)
    // gets no dump rather than a failed check.
    if (!g_dump_at_exit_registered && VerboseLevel() >= 1 &&
        AtExitRegistry::Exists()) {
      g_dump_at_exit_registered = true;
      AtExitRegistry::RegisterCallback(&DumpHistogramsAtExit, nullptr);
    }
  }
  return *g_registry;
}

void ImportPersistentHistograms() {
  // Loaded once into a local, so a concurrent SetImportFunction(nullptr) cannot clear the pointer
  // between the test and the call. The acquire pairs with the release store there, which makes the
  // installer's earlier writes visible to the import.
  if (StatisticsRecorder::ImportFunction import =
          g_import.load(std::memory_order_acquire)) {
    import();
  }
}

}  // namespace

// static
HistogramBase* StatisticsRecorder::RegisterHistogram(HistogramBase* histogram) {
  CHECK(histogram);
  const uint64_t hash = histogram->NameHash();
  HistogramBase* registered = nullptr;
  {
    AutoLock lock(RecorderLock());
    // emplace leaves an existing entry alone and returns it, so the earlier histogram wins.
    // Registering the same pointer twice returns that pointer and deletes nothing.
    registered = GetOrCreateRegistryLocked()
                     .histograms.emplace(hash, histogram)
                     .first->second;
  }
  // The loser is deleted after the lock is released, so its destructor does not run under it.
  if (registered != histogram)
    delete histogram;
  return registered;
}

// static
const BucketRanges* StatisticsRecorder::RegisterRanges(
    const BucketRanges* ranges) {
  CHECK(ranges);
  const BucketRanges* registered = nullptr;
  {
    AutoLock lock(RecorderLock());
    registered = *GetOrCreateRegistryLocked().ranges.insert(ranges).first;
  }
  if (registered != ranges)
    delete ranges;
  return registered;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(uint64_t name_hash) {
  ImportPersistentHistograms();
  AutoLock lock(RecorderLock());
  if (!g_registry)
    return nullptr;
  auto it = g_registry->histograms.find(name_hash);
  return it == g_registry->histograms.end() ? nullptr : it->second;
}

// static
HistogramBase* StatisticsRecorder::FindHistogram(std::string_view name) {
  return FindHistogram(HashHistogramName(name));
}

// static
size_t StatisticsRecorder::HistogramCount() {
  // Runs no import, unlike the lookups, so persistent histograms not yet imported are not counted.
  AutoLock lock(RecorderLock());
  return g_registry ? g_registry->histograms.size() : 0;
}

// static
StatisticsRecorder::Histograms StatisticsRecorder::GetHistograms(
    bool include_persistent,
    int32_t exclude_flags) {
  ImportPersistentHistograms();
  Histograms result;
  AutoLock lock(RecorderLock());
  if (!g_registry)
    return result;
  result.reserve(g_registry->histograms.size());
  // The map yields no particular order; a caller that needs one sorts the result, as DumpAsText
  // does.
  for (const auto& [hash, histogram] : g_registry->histograms) {
    const int32_t flags = histogram->flags();
    if (flags & exclude_flags)
      continue;
    if (!include_persistent && (flags & HistogramBase::kIsPersistent))
      continue;
    result.push_back(histogram);
  }
  return result;
}

// static
StatisticsRecorder::Histograms StatisticsRecorder::FilterByName(
    Histograms histograms,
    std::string_view query,
    bool case_sensitive) {
  if (query.empty())
    return histograms;
  const std::string upper_query = ToUpperAscii(query);
  // The predicate returns true for names to drop. For the query "Time", "Net.Connecttime" is
  // dropped when case matters; otherwise "TIME" is found in "NET.CONNECTTIME" and it stays. Only
  // ASCII letters are folded.
  std::erase_if(histograms, [&](const HistogramBase* histogram) {
    if (case_sensitive)
      return histogram->histogram_name().find(query) == std::string_view::npos;
    return ToUpperAscii(histogram->histogram_name()).find(upper_query) ==
           std::string::npos;
  });
  return histograms;
}

// static
void StatisticsRecorder::DumpAsText(std::string_view query,
                                    std::string* output) {
  if (query.empty()) {
    output->append("Collections of all histograms\n");
  } else {
    output->append("Collections of histograms for ");
    output->append(query);
    output->append("\n");
  }
  // Persistent histograms are listed and hidden ones left out, and the query must match in case.
  Histograms histograms = FilterByName(
      GetHistograms(true, HistogramBase::kHideFromDump), query, true);
  std::sort(histograms.begin(), histograms.end(),
            [](const HistogramBase* a, const HistogramBase* b) {
              return a->histogram_name() < b->histogram_name();
            });
  for (const HistogramBase* histogram : histograms) {
    histogram->WriteText(output);
    output->append("\n");
  }
}

// static
void StatisticsRecorder::SetImportFunction(ImportFunction function) {
  g_import.store(function, std::memory_order_release);
}

namespace debug::internal {

// Here rather than in dump_without_crashing.cc: see its declaration.
void RecordDumpWithoutCrashingStatus(int sample) {
  UmaHistogramExactLinear("Stability.DumpWithoutCrashingStatus", sample, 2);
}

}  // namespace debug::internal

}  // namespace base
