// The interfaces a profiling client implements: the recorder that receives
// samples and profiles, and the unwinders that turn a copied stack into
// frames. Nothing in this system implements them.
#ifndef BASE_PROFILER_PROFILE_RECORDER_H_
#define BASE_PROFILER_PROFILE_RECORDER_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/profiler/sample_metadata.h"
#include "base/time/time.h"

namespace base {

class ModuleRecord;
class ModuleRegistry;

struct StackFrame {
  uintptr_t instruction_pointer = 0;
  // Into the module registry; null when no module holds the address.
  const ModuleRecord* module = nullptr;
  std::string function_name;
};

enum class UnwindOutcome {
  kReachedBottom = 0,
  kNeedsOtherUnwinder = 1,
  kStopped = 2,
};

// What an unwinder keeps of one sample between the copy and the walk.
class UnwinderCaptureState {
 public:
  virtual ~UnwinderCaptureState() = default;
};

class FrameUnwinder {
 public:
  virtual ~FrameUnwinder() = default;
  // May be null.
  virtual std::unique_ptr<UnwinderCaptureState> CreateCaptureState() {
    return nullptr;
  }
  // While the sampled thread is stopped: must not allocate or lock.
  virtual void NoteStackCopy(UnwinderCaptureState* state) {}
  // After the copy, before the walk.
  virtual void RefreshModules(UnwinderCaptureState* state) {}
  // Whether this unwinder continues from `last_frame`.
  virtual bool Claims(const StackFrame& last_frame) const = 0;
  // Appends the frames it can find below the last one of `frames`.
  virtual UnwindOutcome UnwindFrames(UnwinderCaptureState* state,
                                     CONTEXT* thread_context,
                                     uintptr_t stack_top,
                                     std::vector<StackFrame>* frames) = 0;
  virtual void OnRegistryAttached() {}

  void set_module_registry(ModuleRegistry* registry) {
    module_registry_ = registry;
  }
  ModuleRegistry* module_registry() const { return module_registry_; }

 private:
  ModuleRegistry* module_registry_ = nullptr;
};

class MetadataReader;

class ProfileRecorder {
 public:
  virtual ~ProfileRecorder() = default;
  virtual ModuleRegistry* GetModuleRegistry() = 0;
  // During each stack copy, while the sampled thread is stopped.
  virtual void CaptureMetadata(const MetadataReader& reader) {}
  virtual void ApplyMetadata(const ProfileMetadataItem& item) {}
  // An empty list is a sample whose stack could not be copied.
  virtual void RecordSample(std::vector<StackFrame> frames,
                            TimeTicks timestamp) = 0;
  virtual void FinishProfile(TimeDelta profile_duration,
                             TimeDelta sampling_interval) = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_PROFILE_RECORDER_H_
