// The working part of InstallServiceWorkItem: the Service Control Manager
// calls, the service's name in use, and the COM registration list.
#ifndef BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
#define BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "brisel/installer/util/work_item_list.h"

namespace installer {

// A service configuration; SERVICE_NO_CHANGE numbers and empty texts mean
// "leave as is".
struct ServiceConfig {
  DWORD type = SERVICE_NO_CHANGE;
  DWORD start_type = SERVICE_NO_CHANGE;
  DWORD error_control = SERVICE_NO_CHANGE;
  std::wstring image_path;
  // A multi-string with its final pair of NULs.
  std::vector<wchar_t> dependencies;
  std::wstring display_name;
};

// An owned Service Control Manager handle; replacing it keeps the thread's
// last error.
class ScopedScHandle {
 public:
  ScopedScHandle() = default;
  // Takes ownership: the destructor closes the handle. Null is allowed and stands for a failed
  // open.
  explicit ScopedScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScopedScHandle(ScopedScHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  // Closes the handle held so far and leaves `other` empty.
  ScopedScHandle& operator=(ScopedScHandle&& other) noexcept;
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;
  ~ScopedScHandle() { Reset(); }

  void Reset(SC_HANDLE handle = nullptr);
  SC_HANDLE Get() const { return handle_; }
  bool IsValid() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_ = nullptr;
};

// One object serves one Perform and its Undo, since the handles and rollback fields carry state
// from the first to the second. Copying is ruled out because of that owned state.
class InstallServiceWorkItemImpl {
 public:
  InstallServiceWorkItemImpl(const std::wstring& service_name,
                             const std::wstring& display_name,
                             const std::wstring& description,
                             DWORD start_type,
                             const base::CommandLine& service_command_line,
                             const base::CommandLine& com_service_command_line,
                             const std::wstring& registry_path,
                             const std::vector<GUID>& clsids,
                             const std::vector<GUID>& iids);
  InstallServiceWorkItemImpl(const std::wstring& service_name,
                             const std::wstring& registry_path,
                             const std::vector<GUID>& clsids,
                             const std::vector<GUID>& iids);
  InstallServiceWorkItemImpl(const InstallServiceWorkItemImpl&) = delete;
  InstallServiceWorkItemImpl& operator=(const InstallServiceWorkItemImpl&) =
      delete;
  ~InstallServiceWorkItemImpl();

  bool Perform();
  void Undo();
  bool DeleteServiceImpl();

  std::wstring GetCurrentServiceName() const;

 private:
  bool InstallOrUpgradeService();
  bool InstallNewService();
  // Creates the service under the name the registry gives at that moment and leaves its handle in
  // service_.
  bool CreateService(const ServiceConfig& config);
  // Needs service_ to be open; false sends the caller on to install a replacement.
  bool UpgradeService();
  bool QueryServiceConfig(ServiceConfig* config);
  bool ChangeServiceConfig(const ServiceConfig& config);
  void SetDescription();
  // Takes over `service` and closes it.
  bool DeleteService(ScopedScHandle service);
  bool SetServiceName(const std::wstring& name) const;
  std::wstring MakeUniqueServiceName() const;
  bool CreateAndSetUniqueServiceName() const;
  ServiceConfig DesiredConfig() const;
  bool RegisterComEntries();
  void DeleteComEntries();

  // Empty until RegisterComEntries fills it, then kept so that Undo can roll the entries back.
  std::unique_ptr<WorkItemList> com_registration_;
  // The base name and the name of the registry value. The service may run under a longer name, so
  // Service Control Manager calls use GetCurrentServiceName.
  const std::wstring service_name_;
  const std::wstring display_name_;
  const std::wstring description_;
  const DWORD start_type_ = SERVICE_DEMAND_START;
  const base::CommandLine service_command_line_;
  const base::CommandLine com_service_command_line_;
  const std::wstring registry_path_;
  const std::vector<GUID> clsids_;
  const std::vector<GUID> iids_;
  ScopedScHandle scm_;
  // The service that Perform opened or created last; empty once Undo has moved it out for
  // deletion.
  ScopedScHandle service_;
  // An existing service was changed. Undo then applies previous_config_ and does not look at the
  // fields for a new service.
  bool rollback_existing_service_ = false;
  // A service was created, under the old name or a unique one, and Undo has to delete it.
  bool rollback_new_service_ = false;
  // What the existing service had before the attempt to change it, whether or not that attempt
  // succeeded.
  ServiceConfig previous_config_;
  // Set only when the first attempt failed and a unique name was tried.
  std::wstring previous_service_name_;
  // Tells Undo to restore the old name instead of recreating the service.
  bool previous_service_remains_ = false;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
