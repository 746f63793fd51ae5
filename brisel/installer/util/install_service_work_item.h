// Installs (or brings up to date) a Windows service together with the COM
// entries that make COM start it for its classes ("LocalService"); the undo
// puts the previous service and registry state back. The name in use is kept
// in a registry value, since a service marked for delete keeps its name taken
// and a replacement gets a unique one.
#ifndef BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
#define BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "brisel/installer/util/work_item.h"

namespace installer {

class InstallServiceWorkItemImpl;

class InstallServiceWorkItem : public WorkItem {
 public:
  // `service_name` is also the name of the value under HKLM\`registry_path`
  // (32-bit view) that holds the name in use; `com_service_command_line`
  // holds only the switches COM passes to the service.
  InstallServiceWorkItem(const std::wstring& service_name,
                         const std::wstring& display_name,
                         const std::wstring& description,
                         DWORD start_type,
                         const base::CommandLine& service_command_line,
                         const base::CommandLine& com_service_command_line,
                         const std::wstring& registry_path,
                         const std::vector<GUID>& clsids,
                         const std::vector<GUID>& iids);
  ~InstallServiceWorkItem() override;

 protected:
  bool Perform() override;
  void Undo() override;

 private:
  std::unique_ptr<InstallServiceWorkItemImpl> impl_;
};

// The name the service has now: the value under HKLM\`registry_path`, else
// `service_name`.
std::wstring GetCurrentServiceName(const std::wstring& service_name,
                                   const std::wstring& registry_path);

// Removes a service installed by InstallServiceWorkItem and its COM entries
// (uninstall); false when the service could not be deleted.
bool DeleteInstalledService(const std::wstring& service_name,
                            const std::wstring& registry_path,
                            const std::vector<GUID>& clsids,
                            const std::vector<GUID>& iids);

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
