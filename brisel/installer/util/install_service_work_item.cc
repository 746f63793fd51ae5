/*
 * Forwards the work item's two steps to an InstallServiceWorkItemImpl that it owns, which keeps
 * the Service Control Manager and registry code out of the public header. Perform and Undo have to
 * reach the same impl object, since what Undo reverts is recorded there during Perform. The two
 * free functions instead build a short-lived impl from the names and GUIDs alone.
 */
#include "brisel/installer/util/install_service_work_item.h"

#include "brisel/installer/util/install_service_work_item_impl.h"

namespace installer {

InstallServiceWorkItem::InstallServiceWorkItem(
    const std::wstring& service_name,
    const std::wstring& display_name,
    const std::wstring& description,
    DWORD start_type,
    const base::CommandLine& service_command_line,
    const base::CommandLine& com_service_command_line,
    const std::wstring& registry_path,
    const std::vector<GUID>& clsids,
    const std::vector<GUID>& iids)
    : impl_(
          std::make_unique<InstallServiceWorkItemImpl>(service_name,
                                                       display_name,
                                                       description,
                                                       start_type,
                                                       service_command_line,
                                                       com_service_command_line,
                                                       registry_path,
                                                       clsids,
                                                       iids)) {}

// Defaulted here and not in the header, because the unique_ptr can only delete the impl where its
// type is complete.
InstallServiceWorkItem::~InstallServiceWorkItem() = default;

bool InstallServiceWorkItem::Perform() {
  return impl_->Perform();
}

void InstallServiceWorkItem::Undo() {
  impl_->Undo();
}

std::wstring GetCurrentServiceName(const std::wstring& service_name,
                                   const std::wstring& registry_path) {
  // The lookup touches only the registry value, so empty GUID lists are enough.
  return InstallServiceWorkItemImpl(service_name, registry_path, {}, {})
      .GetCurrentServiceName();
}

bool DeleteInstalledService(const std::wstring& service_name,
                            const std::wstring& registry_path,
                            const std::vector<GUID>& clsids,
                            const std::vector<GUID>& iids) {
  return InstallServiceWorkItemImpl(service_name, registry_path, clsids, iids)
      .DeleteServiceImpl();
}

}  // namespace installer
