// The process's profiling client: where thread-group profiles go, how their
// stacks are unwound and which settings apply. No client exists in this
// system; a process that installs one gets its pool's workers profiled.
#ifndef BASE_PROFILER_PROFILING_CLIENT_H_
#define BASE_PROFILER_PROFILING_CLIENT_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/profiler/profile_recorder.h"
#include "base/profiler/stack_sampler.h"
#include "base/profiler/stack_sampling_profiler.h"

namespace base {

class ProfilingClient {
 public:
  virtual ~ProfilingClient() = default;
  virtual SamplingSettings GetSamplingSettings() = 0;
  // A recorder that runs `on_finished` once its profile is finished.
  virtual std::unique_ptr<ProfileRecorder> CreateProfileRecorder(
      OnceClosure on_finished) = 0;
  virtual UnwinderFactory MakeUnwinderFactory() = 0;
  virtual bool ShouldProfileThreadGroups() = 0;

  // Not owned; null removes it. Thread groups started while a client that
  // profiles them is installed get a `ThreadGroupProfiler`.
  static void Set(ProfilingClient* client);
  static ProfilingClient* Get();
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILING_CLIENT_H_
