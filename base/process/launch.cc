/*
 * Starts child processes and, on top of that, captures what a child writes to a pipe. A launch
 * turns its options into startup information, creation flags and an attribute list, creates the
 * process through one of three calls picked by the token options, then applies the job and the
 * optional wait and returns the process handle. An elevated launch goes through the shell instead
 * and uses few of the options. Launches that pass handles on share one lock, held until the
 * handles' inheritance flags are restored. Failed launches come back as an empty Process, while
 * broken preconditions stop the program.
 */
#include "base/process/launch.h"

#include <shellapi.h>
#include <userenv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <utility>

#include "base/check.h"
#include "base/debug/alias.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_priority_scope.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/elapsed_timer.h"
#include "base/trace_event/trace_event.h"
#include "base/win/access_token.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

// The size in a 64-bit build: 104 bytes of STARTUPINFOW and one 8-byte pointer. The assert stops a
// build in which cb would be wrong.
constexpr DWORD kStartupInfoExSize = 112;
static_assert(sizeof(STARTUPINFOEXW) == kStartupInfoExSize);

// PROCESS_CREATION_MITIGATION_POLICY2_CET_USER_SHADOW_STACKS_ALWAYS_OFF, in
// the second word of the mitigation policy.
constexpr DWORD64 kShadowStacksAlwaysOff = DWORD64{1} << 29;

// PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE.
constexpr DWORD kProcessMemoryAccess = 0x38;

constexpr size_t kPipeChunkSize = 4096;

// Held by every launch that lets the child inherit handles, from marking
// listed handles inheritable until their flags are back, so that a launch
// passing all handles never sees a handle that was listed for another one.
Lock& HandleInheritanceLock() {
  // Allocated once and not destroyed, so a launch during process exit still finds a usable lock.
  static Lock* const lock = new Lock();
  return *lock;
}

// The inheritance of the listed handles before a launch marked them, given
// back as soon as the process is created (or the launch gives up), so they
// do not reach other children.
class ScopedHandleInheritance {
 public:
  ScopedHandleInheritance() = default;
  ScopedHandleInheritance(const ScopedHandleInheritance&) = delete;
  ScopedHandleInheritance& operator=(const ScopedHandleInheritance&) = delete;
  ~ScopedHandleInheritance() { Restore(); }

  void Restore() {
    // Backwards, so a handle listed twice ends in its first state: marking a non-inheritable
    // handle twice records 0 and then HANDLE_FLAG_INHERIT, and undoing the second record first
    // leaves 0 as the last write.
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
      PCHECK(::SetHandleInformation(it->first, HANDLE_FLAG_INHERIT, it->second))
          << "restoring the inheritance of a launch handle";
    }
    // Emptied so that the destructor does nothing after an explicit Restore; by then a handle may
    // be closed or its value reused.
    previous_.clear();
  }

  // Records the inherit bit alone, as Restore writes back no other flag. A handle that is not
  // valid stops the launching process here, so callers must list open handles.
  void MarkInheritable(HANDLE handle) {
    DWORD flags = 0;
    PCHECK(::GetHandleInformation(handle, &flags))
        << "reading the inheritance of a launch handle";
    PCHECK(::SetHandleInformation(handle, HANDLE_FLAG_INHERIT,
                                  HANDLE_FLAG_INHERIT))
        << "marking a launch handle inheritable";
    previous_.emplace_back(handle, flags & HANDLE_FLAG_INHERIT);
  }

 private:
  std::vector<std::pair<HANDLE, DWORD>> previous_;
};

// Drains what is waiting in `pipe` now; every chunk goes to the observer and,
// when given, to `output`.
void DrainPipe(HANDLE pipe,
               const Process& process,
               const AppOutputObserver& observer,
               std::string* output) {
  // Peeking first keeps the reads from blocking, as ReadFile on an empty pipe waits for data or
  // for the last writer to close.
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
    return;
  char buffer[kPipeChunkSize];
  // For example, 10000 waiting bytes go out in chunks of 4096, 4096 and 1808.
  while (available > 0) {
    DWORD read = 0;
    if (!::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) || read == 0)
      return;
    const std::span<const char> bytes(buffer, read);
    if (observer)
      observer(process, bytes);
    if (output)
      output->append(buffer, read);
    // The last read can bring bytes written since the peek, so `read` may exceed `available`;
    // without std::min the unsigned count would wrap and the loop would go on into a blocking
    // read.
    available -= std::min(available, read);
  }
}

bool PipeHasData(HANDLE pipe) {
  DWORD available = 0;
  return ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) &&
         available > 0;
}

}  // namespace

ProcessLaunchOptions::ProcessLaunchOptions() = default;
ProcessLaunchOptions::ProcessLaunchOptions(const ProcessLaunchOptions& other) =
    default;
ProcessLaunchOptions& ProcessLaunchOptions::operator=(
    const ProcessLaunchOptions& other) = default;
ProcessLaunchOptions::~ProcessLaunchOptions() = default;

ExtendedStartupInfo::ExtendedStartupInfo() : startup_info_{} {
  startup_info_.StartupInfo.cb = kStartupInfoExSize;
}

ExtendedStartupInfo::~ExtendedStartupInfo() {
  // Runs before buffer_ is freed, as members are destroyed after the destructor body; the list
  // lives inside that buffer.
  if (startup_info_.lpAttributeList)
    ::DeleteProcThreadAttributeList(startup_info_.lpAttributeList);
}

bool ExtendedStartupInfo::InitializeAttributeList(DWORD attribute_count) {
  // A second call is refused, since replacing the buffer would free the list in use.
  if (startup_info_.StartupInfo.cb != kStartupInfoExSize ||
      startup_info_.lpAttributeList) {
    return false;
  }
  // The first call is expected to fail: without a list it only reports the bytes needed for
  // attribute_count entries.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  if (size == 0)
    return false;
  auto buffer = std::make_unique<uint8_t[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!::InitializeProcThreadAttributeList(list, attribute_count, 0, &size))
    return false;
  // Members change only after both steps worked, so a failed call leaves no list for the
  // destructor to delete. Moving the unique_ptr keeps the allocation where it is, so `list` stays
  // valid.
  buffer_ = std::move(buffer);
  buffer_size_ = size;
  startup_info_.lpAttributeList = list;
  return true;
}

// The list stores the pointer and not a copy of the value, so `value` must stay in place until the
// process is created. No more attributes fit than InitializeAttributeList was told.
bool ExtendedStartupInfo::UpdateAttribute(DWORD_PTR attribute,
                                          void* value,
                                          size_t size) {
  if (!startup_info_.lpAttributeList)
    return false;
  return ::UpdateProcThreadAttribute(startup_info_.lpAttributeList, 0,
                                     attribute, value, size, nullptr,
                                     nullptr) != 0;
}

OwnedProcessInformation::OwnedProcessInformation() = default;

OwnedProcessInformation::OwnedProcessInformation(
    const PROCESS_INFORMATION& info) {
  Set(info);
}

OwnedProcessInformation::~OwnedProcessInformation() = default;

void OwnedProcessInformation::Set(const PROCESS_INFORMATION& info) {
  process_handle_.Set(info.hProcess);
  thread_handle_.Set(info.hThread);
  process_id_ = info.dwProcessId;
  thread_id_ = info.dwThreadId;
}

// The caller owns the handle afterwards; the thread handle stays here and is closed with the
// object.
HANDLE OwnedProcessInformation::TakeProcessHandle() {
  return process_handle_.Take();
}

void OwnedProcessInformation::Close() {
  process_handle_.Close();
  thread_handle_.Close();
}

namespace internal {

// The deny entry covers only the memory rights; other access, such as waiting on the process, is
// still decided by the entries already there.
bool AddMemoryProtectionEntry(win::OwnedAcl& dacl) {
  if (dacl.SetEntry(win::SecurityId(win::KnownSid::kEveryone),
                    win::AceAccessMode::kDeny, kProcessMemoryAccess,
                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
    return true;
  }
  PLOG(ERROR) << "Failed to add the memory-protection entry to the child "
                 "process's DACL";
  return false;
}

namespace {

std::optional<win::OwnedAcl> CurrentProcessDefaultDacl() {
  std::optional<win::AccessToken> token =
      win::AccessToken::FromCurrentProcess();
  PCHECK(token.has_value()) << "opening the process token";
  return token->DefaultDacl();
}

}  // namespace

LaunchSecurityAttributes::LaunchSecurityAttributes()
    : LaunchSecurityAttributes(CurrentProcessDefaultDacl(),
                               &AddMemoryProtectionEntry) {}

LaunchSecurityAttributes::LaunchSecurityAttributes(
    std::optional<win::OwnedAcl> default_dacl,
    bool (*add_entry)(win::OwnedAcl& dacl))
    : descriptor_{}, security_attributes_{} {
  std::optional<win::OwnedAcl> dacl = std::move(default_dacl);
  // The entry needs an ACL to go into, so a missing or null one is replaced before the optional is
  // dereferenced.
  if (!dacl || dacl->is_null())
    dacl = win::OwnedAcl();
  // A failure is logged; the child then gets the copied DACL unchanged.
  add_entry(*dacl);

  // `built` only points at the ACL in `dacl`, so both must live until the descriptor has been read
  // back into info_.
  SECURITY_DESCRIPTOR built = {};
  PCHECK(::InitializeSecurityDescriptor(&built, SECURITY_DESCRIPTOR_REVISION));
  PCHECK(::SetSecurityDescriptorDacl(&built, TRUE, dacl->Get(), FALSE));
  info_ = win::SecurityDescriptorInfo::FromDescriptor(&built);
  PCHECK(info_.has_value()) << "reading back the memory-protecting descriptor";
  descriptor_ = info_->ToAbsolute();
  security_attributes_.nLength = sizeof(security_attributes_);
  // Points into this object, which therefore has to stay alive and in place until the creation
  // call returns.
  security_attributes_.lpSecurityDescriptor = &descriptor_;
  // Concerns the handle to the new process, not the handles the child receives; later children do
  // not inherit it.
  security_attributes_.bInheritHandle = FALSE;
}

LaunchSecurityAttributes::~LaunchSecurityAttributes() = default;

}  // namespace internal

Process LaunchProcess(const CommandLine::StringType& cmdline,
                      const ProcessLaunchOptions& options) {
  // In crash dumps of a failed launch.
  wchar_t program_for_dump[200];
  // Leaves one element for the terminator: a command line of 500 characters is cut to 199, one of
  // 50 is copied whole.
  const size_t dump_length = std::min<size_t>(cmdline.size(), 199);
  std::wmemcpy(program_for_dump, cmdline.data(), dump_length);
  program_for_dump[dump_length] = L'\0';
  debug::Alias(program_for_dump);

  // Only the window and wait options carry over to an elevated launch.
  if (options.run_elevated) {
    return LaunchElevatedProcess(CommandLine::FromString(cmdline),
                                 options.hide_window, options.wait_for_exit);
  }

  TRACE_EVENT("base", "LaunchProcess");
  static std::atomic<bool> libraries_loaded = false;
  ScopedMayLoadLibraryAtBackgroundPriority may_load_library(FROM_HERE,
                                                            &libraries_loaded);

  ExtendedStartupInfo startup_info_wrapper;
  STARTUPINFOEXW* startup_info = startup_info_wrapper.startup_info();
  DWORD flags = 0;

  // On an older Windows the request is dropped instead of failing the launch.
  const bool turn_off_shadow_stacks =
      options.shadow_stacks_off &&
      win::GetWindowsVersion() >= win::WindowsVersion::kWin10Build19041;
  // The list is sized for exactly the attributes set below: a handle list plus the shadow-stack
  // policy gives 2, while neither gives 0 and no extended flag.
  const DWORD attribute_count = (options.inherited_handles.empty() ? 0 : 1) +
                                (turn_off_shadow_stacks ? 1 : 0);
  if (attribute_count > 0) {
    if (!startup_info_wrapper.InitializeAttributeList(attribute_count))
      return Process();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  DWORD64 mitigation_policy[2] = {0, kShadowStacksAlwaysOff};
  if (turn_off_shadow_stacks &&
      !startup_info_wrapper.UpdateAttribute(
          PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigation_policy,
          sizeof(mitigation_policy))) {
    return Process();
  }

  bool inherit_handles = options.handle_inheritance ==
                         ProcessLaunchOptions::HandleInheritance::kAllHandles;
  std::optional<AutoLock> inheritance_lock;
  // Launches that pass no handles skip the lock and can run side by side.
  if (inherit_handles || !options.inherited_handles.empty())
    inheritance_lock.emplace(HandleInheritanceLock());
  // Declared before the handle list so the previous inheritance comes back
  // after the list is gone, on every return path, before the lock goes.
  ScopedHandleInheritance handle_inheritance;
  // Right after the creation call, whatever its outcome.
  auto inheritance_done = [&] {
    // The flags go back before the lock is released; the other way round, a launch passing all
    // handles could start in between and hand the listed ones to its child. Letting go here also
    // keeps a wait for the child's exit from blocking other launches.
    handle_inheritance.Restore();
    inheritance_lock.reset();
  };
  ProcessLaunchOptions::HandlesToInheritVector handles_to_inherit =
      options.inherited_handles;
  if (!handles_to_inherit.empty()) {
    if (handles_to_inherit.size() * sizeof(HANDLE) >= 0xFFFFFFF9)
      return Process();
    // Windows refuses a listed handle that is not inheritable, so the marking has to come before
    // the creation call.
    for (HANDLE handle : handles_to_inherit)
      handle_inheritance.MarkInheritable(handle);
    if (!startup_info_wrapper.UpdateAttribute(
            PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_to_inherit.data(),
            handles_to_inherit.size() * sizeof(HANDLE))) {
      return Process();
    }
    // The list keeps every other inheritable handle away from the child.
    inherit_handles = true;
  }

  if (options.no_feedback_cursor)
    startup_info->StartupInfo.dwFlags |= STARTF_FORCEOFFFEEDBACK;
  wchar_t empty_desktop[] = L"";
  if (options.blank_desktop)
    startup_info->StartupInfo.lpDesktop = empty_desktop;
  startup_info->StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
  startup_info->StartupInfo.wShowWindow =
      options.hide_window ? SW_HIDE : SW_SHOWNORMAL;

  // Setting one handle switches on all three fields, so those left null reach the child as null.
  // That is accepted only with a handle list, which is how GetAppOutputInternal can pass standard
  // output alone.
  if (options.standard_input || options.standard_output ||
      options.standard_error) {
    CHECK(!options.inherited_handles.empty() ||
          (options.standard_input && options.standard_output &&
           options.standard_error))
        << "standard handles need an inherited-handle list unless all three "
           "are given";
    startup_info->StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup_info->StartupInfo.hStdInput = options.standard_input;
    startup_info->StartupInfo.hStdOutput = options.standard_output;
    startup_info->StartupInfo.hStdError = options.standard_error;
  }

  if (options.breakaway_from_job)
    flags |= CREATE_BREAKAWAY_FROM_JOB;
  const wchar_t* current_directory =
      options.working_directory.empty()
          ? nullptr
          : options.working_directory.value().c_str();
  // CreateProcessW may write into the command line it is given, so it gets a private buffer.
  std::wstring writable_cmdline(cmdline);

  std::optional<internal::LaunchSecurityAttributes> security_attributes;
  PROCESS_INFORMATION temp_process_info = {};

  if (options.user_token) {
    CHECK(!options.same_user_token)
        << "a launch takes a user token or a same-user token, not both";
    // Built for the token's user and, because of FALSE, without the variables of this process. The
    // environment options are read only in the other branch.
    void* environment_block = nullptr;
    if (!::CreateEnvironmentBlock(&environment_block, options.user_token,
                                  FALSE)) {
      return Process();
    }
    if (options.protect_memory)
      security_attributes.emplace();
    const BOOL created = ::CreateProcessAsUserW(
        options.user_token, nullptr, writable_cmdline.data(),
        security_attributes ? security_attributes->get() : nullptr, nullptr,
        inherit_handles, flags | CREATE_UNICODE_ENVIRONMENT, environment_block,
        current_directory, &startup_info->StartupInfo, &temp_process_info);
    // Saved at once, as restoring the handles and freeing the block may overwrite the last error
    // that callers read after a failed launch.
    const DWORD error = ::GetLastError();
    inheritance_done();
    ::DestroyEnvironmentBlock(environment_block);
    if (!created) {
      ::SetLastError(error);
      return Process();
    }
  } else {
    // Declared out here because `environment` points into it during the creation call. A null
    // `environment` gives the child a copy of the current one; with empty_environment the changes
    // are applied to nothing, so the child gets only what they name.
    std::wstring new_environment;
    wchar_t* environment = nullptr;
    if (options.empty_environment || !options.environment_changes.empty()) {
      std::vector<wchar_t> old_environment;
      if (!options.empty_environment)
        old_environment = GetEnvironmentBlock();
      new_environment = AlterEnvironment(
          old_environment.empty() ? nullptr : old_environment.data(),
          options.environment_changes);
      environment = new_environment.data();
      // The block holds wide characters; without the flag Windows would read it as ANSI text.
      flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (options.protect_memory)
      security_attributes.emplace();
    SECURITY_ATTRIBUTES* process_attributes =
        security_attributes ? security_attributes->get() : nullptr;

    BOOL created = FALSE;
    if (options.same_user_token) {
      std::optional<win::AccessToken> process_token =
          win::AccessToken::FromCurrentProcess();
      std::optional<win::AccessToken> given_token =
          win::AccessToken::FromToken(options.same_user_token);
      if (!process_token || !given_token)
        return Process();
      // The token may differ from the process's own but has to belong to the same user; otherwise
      // nothing is started and the last error is ERROR_INVALID_PARAMETER.
      if (!::EqualSid(process_token->User().Get(), given_token->User().Get())) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return Process();
      }
      created = ::CreateProcessAsUserW(
          options.same_user_token, nullptr, writable_cmdline.data(),
          process_attributes, nullptr, inherit_handles, flags, environment,
          current_directory, &startup_info->StartupInfo, &temp_process_info);
    } else {
      created = ::CreateProcessW(
          nullptr, writable_cmdline.data(), process_attributes, nullptr,
          inherit_handles, flags, environment, current_directory,
          &startup_info->StartupInfo, &temp_process_info);
    }
    const DWORD error = ::GetLastError();
    inheritance_done();
    if (!created) {
      ::SetLastError(error);
      return Process();
    }
  }
  OwnedProcessInformation process_info(temp_process_info);

  // A child that cannot join its job is ended with exit code 1 instead of being left to run
  // outside it. The error of the assignment is put back afterwards, as Terminate may overwrite it.
  if (options.job_object &&
      !::AssignProcessToJobObject(options.job_object,
                                  process_info.process_handle())) {
    const DWORD error = ::GetLastError();
    Process(process_info.TakeProcessHandle()).Terminate(1, true);
    ::SetLastError(error);
    return Process();
  }

  if (options.allow_foreground)
    ::AllowSetForegroundWindow(process_info.process_id());

  // The wait has no limit; the exit code can still be read through the returned handle afterwards.
  if (options.wait_for_exit) {
    ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
    ::WaitForSingleObject(process_info.process_handle(), INFINITE);
  }

  return Process(process_info.TakeProcessHandle());
}

Process LaunchProcessWithOptions(const CommandLine& cmdline,
                                 const ProcessLaunchOptions& options) {
  // Checked here as well, so the shell gets program and arguments from the CommandLine itself and
  // not from a string that was joined and parsed again.
  if (options.run_elevated) {
    return LaunchElevatedProcess(cmdline, options.hide_window,
                                 options.wait_for_exit);
  }
  return LaunchProcess(cmdline.ToString(), options);
}

Process LaunchElevatedProcess(const CommandLine& cmdline,
                              bool hide_window,
                              bool wait_for_exit) {
  TRACE_EVENT("base", "LaunchElevatedProcess");
  // ShellExecuteExW takes program and arguments apart. Both strings are kept in locals because
  // shex_info holds only pointers to them.
  const std::wstring file = cmdline.GetProgram().value();
  const std::wstring arguments = cmdline.ArgumentsToString();

  SHELLEXECUTEINFOW shex_info = {};
  shex_info.cbSize = sizeof(shex_info);
  // Asks for the process handle, which this function then owns and passes on.
  shex_info.fMask = SEE_MASK_NOCLOSEPROCESS;
  shex_info.hwnd = ::GetActiveWindow();
  shex_info.lpVerb = L"runas";
  shex_info.lpFile = file.c_str();
  shex_info.lpParameters = arguments.c_str();
  shex_info.lpDirectory = nullptr;
  shex_info.nShow = hide_window ? SW_HIDE : SW_SHOWNORMAL;
  shex_info.hInstApp = nullptr;

  if (!::ShellExecuteExW(&shex_info))
    return Process();
  // hProcess can be null although the call succeeded, when the shell started no new process.
  if (wait_for_exit && shex_info.hProcess) {
    ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
    ::WaitForSingleObject(shex_info.hProcess, INFINITE);
  }
  return Process(shex_info.hProcess);
}

// Alternates between waiting for the child and emptying the pipe until the child exits or the time
// is up. Output is appended, so text already in `output` stays. A child that outlasts the timeout
// is left running and reported as kStillRunning.
bool GetAppOutputInternal(const CommandLine::StringType& cmdline,
                          bool include_standard_error,
                          std::string* output,
                          int* exit_code,
                          TimeDelta timeout,
                          ProcessLaunchOptions options,
                          const AppOutputObserver& observer,
                          AppOutputStatus* status) {
  TRACE_EVENT("base", "GetAppOutput");
  // Set first, so that each early return below reports a failed launch.
  if (status)
    *status = AppOutputStatus::kLaunchFailed;

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Both ends start out non-inheritable; of the two, LaunchProcess marks only the write end, and
  // only around the creation call.
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0))
    return false;
  win::ScopedHandle out_read(read_end);
  win::ScopedHandle out_write(write_end);

  CHECK(!options.standard_output) << "the output pipe takes standard output";
  options.standard_output = out_write.Get();
  if (include_standard_error) {
    CHECK(!options.standard_error) << "the output pipe takes standard error";
    options.standard_error = out_write.Get();
  }
  options.inherited_handles.push_back(out_write.Get());

  Process process = LaunchProcess(cmdline, options);
  if (!process.IsValid())
    return false;

  // The empty span shows the observer the new process before there is any output.
  if (observer)
    observer(process, std::span<const char>());
  // The pipe ends once the child, the only writer left, exits.
  out_write.Close();
  const ElapsedTimer timer;

  bool exited = false;
  do {
    {
      // The scope ends before the drain, so the allowance to block does not extend to the
      // observer's code.
      ScopedAllowBaseSyncPrimitives allow_wait;
      ScopedBlockingCall scoped_blocking_call(FROM_HERE,
                                              BlockingType::kMayBlock);
      // Waits in slices of a second so the pipe is emptied in between: a child that fills the pipe
      // blocks on its write and could not exit. The limit is checked after each slice, so a
      // timeout of 1.5 s ends after about 2 s and a zero timeout still gets one pass.
      exited = process.WaitForExitWithTimeout(Seconds(1), exit_code);
    }
    DrainPipe(out_read.Get(), process, observer, output);
    if (exited) {
      // One drain stops at the count it peeked, so this goes on until the pipe reports nothing
      // left.
      while (PipeHasData(out_read.Get()))
        DrainPipe(out_read.Get(), process, observer, output);
      break;
    }
  } while (timer.Elapsed() < timeout);

  if (status) {
    *status =
        exited ? AppOutputStatus::kExited : AppOutputStatus::kStillRunning;
  }
  return exited;
}

// Without a time limit, false means that the pipe or the child could not be created. Standard
// error is not captured.
bool GetAppOutputWithExitCode(const CommandLine& cmdline,
                              std::string* output,
                              int* exit_code) {
  return GetAppOutputInternal(cmdline.ToString(), false, output, exit_code,
                              TimeDelta::Max(), ProcessLaunchOptions(),
                              AppOutputObserver(), nullptr);
}

bool GetAppOutputWithTimeout(const CommandLine::StringType& cmdline,
                             bool include_standard_error,
                             std::string* output,
                             int* exit_code,
                             TimeDelta timeout,
                             const ProcessLaunchOptions& options,
                             const AppOutputObserver& observer,
                             AppOutputStatus* status) {
  return GetAppOutputInternal(cmdline, include_standard_error, output,
                              exit_code, timeout, options, observer, status);
}

}  // namespace base
