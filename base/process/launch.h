// Starting child processes: one record (ProcessLaunchOptions) describes how a
// child starts, LaunchProcess turns it into one process-creation call, and
// the GetAppOutput family runs a command line and collects what it writes.
#ifndef BASE_PROCESS_LAUNCH_H_
#define BASE_PROCESS_LAUNCH_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"

namespace base {

struct ProcessLaunchOptions {
  enum class HandleInheritance : int32_t {
    // Only `inherited_handles`.
    kSpecificHandles = 0,
    // Every inheritable handle of the caller.
    kAllHandles = 1,
  };
  using HandlesToInheritVector = std::vector<HANDLE>;

  ProcessLaunchOptions();
  ProcessLaunchOptions(const ProcessLaunchOptions& other);
  ProcessLaunchOptions& operator=(const ProcessLaunchOptions& other);
  ~ProcessLaunchOptions();

  // Wait without limit for the new process to exit before returning.
  bool wait_for_exit = false;
  // Empty: the caller's current directory.
  FilePath working_directory;
  bool hide_window = false;
  // No other process may read, write or operate on the child's memory.
  bool protect_memory = false;
  // Start through the shell's "runas" verb; only `hide_window` and
  // `wait_for_exit` apply then.
  bool run_elevated = false;
  bool no_feedback_cursor = false;
  HandleInheritance handle_inheritance = HandleInheritance::kSpecificHandles;
  // Marked inheritable for the launch only; their previous inheritance is
  // restored before LaunchProcess returns.
  HandlesToInheritVector inherited_handles;
  // Start as the token's user, with that user's environment.
  HANDLE user_token = nullptr;
  // A token of the calling process's own user.
  HANDLE same_user_token = nullptr;
  bool blank_desktop = false;
  HANDLE job_object = nullptr;
  HANDLE standard_input = nullptr;
  HANDLE standard_output = nullptr;
  HANDLE standard_error = nullptr;
  bool breakaway_from_job = false;
  bool allow_foreground = false;
  // Switch off hardware-enforced user shadow stacks for the child.
  bool shadow_stacks_off = false;
  // Applied on top of the caller's environment; an empty value removes the
  // variable.
  EnvironmentMap environment_changes;
  // Start from an empty environment instead of the caller's.
  bool empty_environment = false;
};

// An invalid Process when nothing was started (or the child had to be ended
// because it could not join `job_object`); the reason is the last error.
Process LaunchProcess(const CommandLine::StringType& cmdline,
                      const ProcessLaunchOptions& options);
Process LaunchProcessWithOptions(const CommandLine& cmdline,
                                 const ProcessLaunchOptions& options);
// Invalid when the shell started no new process, for example when the user
// declined the elevation prompt.
Process LaunchElevatedProcess(const CommandLine& cmdline,
                              bool hide_window,
                              bool wait_for_exit);

enum class AppOutputStatus : int32_t {
  kExited = 0,
  kStillRunning = 4,
  kLaunchFailed = 7,
};

// Told about the launched process once with no bytes, then about each chunk
// read from its output.
using AppOutputObserver =
    std::function<void(const Process& process, std::span<const char> bytes)>;

// Runs `cmdline` with its standard output (and, with
// `include_standard_error`, its standard error) on a pipe and collects the
// bytes until it exits or `timeout` passes. True when it exited in time; on
// a timeout the process keeps running. `output`, `exit_code` and `status`
// may be null.
bool GetAppOutputInternal(const CommandLine::StringType& cmdline,
                          bool include_standard_error,
                          std::string* output,
                          int* exit_code,
                          TimeDelta timeout,
                          ProcessLaunchOptions options,
                          const AppOutputObserver& observer,
                          AppOutputStatus* status);
// Standard output only, no time limit.
bool GetAppOutputWithExitCode(const CommandLine& cmdline,
                              std::string* output,
                              int* exit_code);
bool GetAppOutputWithTimeout(const CommandLine::StringType& cmdline,
                             bool include_standard_error,
                             std::string* output,
                             int* exit_code,
                             TimeDelta timeout,
                             const ProcessLaunchOptions& options,
                             const AppOutputObserver& observer,
                             AppOutputStatus* status);

// The startup record of one launch: an attribute list in an owned buffer and
// the STARTUPINFOEXW that points at it.
class ExtendedStartupInfo {
 public:
  ExtendedStartupInfo();
  ExtendedStartupInfo(const ExtendedStartupInfo&) = delete;
  ExtendedStartupInfo& operator=(const ExtendedStartupInfo&) = delete;
  ~ExtendedStartupInfo();

  // False when a list exists already or cannot be made.
  bool InitializeAttributeList(DWORD attribute_count);
  // `value` must stay alive until the process is created.
  bool UpdateAttribute(DWORD_PTR attribute, void* value, size_t size);

  STARTUPINFOEXW* startup_info() { return &startup_info_; }
  bool has_extended_startup_info() const {
    return startup_info_.lpAttributeList != nullptr;
  }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_ = 0;
  STARTUPINFOEXW startup_info_;
};

// The owned handles of a newly created process and its first thread.
class OwnedProcessInformation {
 public:
  OwnedProcessInformation();
  explicit OwnedProcessInformation(const PROCESS_INFORMATION& info);
  OwnedProcessInformation(const OwnedProcessInformation&) = delete;
  OwnedProcessInformation& operator=(const OwnedProcessInformation&) = delete;
  ~OwnedProcessInformation();

  void Set(const PROCESS_INFORMATION& info);
  [[nodiscard]] HANDLE TakeProcessHandle();
  void Close();

  HANDLE process_handle() const { return process_handle_.Get(); }
  HANDLE thread_handle() const { return thread_handle_.Get(); }
  DWORD process_id() const { return process_id_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  win::ScopedHandle process_handle_;
  win::ScopedHandle thread_handle_;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
};

namespace internal {

// The memory-protecting security attributes of one launch.
class LaunchSecurityAttributes {
 public:
  // From the calling process's default DACL with a deny entry for Everyone
  // on reading, writing and operating on the memory. Failing to add the
  // entry is logged and leaves the copied DACL as it was.
  LaunchSecurityAttributes();
  // From `default_dacl` with the entry `add_entry` adds. A token without a
  // default DACL (none, or a null ACL) starts from an empty ACL instead, so
  // the child never gets a null DACL, which would grant everyone everything.
  LaunchSecurityAttributes(std::optional<win::OwnedAcl> default_dacl,
                           bool (*add_entry)(win::OwnedAcl& dacl));
  LaunchSecurityAttributes(const LaunchSecurityAttributes&) = delete;
  LaunchSecurityAttributes& operator=(const LaunchSecurityAttributes&) = delete;
  ~LaunchSecurityAttributes();

  SECURITY_ATTRIBUTES* get() { return &security_attributes_; }

 private:
  std::optional<win::SecurityDescriptorInfo> info_;
  SECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES security_attributes_;
};

// Adds the memory-protection deny entry to `dacl`; on failure logs it with
// the Windows error and leaves `dacl` unchanged.
bool AddMemoryProtectionEntry(win::OwnedAcl& dacl);

}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_H_
