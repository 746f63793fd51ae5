// What COM needs in the registry to reach a version's servers: the
// interfaces (type-library marshalling and the library inside the
// executable), the classes (a local server in the user scope, a Windows
// service in the system scope) and the legacy ProgIDs; and the user
// scope's run-at-startup value. Writers append work items so that a failed
// setup rolls them back with the rest of its list.
#ifndef BRISEL_UPDATER_WIN_SETUP_REGISTRATION_H_
#define BRISEL_UPDATER_WIN_SETUP_REGISTRATION_H_

#include <windows.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "brisel/updater/updater_scope.h"

namespace installer {
class WorkItemList;
}

namespace updater {

// Below HKEY_CURRENT_USER.
inline constexpr wchar_t kRunAtStartupKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Below HKEY_LOCAL_MACHINE: where the services' install item keeps their
// current names.
inline constexpr wchar_t kServiceRegistryPath[] =
    L"Software\\Brackenfold\\Update\\";

struct InterfaceEntry {
  IID iid;
  // As the type library declares it.
  std::wstring name;
};

// The lists are fixed when the program is built; a scope other than user or
// system ends the process.
std::vector<InterfaceEntry> GetInternalServerInterfaces(UpdaterScope scope);
std::vector<InterfaceEntry> GetActiveServerInterfaces(UpdaterScope scope);
// In registration order.
std::vector<CLSID> GetInternalServerClasses(UpdaterScope scope);
std::vector<CLSID> GetActiveServerClasses(UpdaterScope scope);

// Empty for a class without a ProgID.
std::wstring GetProgIdForClsid(REFCLSID clsid);

// Relative to the scope's root key.
std::wstring ComInterfaceKeyPath(REFIID iid);
// Named by the interface id: each interface has a library entry of its own.
std::wstring ComTypeLibKeyPath(REFIID iid);
std::wstring ComClassKeyPath(REFCLSID clsid);
std::wstring ProgIdKeyPath(const std::wstring& progid);
std::wstring AppIdKeyPath(REFCLSID clsid);

// The interface's keys in both views and its type library, which lies in
// `typelib_exe_path` under the interface's resource index.
void AppendComInterfaceItems(HKEY root,
                             const base::FilePath& typelib_exe_path,
                             REFIID iid,
                             const std::wstring& interface_name,
                             installer::WorkItemList* list);

// Writes the interface entries of the scope's internal or active server for
// this version's executable at once; entries written before a failure stay.
bool InstallComInterfaces(UpdaterScope scope, bool is_internal);

// Whether every key of those entries opens in both views; logs each one that
// does not.
bool AreComInterfacesPresent(UpdaterScope scope, bool is_internal);

// The class key (rewritten) and its local-server command line.
void AppendComServerClassItems(HKEY root,
                               REFCLSID clsid,
                               const base::FilePath& com_server_path,
                               bool is_internal,
                               installer::WorkItemList* list);

// The class's ProgID (rewritten); nothing for a class without one.
void AppendProgIdItems(UpdaterScope scope,
                       REFCLSID clsid,
                       installer::WorkItemList* list);

// User scope, below HKEY_CURRENT_USER: the local server of the internal or
// active classes, their ProgIDs and the interfaces.
void AppendComServerRegistration(const base::FilePath& com_server_path,
                                 bool is_internal,
                                 installer::WorkItemList* list);

// System scope, below HKEY_LOCAL_MACHINE, for an administrator: the Windows
// service of the internal or active server, the ProgIDs and the interfaces.
void AppendComServiceRegistration(const base::FilePath& com_service_path,
                                  bool is_internal,
                                  installer::WorkItemList* list);

// The value `name` of HKEY_CURRENT_USER's Run key set to `command_line`.
void RegisterUserRunAtStartup(const std::wstring& name,
                              const base::CommandLine& command_line,
                              installer::WorkItemList* list);
// Deletes the value at once; a missing key or value is success.
bool UnregisterUserRunAtStartup(const std::wstring& name);

// The local-server, service and COM-service command lines of the entries.
base::CommandLine GetComServerCommandLine(const base::FilePath& exe_path,
                                          bool is_internal);
base::CommandLine GetComServiceCommandLine(const base::FilePath& exe_path,
                                           bool is_internal);
base::CommandLine GetComServiceSwitch();

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_REGISTRATION_H_
