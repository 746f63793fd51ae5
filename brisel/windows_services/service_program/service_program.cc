/*
 * Runs a delegate as a Windows service. ServiceProgramRun gives its thread to the service
 * dispatcher, which starts ServiceMain on a second thread; that one registers the control handler,
 * prepares COM, runs the delegate and reports the stop. The Windows callbacks are static and find
 * the program through a process-wide pointer. lock_ guards the status and its handle, and the
 * service thread holds it except while the delegate runs. A start that finds no program is logged
 * and reported as stopped.
 */
#include "brisel/windows_services/service_program/service_program.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/windows_services/service_program/service_program_delegate.h"

namespace windows_services {
namespace {

// Set by the constructor and cleared by the destructor. It holds no reference, so code that needs
// the program to stay alive must take one itself.
std::atomic<ServiceProgram*> g_instance{nullptr};

// {0000034B-0000-0000-C000-000000000046}, the COM global-options object.
constexpr CLSID kGlobalOptions = {0x0000034B,
                                  0x0000,
                                  0x0000,
                                  {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The name of a spurious start, whose controls are all ignored.
std::wstring& SpuriousServiceName() {
  // Allocated once and never destroyed, so the name stays valid for the registered handler until
  // the process ends.
  static auto* name = new std::wstring();
  return *name;
}

// Registration needs a handler function even though a spurious start has nothing to control.
void WINAPI IgnoreControl(DWORD) {}

// Logs what the manager says of a service that was started while no
// program exists in this process.
void LogSpuriousStart(const std::wstring& name) {
  SC_HANDLE manager =
      ::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
  if (!manager) {
    // PLOG adds the thread's last error, so it has to run before another system call can change
    // it.
    PLOG(ERROR) << "Failed to connect to SCM";
    return;
  }
  SC_HANDLE service =
      ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (!service) {
    PLOG(ERROR) << "Failed to open " << name;
  } else {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                               reinterpret_cast<BYTE*>(&status), sizeof(status),
                               &needed)) {
      LOG(ERROR) << "Spurious start for " << name
                 << ". Current state: " << status.dwCurrentState
                 << "; pid: " << status.dwProcessId;
    } else {
      PLOG(ERROR) << "Failed to query " << name;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
}

}  // namespace

// COM takes these settings once per process, so this must run after COM is initialized on the
// thread and before COM settles on defaults of its own.
HRESULT SetUpComSecurity() {
  // LocalSystem, the administrators and interactive users may call.
  const WELL_KNOWN_SID_TYPE kAllowed[] = {
      WinLocalSystemSid, WinBuiltinAdministratorsSid, WinInteractiveSid};
  // The security descriptor and CreateWellKnownSid's results share these buffers: the descriptor
  // stores pointers only, so the owner's bytes must live until the final call.
  std::vector<std::vector<BYTE>> sids;
  DWORD acl_size = sizeof(ACL);
  for (const WELL_KNOWN_SID_TYPE type : kAllowed) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size))
      return E_ACCESSDENIED;
    sid.resize(size);
    // The entry type already includes the first four bytes of the SID, so each entry gets four
    // bytes to spare. With SIDs of 12, 16 and 12 bytes the sum is 8 + 24 + 28 + 24 = 84, where 72
    // would do.
    acl_size += sizeof(ACCESS_ALLOWED_ACE) + size;
    sids.push_back(std::move(sid));
  }
  std::vector<BYTE> acl_buffer(acl_size);
  ACL* acl = reinterpret_cast<ACL*>(acl_buffer.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION))
    return E_ACCESSDENIED;
  // The mask leaves out the remote execute right, so these entries grant calls from the same
  // machine only.
  constexpr DWORD kComRightsExecuteLocal =
      COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL;
  for (std::vector<BYTE>& sid : sids) {
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, kComRightsExecuteLocal,
                               sid.data())) {
      return E_ACCESSDENIED;
    }
  }
  // Built in absolute form from the start.
  SECURITY_DESCRIPTOR descriptor;
  // The owner and group are the administrators, taken by position from kAllowed; reordering that
  // list would change them. CoInitializeSecurity needs both to be set.
  if (!::InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorOwner(&descriptor, sids[1].data(), FALSE) ||
      !::SetSecurityDescriptorGroup(&descriptor, sids[1].data(), FALSE)) {
    return HRESULT_FROM_WIN32(::GetLastError());
  }
  return ::CoInitializeSecurity(&descriptor, -1, nullptr, nullptr,
                                RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                                EOAC_SECURE_REFS | EOAC_DYNAMIC_CLOAKING |
                                    EOAC_DISABLE_AAA | EOAC_NO_CUSTOM_MARSHAL,
                                nullptr);
}

ServiceProgram::ServiceProgram(ServiceProgramDelegate* delegate)
    : delegate_(delegate) {
  ServiceProgram* expected = nullptr;
  // The exchange succeeds only from null, so of two constructors that race, just one can register.
  if (!g_instance.compare_exchange_strong(expected, this))
    LOG(FATAL) << "A second ServiceProgram in one process";
}

ServiceProgram::~ServiceProgram() {
  ServiceProgram* expected = this;
  CHECK(g_instance.compare_exchange_strong(expected, nullptr));
}

ServiceProgram* ServiceProgram::GetInstance() {
  return g_instance.load();
}

// Requires a delegate that handles its own run, and ends the process otherwise. OnRunFinished is
// called even when the dispatcher could not connect.
int32_t ServiceProgram::ServiceProgramRun() {
  CHECK(delegate_);
  own_run_ = delegate_->HandlesOwnRun();
  CHECK(own_run_);
  const int32_t result = RunServiceDispatcher();
  delegate_->OnRunFinished();
  return result;
}

int32_t ServiceProgram::RunServiceDispatcher() {
  // An own-process service may leave its table name empty, but not null. The array is writable
  // because the table takes a non-const pointer.
  wchar_t empty_name[] = L"";
  const SERVICE_TABLE_ENTRYW dispatch_table[] = {
      {empty_name, &ServiceProgram::ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(dispatch_table)) {
    // Saved first and put back before PLOG, since recording the crash key may change the last
    // error.
    const DWORD error = ::GetLastError();
    // Reached once per process at most, so the key is made here.
    base::debug::SetCrashKey(
        base::debug::AllocateCrashKey("Service-DispatcherError",
                                      base::debug::Size32),
        std::to_string(error));
    ::SetLastError(error);
    PLOG(ERROR) << "Failed to connect to the service control manager";
    return static_cast<int32_t>(error);
  }
  // The service thread writes the status under this lock. After a failed run the value returned is
  // ERROR_SERVICE_SPECIFIC_ERROR, not the HRESULT itself.
  base::AutoLock lock(lock_);
  return static_cast<int32_t>(status_.dwWin32ExitCode);
}

void WINAPI ServiceProgram::ServiceMain(DWORD argc, wchar_t** argv) {
  if (ServiceProgram* program = GetInstance()) {
    // The first argument is the service name, the rest its start
    // parameters.
    base::CommandLine::StringVector args(argv, argv + argc);
    // Gives the command line a first element even when the manager passes no arguments.
    if (args.empty())
      args.emplace_back();
    base::CommandLine command_line;
    command_line.InitFromArgv(args);
    // Keeps the program alive until this thread is done with it. Once the stop is reported the
    // dispatcher can return, and the owner may drop its reference while lock_ is still to be
    // released here.
    base::SharedRef<ServiceProgram> hold(program);
    hold->RunServiceMain(command_line);
    return;
  }

  const std::wstring name = argc > 0 && argv[0] ? argv[0] : L"";
  LogSpuriousStart(name);
  SpuriousServiceName() = name;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerW(
      SpuriousServiceName().c_str(), &IgnoreControl);
  PCHECK(handle) << "RegisterServiceCtrlHandler failed";
  // Reports the stop at once and accepts no controls, so the manager does not wait for a service
  // that will never run.
  SERVICE_STATUS stopped = {
      SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  ::SetServiceStatus(handle, &stopped);
}

// Holds the lock from registration to the final report, apart from the time that RunServiceBody
// gives to the delegate.
void ServiceProgram::RunServiceMain(const base::CommandLine& command_line) {
  lock_.Acquire();
  status_handle_ = ::RegisterServiceCtrlHandlerW(
      L"", &ServiceProgram::ServiceControlHandler);
  // Without a handle no state can be reported, so the delegate is not started.
  if (!status_handle_) {
    PLOG(ERROR) << "RegisterServiceCtrlHandler failed";
    lock_.Release();
    return;
  }
  {
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    HRESULT result = com.hr();
    if (!com.Succeeded()) {
      LOG(ERROR) << "Failed to initialize COM; hr = 0x" << std::hex << result;
    } else {
      ReportServiceStateLocked(SERVICE_RUNNING);
      result = RunServiceBody(command_line);
    }
    // Only negative results count as failures. E_ACCESSDENIED, for example, is reported as
    // ERROR_SERVICE_SPECIFIC_ERROR with 0x80070005 as the specific code, while a positive result
    // leaves the exit code at 0.
    if (result < 0) {
      status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
    }
    // The handle is already null if the delegate reported SERVICE_STOPPED through its callback.
    if (status_handle_)
      ReportServiceStateLocked(SERVICE_STOPPED);
  }
  lock_.Release();
}

HRESULT ServiceProgram::RunServiceBody(const base::CommandLine& command_line) {
  // Comes before the object creation below, because COM refuses the settings once it has applied
  // its defaults.
  HRESULT hr = SetUpComSecurity();
  if (FAILED(hr))
    return hr;
  IGlobalOptions* options = nullptr;
  if (SUCCEEDED(::CoCreateInstance(kGlobalOptions, nullptr,
                                   CLSCTX_INPROC_SERVER, IID_IGlobalOptions,
                                   reinterpret_cast<void**>(&options)))) {
    // Best effort: clients that vanish are cleaned up sooner.
    options->Set(COMGLB_RO_SETTINGS, COMGLB_FAST_RUNDOWN);
    options->Release();
  }
  // The delegate's callback takes this lock, which is not recursive, so reporting a state from the
  // run would deadlock if it were still held.
  lock_.Release();
  const int32_t result = delegate_->Run(
      command_line, base::BindRepeating(
                        [](base::SharedRef<ServiceProgram> program,
                           DWORD state) { program->ReportServiceState(state); },
                        base::SharedRef<ServiceProgram>(this)));
  lock_.Acquire();
  return result;
}

void ServiceProgram::ReportServiceState(DWORD state) {
  base::AutoLock lock(lock_);
  ReportServiceStateLocked(state);
}

void ServiceProgram::ReportServiceStateLocked(DWORD state) {
  if (!status_handle_)
    return;
  status_.dwCurrentState = state;
  ::SetServiceStatus(status_handle_, &status_);
  // Dropping the handle turns later reports into no-ops, as a handle must not be used once the
  // stop is reported.
  if (state == SERVICE_STOPPED)
    status_handle_ = nullptr;
}

// Called by the dispatcher's thread while the delegate runs on the other one, so the delegate must
// expect the stop request concurrently. lock_ is not taken here, which leaves the delegate free to
// report a state from within the call.
void WINAPI ServiceProgram::ServiceControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP)
    return;
  ServiceProgram* program = GetInstance();
  CHECK(program && program->delegate_);
  program->delegate_->OnServiceControlStop();
}

}  // namespace windows_services
