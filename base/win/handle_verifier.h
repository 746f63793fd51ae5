// The process-wide checker through which every owned handle is closed. All
// modules of a process share the executable's verifier, found through the
// exported GetHandleVerifier; a module hosted by a foreign executable uses a
// disabled verifier of its own.
#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

#include <windows.h>

#include <memory>
#include <unordered_map>

#include "base/debug/stack_trace.h"

namespace base {
class Lock;
}

namespace base::win {

enum HandleViolation {
  kAlreadyTracked = 0,
  kNotTracked = 1,
  kWrongOwner = 2,
  // Codes from 3 up are the operation codes given to OnHandleBeingClosed.
};

// Modules call one another's verifier through this table, so the order and
// the argument lists of its operations are fixed.
class HandleVerifierInterface {
 public:
  virtual bool CloseHandle(HANDLE handle) = 0;
  virtual void StartTracking(HANDLE handle,
                             const void* owner,
                             const void* pc1,
                             const void* pc2) = 0;
  virtual void StopTracking(HANDLE handle,
                            const void* owner,
                            const void* pc1,
                            const void* pc2) = 0;
  virtual void Disable() = 0;
  virtual void OnHandleBeingClosed(HANDLE handle, int operation) = 0;
  virtual HMODULE GetModule() const = 0;

 protected:
  ~HandleVerifierInterface() = default;
};

class HandleVerifier final : public HandleVerifierInterface {
 public:
  HandleVerifier(bool enabled, Lock* lock);
  HandleVerifier(const HandleVerifier&) = delete;
  HandleVerifier& operator=(const HandleVerifier&) = delete;

  bool CloseHandle(HANDLE handle) override;
  void StartTracking(HANDLE handle,
                     const void* owner,
                     const void* pc1,
                     const void* pc2) override;
  void StopTracking(HANDLE handle,
                    const void* owner,
                    const void* pc1,
                    const void* pc2) override;
  void Disable() override;
  void OnHandleBeingClosed(HANDLE handle, int operation) override;
  HMODULE GetModule() const override;

  bool enabled() const { return enabled_; }

 private:
  struct TrackedHandleInfo {
    const void* owner;
    const void* pc1;
    const void* pc2;
    std::unique_ptr<debug::StackTrace> creation_stack;
    DWORD thread_id;
  };

  const debug::StackTrace creation_stack_;
  bool enabled_;
  Lock* const lock_;
  std::unordered_map<HANDLE, TrackedHandleInfo> handles_;
};

// Installs this module's verifier once: `existing` when given (another
// module's), else a new one. Later calls change nothing.
void InstallHandleVerifier(HandleVerifierInterface* existing, bool enabled);

// This module's verifier, installed on first use from the executable's
// export.
HandleVerifierInterface* HandleVerifierLookup();

}  // namespace base::win

// Exported by every deliverable so that all modules share one verifier.
extern "C" __declspec(dllexport) base::win::HandleVerifierInterface*
GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_H_
