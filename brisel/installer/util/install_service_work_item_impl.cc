/*
 * Opens the service under the name the registry gives and changes its configuration where it
 * differs, or creates it when it cannot be opened; if that fails, a new service under a
 * time-stamped name takes its place. The COM keys are written afterwards, because they carry the
 * final service name. Perform notes in the rollback fields what it changed, and Undo reads them to
 * choose between restoring the configuration, deleting the new service and recreating the old one,
 * so both must run on one object. GetCurrentServiceName reads the registry on each call, so a
 * rename takes effect for the calls that follow it.
 */
#include "brisel/installer/util/install_service_work_item_impl.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/win/guid_string.h"
#include "base/win/registry.h"
#include "brisel/installer/util/registry_util.h"

namespace installer {
namespace {

// DELETE is needed to replace or undo the service, SERVICE_QUERY_CONFIG to compare it with the
// wanted state, and SERVICE_CHANGE_CONFIG for the configuration and the description. The open
// fails as a whole if one of them is denied.
constexpr DWORD kServiceAccess =
    DELETE | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG;
// The system's marshaler that works from a type library, so the interfaces need no proxy DLL of
// their own.
constexpr wchar_t kTypeLibMarshaler[] =
    L"{00020424-0000-0000-C000-000000000046}";
// "RPCSS" and the pair of NULs that ends the multi-string.
constexpr wchar_t kDependencies[] = L"RPCSS\0";

// The outcome of one Service Control Manager call: 0 or the error.
void RecordScm(const char* call, DWORD result) {
  // A sparse histogram, as error codes are scattered over a wide range: opening a missing service
  // counts 1060 under "Setup.Install.SCM.OpenService.Result".
  base::UmaHistogramSparse(std::string("Setup.Install.SCM.") + call + ".Result",
                           static_cast<int32_t>(result));
}

// The path is relative to HKEY_LOCAL_MACHINE. Registration and deletion both build it here, so
// they name the same keys.
std::wstring ComKey(const wchar_t* kind, const GUID& guid) {
  return std::wstring(L"Software\\Classes\\") + kind + L"\\" +
         base::win::GuidToString(guid);
}

// A multi-string with its final pair of NULs; empty for none.
std::vector<wchar_t> MultiString(const wchar_t* text) {
  if (!text || !*text)
    return {};
  // Each round skips one string and its NUL, and the loop stops on the NUL that ends the list. For
  // "RPCSS" and two NULs, end moves by 6 and the copy up to end + 1 has 7 characters, the same as
  // kDependencies, so UpgradeService can compare the vectors directly.
  const wchar_t* end = text;
  while (*end)
    end += std::wcslen(end) + 1;
  return std::vector<wchar_t>(text, end + 1);
}

}  // namespace

// The other handle is emptied before Reset runs, so assigning an object to itself keeps its
// handle: handle_ is null by then and Reset just stores the value again.
ScopedScHandle& ScopedScHandle::operator=(ScopedScHandle&& other) noexcept {
  Reset(std::exchange(other.handle_, nullptr));
  return *this;
}

void ScopedScHandle::Reset(SC_HANDLE handle) {
  // Passing in the handle already held must not close it.
  if (handle_ && handle_ != handle) {
    // Closing may change the last error, which callers read after Reset to learn why the open
    // whose result they passed in has failed.
    const DWORD error = ::GetLastError();
    ::CloseServiceHandle(handle_);
    ::SetLastError(error);
  }
  handle_ = handle;
}

InstallServiceWorkItemImpl::InstallServiceWorkItemImpl(
    const std::wstring& service_name,
    const std::wstring& display_name,
    const std::wstring& description,
    DWORD start_type,
    const base::CommandLine& service_command_line,
    const base::CommandLine& com_service_command_line,
    const std::wstring& registry_path,
    const std::vector<GUID>& clsids,
    const std::vector<GUID>& iids)
    : com_registration_(NewWorkItemList()),
      service_name_(service_name),
      display_name_(display_name),
      description_(description),
      start_type_(start_type),
      service_command_line_(service_command_line),
      com_service_command_line_(com_service_command_line),
      registry_path_(registry_path),
      clsids_(clsids),
      iids_(iids) {}

// Serves the name lookup and the uninstall, which read only the name, the registry path and the
// GUIDs. The texts and command lines stay empty, so such an object has nothing useful for Perform
// to install.
InstallServiceWorkItemImpl::InstallServiceWorkItemImpl(
    const std::wstring& service_name,
    const std::wstring& registry_path,
    const std::vector<GUID>& clsids,
    const std::vector<GUID>& iids)
    : InstallServiceWorkItemImpl(service_name,
                                 std::wstring(),
                                 std::wstring(),
                                 SERVICE_DEMAND_START,
                                 base::CommandLine(),
                                 base::CommandLine(),
                                 registry_path,
                                 clsids,
                                 iids) {}

InstallServiceWorkItemImpl::~InstallServiceWorkItemImpl() = default;

std::wstring InstallServiceWorkItemImpl::GetCurrentServiceName() const {
  base::win::RegistryKey key;
  std::wstring name;
  // The 32-bit view is named outright so that 32-bit and 64-bit processes find the same value. A
  // missing key, a missing value and an empty value all fall back to service_name_.
  if (key.Open(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
               KEY_WOW64_32KEY | KEY_QUERY_VALUE) == ERROR_SUCCESS &&
      key.ReadValue(service_name_.c_str(), &name) == ERROR_SUCCESS &&
      !name.empty()) {
    return name;
  }
  return service_name_;
}

bool InstallServiceWorkItemImpl::SetServiceName(
    const std::wstring& name) const {
  base::win::RegistryKey key;
  // Create and not Open, because the key may not exist yet when the first rename is stored.
  LONG result = key.Create(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                           KEY_WOW64_32KEY | KEY_SET_VALUE);
  // The registry calls return their error, while PLOG prints the thread's last error, so the
  // result is copied there first.
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    PLOG(ERROR) << "key.Open failed";
    return false;
  }
  result = key.WriteValueString(service_name_.c_str(), name);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    PLOG(ERROR) << "key.WriteValue failed";
    return false;
  }
  return true;
}

std::wstring InstallServiceWorkItemImpl::MakeUniqueServiceName() const {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  wchar_t suffix[32];
  // The file time in hex, at most 16 digits and a NUL. A high part of 0x1db and a low part of 0x2a
  // give "1db2a", without padding between the two.
  std::swprintf(suffix, std::size(suffix), L"%lx%lx",
                static_cast<unsigned long>(now.dwHighDateTime),
                static_cast<unsigned long>(now.dwLowDateTime));
  return service_name_ + suffix;
}

bool InstallServiceWorkItemImpl::CreateAndSetUniqueServiceName() const {
  return SetServiceName(MakeUniqueServiceName());
}

// Builds the state that both a new and an existing service should have. It has to run after a
// rename is stored, since the display name contains the name in use.
ServiceConfig InstallServiceWorkItemImpl::DesiredConfig() const {
  ServiceConfig config;
  config.type = SERVICE_WIN32_OWN_PROCESS;
  config.start_type = start_type_;
  config.error_control = SERVICE_ERROR_NORMAL;
  config.image_path = service_command_line_.ToString();
  // std::end lies past the literal's implicit NUL, which supplies the second of the two NULs the
  // multi-string needs.
  config.dependencies.assign(std::begin(kDependencies),
                             std::end(kDependencies));
  // Display names must be unique in the service database too. With the name in use in brackets, a
  // replacement can be created while the old service still exists.
  config.display_name = display_name_ + L" (" + GetCurrentServiceName() + L")";
  return config;
}

// The rollback fields are already set when the COM step fails, so Undo can still revert the
// service in that case.
bool InstallServiceWorkItemImpl::Perform() {
  if (!InstallOrUpgradeService())
    return false;
  return RegisterComEntries();
}

bool InstallServiceWorkItemImpl::InstallOrUpgradeService() {
  // The handle stays open after this method, since Undo may have to create a service through it.
  scm_.Reset(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW,
                              SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!scm_.IsValid()) {
    // Saved first, because logging may change the last error before it is recorded.
    const DWORD error = ::GetLastError();
    PLOG(ERROR) << "::OpenSCManager Failed";
    RecordScm("OpenSCManager", error);
    return false;
  }
  RecordScm("OpenSCManager", 0);

  service_.Reset(::OpenServiceW(scm_.Get(), GetCurrentServiceName().c_str(),
                                kServiceAccess));
  RecordScm("OpenService", service_.IsValid() ? 0 : ::GetLastError());
  if (service_.IsValid()) {
    // UpgradeService also fails for a service that opens but is marked for delete; that case goes
    // on to the replacement below.
    if (UpgradeService())
      return true;
    LOG(ERROR) << "Failed to upgrade service " << GetCurrentServiceName();
  } else {
    VPLOG(1) << "Attempting to install new service following failure to open";
    if (InstallNewService())
      return true;
    PLOG(ERROR) << "Failed to install service " << GetCurrentServiceName();
  }

  // The name may be held by a service marked for delete: go on under a new
  // one, which the registry value records.
  previous_service_name_ = GetCurrentServiceName();
  // Stored before the install, because CreateService and DesiredConfig take the name from the
  // registry.
  if (!CreateAndSetUniqueServiceName())
    PLOG(ERROR) << "Failed to create and set unique service name";
  // CreateService puts the new handle into service_, which would close the old one. Moving it out
  // keeps the old service reachable for the delete.
  ScopedScHandle old_service = std::move(service_);
  if (InstallNewService()) {
    // The old service is deleted only once its replacement exists. A false result means that it is
    // still there or was never opened, and Undo then just points the registry value back at its
    // name.
    if (!DeleteService(std::move(old_service)))
      previous_service_remains_ = true;
    return true;
  }
  PLOG(ERROR) << "Failed to install service with new name "
              << GetCurrentServiceName();
  return false;
}

bool InstallServiceWorkItemImpl::InstallNewService() {
  if (!CreateService(DesiredConfig()))
    return false;
  // Set only after the creation succeeded, so Undo does not delete a service that this object did
  // not create.
  rollback_new_service_ = true;
  SetDescription();
  return true;
}

bool InstallServiceWorkItemImpl::CreateService(const ServiceConfig& config) {
  // The null account name makes the service run as LocalSystem. The other nulls mean no load order
  // group, no tag and no password.
  SC_HANDLE service = ::CreateServiceW(
      scm_.Get(), GetCurrentServiceName().c_str(), config.display_name.c_str(),
      kServiceAccess, config.type, config.start_type, config.error_control,
      config.image_path.c_str(), nullptr, nullptr,
      config.dependencies.empty() ? nullptr : config.dependencies.data(),
      nullptr, nullptr);
  if (!service) {
    const DWORD error = ::GetLastError();
    PLOG(WARNING) << "Failed to create service " << GetCurrentServiceName();
    RecordScm("CreateService", error);
    return false;
  }
  RecordScm("CreateService", 0);
  service_.Reset(service);
  return true;
}

bool InstallServiceWorkItemImpl::QueryServiceConfig(ServiceConfig* config) {
  // 8192 bytes is the largest size QueryServiceConfigW accepts, so no second call with a bigger
  // buffer is needed. The texts in the result point into this buffer and are therefore copied
  // before it goes away.
  std::vector<BYTE> buffer(8192, 0);
  auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  if (!::QueryServiceConfigW(service_.Get(), query,
                             static_cast<DWORD>(buffer.size()), &needed)) {
    const DWORD error = ::GetLastError();
    PLOG(ERROR) << "QueryServiceConfig failed " << GetCurrentServiceName();
    RecordScm("QueryServiceConfig", error);
    return false;
  }
  RecordScm("QueryServiceConfig", 0);
  config->type = query->dwServiceType;
  config->start_type = query->dwStartType;
  config->error_control = query->dwErrorControl;
  config->image_path = query->lpBinaryPathName ? query->lpBinaryPathName : L"";
  config->dependencies = MultiString(query->lpDependencies);
  config->display_name = query->lpDisplayName ? query->lpDisplayName : L"";
  return true;
}

bool InstallServiceWorkItemImpl::UpgradeService() {
  ServiceConfig current;
  if (!QueryServiceConfig(&current))
    return false;
  // Starts from the full wanted state and blanks each field that already matches. If only the
  // start type differs, the numbers become SERVICE_NO_CHANGE except start_type and the texts
  // become empty, so one call changes just that field.
  ServiceConfig changes = DesiredConfig();
  if (changes.type == current.type)
    changes.type = SERVICE_NO_CHANGE;
  if (changes.start_type == current.start_type)
    changes.start_type = SERVICE_NO_CHANGE;
  if (changes.error_control == current.error_control)
    changes.error_control = SERVICE_NO_CHANGE;
  // Paths are compared without regard to case, so a difference in case alone does not count as a
  // change.
  if (::_wcsicmp(changes.image_path.c_str(), current.image_path.c_str()) == 0)
    changes.image_path.clear();
  if (::_wcsicmp(changes.display_name.c_str(), current.display_name.c_str()) ==
      0) {
    changes.display_name.clear();
  }
  if (changes.dependencies == current.dependencies)
    changes.dependencies.clear();

  bool result = false;
  if (changes.type == SERVICE_NO_CHANGE &&
      changes.start_type == SERVICE_NO_CHANGE &&
      changes.error_control == SERVICE_NO_CHANGE &&
      changes.image_path.empty() && changes.dependencies.empty() &&
      changes.display_name.empty()) {
    // Nothing to change, but the call tells whether the service is usable
    // (one marked for delete refuses it).
    changes.display_name = current.display_name;
    result = ChangeServiceConfig(changes);
  } else {
    // Saved before the call, as it is also needed when the change fails: the service is then
    // replaced, and Undo may recreate it from this copy.
    previous_config_ = current;
    result = ChangeServiceConfig(changes);
    // Left unset after a failed change, since Undo has nothing to put back on this service then.
    if (result)
      rollback_existing_service_ = true;
  }
  // The description is not part of the comparison above, so it is written on each upgrade.
  SetDescription();
  return result;
}

bool InstallServiceWorkItemImpl::ChangeServiceConfig(
    const ServiceConfig& config) {
  // A null text or SERVICE_NO_CHANGE leaves the setting alone, which is how the empty fields of
  // ServiceConfig get their meaning. The account, password and load order group are not touched.
  if (!::ChangeServiceConfigW(
          service_.Get(), config.type, config.start_type, config.error_control,
          config.image_path.empty() ? nullptr : config.image_path.c_str(),
          nullptr, nullptr,
          config.dependencies.empty() ? nullptr : config.dependencies.data(),
          nullptr, nullptr,
          config.display_name.empty() ? nullptr
                                      : config.display_name.c_str())) {
    const DWORD error = ::GetLastError();
    PLOG(WARNING) << "Failed to change service config "
                  << GetCurrentServiceName();
    RecordScm("ChangeServiceConfig", error);
    return false;
  }
  RecordScm("ChangeServiceConfig", 0);
  return true;
}

// A failure is logged and recorded but not returned, so a missing description does not fail the
// install.
void InstallServiceWorkItemImpl::SetDescription() {
  if (description_.empty())
    return;
  SERVICE_DESCRIPTIONW description = {
      const_cast<wchar_t*>(description_.c_str())};
  if (!::ChangeServiceConfig2W(service_.Get(), SERVICE_CONFIG_DESCRIPTION,
                               &description)) {
    const DWORD error = ::GetLastError();
    PLOG(WARNING) << "Failed to set service description: "
                  << GetCurrentServiceName() << ": " << description_;
    RecordScm("ChangeServiceConfig2", error);
    return;
  }
  RecordScm("ChangeServiceConfig2", 0);
}

bool InstallServiceWorkItemImpl::DeleteService(ScopedScHandle service) {
  // Without a handle the service counts as not deleted. InstallOrUpgradeService relies on this
  // when the old service could not be opened.
  if (!service.IsValid())
    return false;
  if (::DeleteService(service.Get())) {
    RecordScm("DeleteService", 0);
    return true;
  }
  const DWORD error = ::GetLastError();
  PLOG(WARNING) << "DeleteService failed " << GetCurrentServiceName();
  RecordScm("DeleteService", error);
  // It goes away when its last handle closes.
  return error == ERROR_SERVICE_MARKED_FOR_DELETE;
}

// Queues registry items for each class and interface and runs them as one list. Within the list a
// key is created before its values are set.
bool InstallServiceWorkItemImpl::RegisterComEntries() {
  const std::wstring service_name = GetCurrentServiceName();
  const std::wstring parameters = com_service_command_line_.ArgumentsToString();
  for (const GUID& clsid : clsids_) {
    const std::wstring clsid_key = ComKey(L"CLSID", clsid);
    // The class GUID also serves as the AppID, so each class gets an AppID key of its own that
    // names the service.
    const std::wstring appid_key = ComKey(L"AppID", clsid);
    com_registration_->AppendCreateRegKeyItem(HKEY_LOCAL_MACHINE, clsid_key, 0);
    com_registration_->AppendSetRegValueItem(
        HKEY_LOCAL_MACHINE, clsid_key, 0, L"AppID",
        base::win::GuidToString(clsid), true);
    com_registration_->AppendCreateRegKeyItem(HKEY_LOCAL_MACHINE, appid_key, 0);
    com_registration_->AppendSetRegValueItem(
        HKEY_LOCAL_MACHINE, appid_key, 0, L"LocalService", service_name, true);
    if (!parameters.empty()) {
      com_registration_->AppendSetRegValueItem(HKEY_LOCAL_MACHINE, appid_key, 0,
                                               L"ServiceParameters", parameters,
                                               true);
    } else {
      // Parameters left by an earlier install would otherwise still be passed when COM starts the
      // service.
      com_registration_->AppendDeleteRegValueItem(HKEY_LOCAL_MACHINE, appid_key,
                                                  0, L"ServiceParameters");
    }
  }
  for (const GUID& iid : iids_) {
    const std::wstring iid_string = base::win::GuidToString(iid);
    const std::wstring interface_key = ComKey(L"Interface", iid);
    // 32-bit and 64-bit clients look interfaces up in separate registry views, so the marshaler
    // entries go into both.
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      const std::wstring proxy_key = interface_key + L"\\ProxyStubClsid32";
      com_registration_->AppendCreateRegKeyItem(HKEY_LOCAL_MACHINE, proxy_key,
                                                view);
      com_registration_->AppendSetRegValueItem(
          HKEY_LOCAL_MACHINE, proxy_key, view, L"",
          std::wstring(kTypeLibMarshaler), true);
      const std::wstring typelib_key = interface_key + L"\\TypeLib";
      com_registration_->AppendCreateRegKeyItem(HKEY_LOCAL_MACHINE, typelib_key,
                                                view);
      // The interface GUID doubles as the type library's ID; the keys under TypeLib below use the
      // same GUID.
      com_registration_->AppendSetRegValueItem(HKEY_LOCAL_MACHINE, typelib_key,
                                               view, L"", iid_string, true);
      com_registration_->AppendSetRegValueItem(HKEY_LOCAL_MACHINE, typelib_key,
                                               view, L"Version",
                                               std::wstring(L"1.0"), true);
      com_registration_->AppendSetRegValueItem(
          HKEY_LOCAL_MACHINE, interface_key, view, L"",
          L"Interface " + iid_string, true);
    }
    const std::wstring typelib_version = ComKey(L"TypeLib", iid) + L"\\1.0";
    // The "0" in the path is the neutral language. Both platform keys name the service program, so
    // the type library is looked up in that file by clients of either bitness.
    for (const wchar_t* platform : {L"\\0\\win32", L"\\0\\win64"}) {
      const std::wstring key = typelib_version + platform;
      com_registration_->AppendCreateRegKeyItem(HKEY_LOCAL_MACHINE, key, 0);
      com_registration_->AppendSetRegValueItem(
          HKEY_LOCAL_MACHINE, key, 0, L"",
          service_command_line_.GetProgram().value(), true);
    }
    com_registration_->AppendSetRegValueItem(
        HKEY_LOCAL_MACHINE, typelib_version, 0, L"",
        L"TypeLib for Interface " + iid_string, true);
  }
  // Nothing is written before this point. The list is a member so that Undo can roll back the same
  // items.
  return ExecuteWorkItem(com_registration_.get());
}

// Goes backwards through Perform: first the COM entries, then the service. It needs the handles
// that Perform left in scm_ and service_.
void InstallServiceWorkItemImpl::Undo() {
  RollbackWorkItem(com_registration_.get());
  if (rollback_existing_service_) {
    // previous_config_ holds the whole queried configuration, not just the fields that changed. No
    // rename took place on this path, so the registry value needs no care.
    ChangeServiceConfig(previous_config_);
    return;
  }
  if (!rollback_new_service_)
    return;
  // Moving the handle in closes it when the call returns; a handle left open would keep the
  // deleted service in the database.
  DeleteService(std::move(service_));
  // Empty means that the first attempt to install succeeded, so there was no older service to
  // bring back.
  if (previous_service_name_.empty())
    return;
  if (previous_service_remains_) {
    if (!SetServiceName(previous_service_name_)) {
      PLOG(ERROR) << "Failed to restore service name to "
                  << previous_service_name_;
    }
    return;
  }
  // The old service is gone and its name may still be taken.
  if (!CreateAndSetUniqueServiceName())
    PLOG(ERROR) << "Failed to create and set unique service name";
  // CreateService and not InstallNewService, which would apply the new configuration and
  // description instead of the old configuration.
  CreateService(previous_config_);
}

void InstallServiceWorkItemImpl::DeleteComEntries() {
  for (const GUID& clsid : clsids_) {
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, ComKey(L"CLSID", clsid), 0);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, ComKey(L"AppID", clsid), 0);
  }
  for (const GUID& iid : iids_) {
    // The interface keys were written in both views, so each view is cleared on its own.
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, ComKey(L"Interface", iid),
                      KEY_WOW64_32KEY);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, ComKey(L"Interface", iid),
                      KEY_WOW64_64KEY);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, ComKey(L"TypeLib", iid), 0);
  }
}

// Returns true only when the service is deleted and the registry value is gone or was never there.
// A service that cannot be opened gives false.
bool InstallServiceWorkItemImpl::DeleteServiceImpl() {
  // Done first, so the COM entries go even if the service cannot be deleted, and COM no longer
  // finds the service through them.
  DeleteComEntries();
  scm_.Reset(
      ::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
  if (!scm_.IsValid()) {
    RecordScm("OpenSCManager", ::GetLastError());
    return false;
  }
  RecordScm("OpenSCManager", 0);
  ScopedScHandle service(::OpenServiceW(
      scm_.Get(), GetCurrentServiceName().c_str(), kServiceAccess));
  RecordScm("OpenService", service.IsValid() ? 0 : ::GetLastError());
  if (!service.IsValid() || !DeleteService(std::move(service)))
    return false;

  // The value goes last because it is the only record of a renamed service: if it went first and
  // the delete failed, a later try would look for service_name_ instead.
  base::win::RegistryKey key;
  LONG result = key.Open(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                         KEY_WOW64_32KEY | KEY_SET_VALUE);
  // A service that was never renamed may have no key or value here, so their absence counts as
  // success.
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND)
    return true;
  if (result == ERROR_SUCCESS)
    result = key.DeleteValue(service_name_.c_str());
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND ||
         result == ERROR_PATH_NOT_FOUND;
}

}  // namespace installer
