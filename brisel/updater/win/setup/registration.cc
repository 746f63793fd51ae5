/*
 * Turns fixed tables of COM interfaces and classes into registry and service changes for an
 * updater version. The table functions pick entries by scope and by internal or active server; the
 * key path helpers turn ids into registry paths; the append functions queue work items on the
 * caller's list, so nothing is written until that list is executed. InstallComInterfaces() is the
 * exception that builds and runs a list of its own, and AreComInterfacesPresent() reads back the
 * keys those items create. Order inside a list matters: stale keys are deleted before new ones are
 * created, and keys are created before their values are set.
 */
#include "brisel/updater/win/setup/registration.h"

#include <shlobj.h>

#include <memory>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "brisel/installer/util/install_service_work_item.h"
#include "brisel/installer/util/registry_util.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/tag/tag_args.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/setup_util.h"
#include "brisel/updater/win/ui/l10n_util.h"
#include "brisel/updater/win/ui/message_ids.h"

// The interface's id and the name its type library gives it.
#define UPDATER_INTERFACE(name) \
  InterfaceEntry {              \
    __uuidof(name), L## #name   \
  }

namespace updater {
namespace {

// The type-library marshaller, the proxy/stub of every interface.
constexpr wchar_t kTypeLibMarshalerClsid[] =
    L"{00020424-0000-0000-C000-000000000046}";
// Serves both as the "Version" value below an interface and as the name of the subkey below the
// type library. COM follows the one to find the other, so both must come from this constant.
constexpr wchar_t kTypeLibVersion[] = L"1.0";
constexpr wchar_t kTypeLibDescriptionPrefix[] = L"QuorviaUpdater TypeLib for ";

// Windows keeps COM's Interface and CLSID keys separately for 32-bit and 64-bit programs. Code
// that loops over this array reaches both sets; a view of 0 elsewhere means the default view of
// the running process.
constexpr REGSAM kBothViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

// For log lines only: a value other than kSystem is printed as "User" and doesn't end the process
// as the table functions do.
const char* ScopeName(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? "System" : "User";
}

// The scope's own variants of the active server's interfaces.
std::vector<InterfaceEntry> ScopedActiveInterfaces(UpdaterScope scope) {
  // There is no default case, so an unexpected value falls out of the switch to the fatal line
  // below. The system list has the counterparts of the user list's 20 entries plus 4 process
  // launcher interfaces, 24 in all. An interface added to one scope usually needs its counterpart
  // in the other.
  switch (scope) {
    case UpdaterScope::kUser:
      return {
          UPDATER_INTERFACE(IUpdateStateUser),
          UPDATER_INTERFACE(IUpdaterUser),
          UPDATER_INTERFACE(IUpdater2User),
          UPDATER_INTERFACE(ICompleteStatusUser),
          UPDATER_INTERFACE(IUpdaterObserverUser),
          UPDATER_INTERFACE(IUpdaterCallbackUser),
          UPDATER_INTERFACE(IUpdaterAppStateUser),
          UPDATER_INTERFACE(IUpdaterAppStatesCallbackUser),
          UPDATER_INTERFACE(IFerrowUpdaterUser),
          UPDATER_INTERFACE(IAppVersionWebUser),
          UPDATER_INTERFACE(ICurrentStateUser),
          UPDATER_INTERFACE(IZemblaUpdate3WebUser),
          UPDATER_INTERFACE(IAppBundleWebUser),
          UPDATER_INTERFACE(IAppWebUser),
          UPDATER_INTERFACE(IAppCommandWebUser),
          UPDATER_INTERFACE(IPolicyStatusUser),
          UPDATER_INTERFACE(IPolicyStatus2User),
          UPDATER_INTERFACE(IPolicyStatus3User),
          UPDATER_INTERFACE(IPolicyStatus4User),
          UPDATER_INTERFACE(IPolicyStatusValueUser),
      };
    case UpdaterScope::kSystem:
      return {
          UPDATER_INTERFACE(IUpdateStateSystem),
          UPDATER_INTERFACE(IUpdaterSystem),
          UPDATER_INTERFACE(IUpdater2System),
          UPDATER_INTERFACE(ICompleteStatusSystem),
          UPDATER_INTERFACE(IUpdaterObserverSystem),
          UPDATER_INTERFACE(IUpdaterCallbackSystem),
          UPDATER_INTERFACE(IUpdaterAppStateSystem),
          UPDATER_INTERFACE(IUpdaterAppStatesCallbackSystem),
          UPDATER_INTERFACE(IFerrowUpdaterSystem),
          UPDATER_INTERFACE(IAppVersionWebSystem),
          UPDATER_INTERFACE(ICurrentStateSystem),
          UPDATER_INTERFACE(IZemblaUpdate3WebSystem),
          UPDATER_INTERFACE(IAppBundleWebSystem),
          UPDATER_INTERFACE(IAppWebSystem),
          UPDATER_INTERFACE(IAppCommandWebSystem),
          UPDATER_INTERFACE(IPolicyStatusSystem),
          UPDATER_INTERFACE(IPolicyStatus2System),
          UPDATER_INTERFACE(IPolicyStatus3System),
          UPDATER_INTERFACE(IPolicyStatus4System),
          UPDATER_INTERFACE(IPolicyStatusValueSystem),
          UPDATER_INTERFACE(IProcessLauncher),
          UPDATER_INTERFACE(IProcessLauncherSystem),
          UPDATER_INTERFACE(IProcessLauncher2),
          UPDATER_INTERFACE(IProcessLauncher2System),
      };
  }
  LOG(FATAL) << "Unexpected scope " << static_cast<int>(scope);
  return {};  // Not reached: the fatal line ends the process.
}

// The one place that maps `is_internal` to an interface table. Registration and the presence check
// both go through it, so they can't disagree about which interfaces belong to a server.
std::vector<InterfaceEntry> ServerInterfaces(UpdaterScope scope,
                                             bool is_internal) {
  return is_internal ? GetInternalServerInterfaces(scope)
                     : GetActiveServerInterfaces(scope);
}

std::vector<CLSID> ServerClasses(UpdaterScope scope, bool is_internal) {
  return is_internal ? GetInternalServerClasses(scope)
                     : GetActiveServerClasses(scope);
}

// Becomes the value of the "service" switch on both the local server and the Windows service
// command line, so the started process can tell which server it is to be.
std::wstring ServiceSwitchValue(bool is_internal) {
  return is_internal ? L"update-internal" : L"update";
}

// The four keys of an interface that COM needs, in the order they are
// checked.
std::vector<std::wstring> InterfaceKeys(REFIID iid) {
  // Has to stay in step with the keys AppendComInterfaceItems() creates. The last entry is the
  // library's top key only; its version and platform subkeys are not part of the check.
  const std::wstring interface_key = ComInterfaceKeyPath(iid);
  return {interface_key, interface_key + L"\\ProxyStubClsid32",
          interface_key + L"\\TypeLib", ComTypeLibKeyPath(iid)};
}

// The entries of every interface of the scope's internal or active server,
// below the scope's root.
void AppendServerInterfaceItems(UpdaterScope scope,
                                bool is_internal,
                                const base::FilePath& typelib_exe_path,
                                installer::WorkItemList* list) {
  // The same executable path is passed for each interface; the resource index added later tells
  // their libraries apart.
  for (const InterfaceEntry& entry : ServerInterfaces(scope, is_internal)) {
    AppendComInterfaceItems(ScopeToRegistryRoot(scope), typelib_exe_path,
                            entry.iid, entry.name, list);
  }
}

}  // namespace

std::vector<InterfaceEntry> GetInternalServerInterfaces(UpdaterScope scope) {
  switch (scope) {
    case UpdaterScope::kUser:
      return {UPDATER_INTERFACE(IUpdaterInternalUser),
              UPDATER_INTERFACE(IUpdaterInternalCallbackUser)};
    case UpdaterScope::kSystem:
      return {UPDATER_INTERFACE(IUpdaterInternalSystem),
              UPDATER_INTERFACE(IUpdaterInternalCallbackSystem)};
  }
  LOG(FATAL) << "Unexpected scope " << static_cast<int>(scope);
  return {};  // Not reached: the fatal line ends the process.
}

std::vector<InterfaceEntry> GetActiveServerInterfaces(UpdaterScope scope) {
  // Scoped entries come first and the ten unscoped ones follow, which gives 20 + 10 = 30
  // interfaces for the user scope and 24 + 10 = 34 for the system scope.
  std::vector<InterfaceEntry> entries = ScopedActiveInterfaces(scope);
  // The unscoped legacy definitions. IUpdaterAppState and IPolicyStatus4
  // have none of their own on purpose.
  const InterfaceEntry legacy[] = {
      UPDATER_INTERFACE(IAppBundleWeb),  UPDATER_INTERFACE(IAppWeb),
      UPDATER_INTERFACE(IAppCommandWeb), UPDATER_INTERFACE(IAppVersionWeb),
      UPDATER_INTERFACE(ICurrentState),  UPDATER_INTERFACE(IZemblaUpdate3Web),
      UPDATER_INTERFACE(IPolicyStatus),  UPDATER_INTERFACE(IPolicyStatus2),
      UPDATER_INTERFACE(IPolicyStatus3), UPDATER_INTERFACE(IPolicyStatusValue),
  };
  entries.insert(entries.end(), std::begin(legacy), std::end(legacy));
  return entries;
}

std::vector<CLSID> GetInternalServerClasses(UpdaterScope scope) {
  switch (scope) {
    case UpdaterScope::kUser:
      return {__uuidof(UpdaterInternalUserClass)};
    case UpdaterScope::kSystem:
      return {__uuidof(UpdaterInternalSystemClass)};
  }
  LOG(FATAL) << "Unexpected scope " << static_cast<int>(scope);
  return {};  // Not reached: the fatal line ends the process.
}

// The system scope has two classes without a user counterpart: the web service class and the
// process launcher. Callers register in the order given here.
std::vector<CLSID> GetActiveServerClasses(UpdaterScope scope) {
  switch (scope) {
    case UpdaterScope::kUser:
      return {__uuidof(UpdaterUserClass), __uuidof(ZemblaUpdate3WebUserClass),
              __uuidof(PolicyStatusUserClass),
              __uuidof(FerrowUpdaterUserClass)};
    case UpdaterScope::kSystem:
      return {__uuidof(UpdaterSystemClass),
              __uuidof(ZemblaUpdate3WebSystemClass),
              __uuidof(ZemblaUpdate3WebServiceClass),
              __uuidof(PolicyStatusSystemClass),
              __uuidof(ProcessLauncherClass),
              __uuidof(FerrowUpdaterSystemClass)};
  }
  LOG(FATAL) << "Unexpected scope " << static_cast<int>(scope);
  return {};  // Not reached: the fatal line ends the process.
}

// Two of the classes have a ProgID, one for each scope. ZemblaUpdate3WebServiceClass has none
// although it is a system web class too, so the ProgID resolves to ZemblaUpdate3WebSystemClass.
std::wstring GetProgIdForClsid(REFCLSID clsid) {
  if (::IsEqualCLSID(clsid, __uuidof(ZemblaUpdate3WebSystemClass))) {
    return L"BrackenfoldUpdate.Update3WebMachine";
  }
  if (::IsEqualCLSID(clsid, __uuidof(ZemblaUpdate3WebUserClass))) {
    return L"BrackenfoldUpdate.Update3WebUser";
  }
  return {};
}

// The GUID text carries its own braces, so a path ends like "Interface\{...}" and none are added
// here.
std::wstring ComInterfaceKeyPath(REFIID iid) {
  return L"Software\\Classes\\Interface\\" + StringFromGuid(iid);
}

std::wstring ComTypeLibKeyPath(REFIID iid) {
  return L"Software\\Classes\\TypeLib\\" + StringFromGuid(iid);
}

std::wstring ComClassKeyPath(REFCLSID clsid) {
  return L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
}

std::wstring ProgIdKeyPath(const std::wstring& progid) {
  return L"Software\\Classes\\" + progid;
}

std::wstring AppIdKeyPath(REFCLSID clsid) {
  return L"Software\\Classes\\AppID\\" + StringFromGuid(clsid);
}

// Yields the program followed by the switches "server" and "service", the latter with the value
// "update-internal" or "update". COM starts a local server with exactly the text stored in the
// registry, so a change here reaches only entries that are written again.
base::CommandLine GetComServerCommandLine(const base::FilePath& exe_path,
                                          bool is_internal) {
  base::CommandLine command_line(exe_path);
  command_line.AppendSwitch("server");
  command_line.AppendSwitchWide("service", ServiceSwitchValue(is_internal));
  return command_line;
}

// Differs from the local server's line in that "system" and "windows-service" replace "server".
base::CommandLine GetComServiceCommandLine(const base::FilePath& exe_path,
                                           bool is_internal) {
  base::CommandLine command_line(exe_path);
  command_line.AppendSwitch("system");
  command_line.AppendSwitch("windows-service");
  command_line.AppendSwitchWide("service", ServiceSwitchValue(is_internal));
  return command_line;
}

// Has no program, just the switch, because it is passed to the service item next to the full
// service command line.
base::CommandLine GetComServiceSwitch() {
  base::CommandLine command_line;
  command_line.AppendSwitch("com-service");
  return command_line;
}

// Queues two groups of entries: the interface key with its marshaller and library reference, once
// for each registry view, and then one type library entry with a path for each platform. Calling
// it again for the same interface targets the same keys, since the paths depend on `iid` alone.
void AppendComInterfaceItems(HKEY root,
                             const base::FilePath& typelib_exe_path,
                             REFIID iid,
                             const std::wstring& interface_name,
                             installer::WorkItemList* list) {
  CHECK(list);
  const std::wstring iid_text = StringFromGuid(iid);
  const std::wstring interface_key = ComInterfaceKeyPath(iid);
  const std::wstring proxy_stub_key = interface_key + L"\\ProxyStubClsid32";
  const std::wstring typelib_reference_key = interface_key + L"\\TypeLib";
  // A 32-bit client and a 64-bit client each look the interface up in their own view, so an entry
  // missing from one of them would break marshalling for those clients. Within a view each key is
  // created before its values are set.
  for (const REGSAM view : kBothViews) {
    list->AppendCreateRegKeyItem(root, interface_key, view);
    // An empty value name addresses the key's default value, here and in the calls below.
    list->AppendSetRegValueItem(root, interface_key, view, L"", interface_name,
                                true);
    list->AppendCreateRegKeyItem(root, proxy_stub_key, view);
    list->AppendSetRegValueItem(root, proxy_stub_key, view, L"",
                                kTypeLibMarshalerClsid, true);
    list->AppendCreateRegKeyItem(root, typelib_reference_key, view);
    // The library reference is the interface's own id, because ComTypeLibKeyPath() files the
    // library under that id. Changing one without the other would leave the reference pointing at
    // a key that doesn't exist.
    list->AppendSetRegValueItem(root, typelib_reference_key, view, L"",
                                iid_text, true);
    list->AppendSetRegValueItem(root, typelib_reference_key, view, L"Version",
                                kTypeLibVersion, true);
  }

  // Windows accepts a resource index after a file name as the path of an embedded type library.
  // With an index of 3 the value would end in "updater.exe\3". It is not a real file path, so it
  // can't be tested for existence.
  const std::wstring typelib_path =
      typelib_exe_path.Append(TypeLibIndexForInterface(iid)).value();
  // For an interface id {X} this is "Software\Classes\TypeLib\{X}\1.0".
  const std::wstring version_key =
      ComTypeLibKeyPath(iid) + L"\\" + kTypeLibVersion;
  // Both platform keys get the same path, because a type library holds descriptions and no machine
  // code. The "0" in the key path is the neutral language. For an id {X} the first key is
  // "...\TypeLib\{X}\1.0\0\win32".
  for (const wchar_t* platform : {L"win32", L"win64"}) {
    const std::wstring platform_key = version_key + L"\\0\\" + platform;
    list->AppendCreateRegKeyItem(root, platform_key, 0);
    list->AppendSetRegValueItem(root, platform_key, 0, L"", typelib_path, true);
  }
  // The version key exists once its "win32" subkey was created.
  list->AppendSetRegValueItem(root, version_key, 0, L"",
                              kTypeLibDescriptionPrefix + interface_name, true);
}

// Works on its own list, so the entries are written before it returns and are not part of a
// caller's rollback. It returns false without writing when the versioned directory can't be
// determined, and otherwise returns the result of the list.
bool InstallComInterfaces(UpdaterScope scope, bool is_internal) {
  VLOG(1) << "InstallComInterfaces"
          << ": scope: " << ScopeName(scope)
          << ": is_internal: " << is_internal;
  const std::optional<base::FilePath> versioned_dir =
      GetVersionedInstallDirectory(scope);
  if (!versioned_dir) {
    return false;
  }
  // Built from this version's install directory and not from the path of the running program, so
  // the entries name the installed copy wherever the caller was started from.
  const base::FilePath typelib_exe_path =
      versioned_dir->Append(GetUpdaterExeName());
  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  AppendServerInterfaceItems(scope, is_internal, typelib_exe_path, list.get());
  // Not rolled back on failure: whatever was written still helps COM.
  return installer::ExecuteWorkItem(list.get());
}

// Tests that keys open, not what they contain, so an entry that names another version's executable
// still counts as present. It changes nothing in the registry.
bool AreComInterfacesPresent(UpdaterScope scope, bool is_internal) {
  VLOG(1) << "AreComInterfacesPresent"
          << ": scope: " << ScopeName(scope)
          << ": is_internal: " << is_internal;
  const HKEY root = ScopeToRegistryRoot(scope);
  bool all_present = true;
  for (const InterfaceEntry& entry : ServerInterfaces(scope, is_internal)) {
    // Four paths in two views make eight lookups for an interface; for the two internal interfaces
    // of a scope that is 16.
    for (const std::wstring& path : InterfaceKeys(entry.iid)) {
      for (const REGSAM view : kBothViews) {
        base::win::RegistryKey key;
        // Any error counts as missing, including denied access, not just an absent key.
        if (key.Open(root, path.c_str(), KEY_QUERY_VALUE | view) ==
            ERROR_SUCCESS) {
          continue;
        }
        // The loop goes on after a miss so that the log names each missing key, not just the
        // first.
        all_present = false;
        VLOG(2) << "AreComInterfacesPresent"
                << ": interface entry missing: " << entry.name
                << ": path: " << path << ": key_flag: " << view;
      }
    }
  }
  if (all_present) {
    VLOG(2) << "AreComInterfacesPresent"
            << ": all interfaces present";
  }
  return all_present;
}

// Replaces the class key as a whole: leftovers under it, such as values from an earlier
// registration, go before the new local server entry is written.
void AppendComServerClassItems(HKEY root,
                               REFCLSID clsid,
                               const base::FilePath& com_server_path,
                               bool is_internal,
                               installer::WorkItemList* list) {
  CHECK(list);
  const std::wstring class_key = ComClassKeyPath(clsid);
  // Deletes from both views although the new key is created in the default view only; otherwise an
  // old entry in the other view would survive and keep naming an old server. These items must stay
  // ahead of the create items, or they would remove what was just written.
  for (const REGSAM view : kBothViews) {
    list->AppendDeleteRegKeyItem(root, class_key, view);
  }
  list->AppendCreateRegKeyItem(root, class_key, 0);
  const std::wstring local_server_key = class_key + L"\\LocalServer32";
  list->AppendCreateRegKeyItem(root, local_server_key, 0);
  // The default value of LocalServer32 is the command line COM runs to start the server.
  list->AppendSetRegValueItem(
      root, local_server_key, 0, L"",
      GetComServerCommandLine(com_server_path, is_internal).ToString(), true);
}

// Follows the same pattern as the class items: delete in both views, then create in the default
// view. The ProgID's CLSID subkey leads COM from the readable name to the class id.
void AppendProgIdItems(UpdaterScope scope,
                       REFCLSID clsid,
                       installer::WorkItemList* list) {
  CHECK(list);
  const std::wstring progid = GetProgIdForClsid(clsid);
  // Most classes end here, which lets callers pass each class without checking first.
  if (progid.empty()) {
    return;
  }
  const HKEY root = ScopeToRegistryRoot(scope);
  const std::wstring progid_key = ProgIdKeyPath(progid);
  for (const REGSAM view : kBothViews) {
    list->AppendDeleteRegKeyItem(root, progid_key, view);
  }
  // Only the subkey is created by name; creating it makes the ProgID key above it as well.
  const std::wstring clsid_key = progid_key + L"\\CLSID";
  list->AppendCreateRegKeyItem(root, clsid_key, 0);
  list->AppendSetRegValueItem(root, clsid_key, 0, L"", StringFromGuid(clsid),
                              true);
}

void AppendComServerRegistration(const base::FilePath& com_server_path,
                                 bool is_internal,
                                 installer::WorkItemList* list) {
  CHECK(list);
  // Appends nothing and returns no error, so a caller's list still succeeds and just lacks these
  // entries; the log line is the only sign.
  if (com_server_path.empty()) {
    LOG(ERROR) << "com_server_path is invalid.";
    return;
  }
  // Classes and ProgIDs come first and interfaces last. The executable that serves the classes
  // also holds the type libraries, so one path is used for both.
  for (const CLSID& clsid : ServerClasses(UpdaterScope::kUser, is_internal)) {
    AppendComServerClassItems(HKEY_CURRENT_USER, clsid, com_server_path,
                              is_internal, list);
    AppendProgIdItems(UpdaterScope::kUser, clsid, list);
  }
  AppendServerInterfaceItems(UpdaterScope::kUser, is_internal, com_server_path,
                             list);
}

void AppendComServiceRegistration(const base::FilePath& com_service_path,
                                  bool is_internal,
                                  installer::WorkItemList* list) {
  // The entries go below HKEY_LOCAL_MACHINE and a service is installed, which takes administrator
  // rights. A caller without them ends the process here, before anything is queued.
  CHECK(::IsUserAnAdmin());
  CHECK(list);
  if (com_service_path.empty()) {
    LOG(ERROR) << "com_service_path is invalid.";
    return;
  }
  const base::CommandLine service_command_line =
      GetComServiceCommandLine(com_service_path, is_internal);
  const base::CommandLine com_service_switch = GetComServiceSwitch();

  // Read once, because the same classes are needed for the deletions, the service item and the
  // ProgIDs.
  const std::vector<CLSID> clsids =
      ServerClasses(UpdaterScope::kSystem, is_internal);
  // Clears old class keys in both views ahead of the service item. No class key is created in this
  // function; the ids are handed to that item, and deletions queued after it would erase whatever
  // it had put under them.
  for (const CLSID& clsid : clsids) {
    for (const REGSAM view : kBothViews) {
      list->AppendDeleteRegKeyItem(HKEY_LOCAL_MACHINE, ComClassKeyPath(clsid),
                                   view);
    }
  }

  // The service's display name and description are resolved now, while the list is being built, so
  // they are in the language of the tag at this moment.
  const std::wstring language =
      base::ConvertUTF8ToWide(tagging::GetTagLanguage());
  // The service name is derived from the server kind and this version, so the internal and active
  // servers are told apart by `is_internal`. Both are set to start automatically. The service
  // command line and the COM switch are separate arguments.
  list->AppendWorkItem(std::make_unique<installer::InstallServiceWorkItem>(
      GetServiceName(is_internal, base::Version(kUpdaterVersion)),
      GetLocalizedString(
          is_internal ? kMsgInternalServiceName : kMsgServiceName, language),
      GetLocalizedString(kMsgServiceDescription, language), SERVICE_AUTO_START,
      service_command_line, com_service_switch, kServiceRegistryPath, clsids,
      std::vector<GUID>()));

  // A separate loop after the service item, so that the ProgIDs are queued once the classes they
  // point to have been dealt with. In this scope one class of the active server gets one, and none
  // of the internal server.
  for (const CLSID& clsid : clsids) {
    AppendProgIdItems(UpdaterScope::kSystem, clsid, list);
  }
  AppendServerInterfaceItems(UpdaterScope::kSystem, is_internal,
                             com_service_path, list);
}

// Queues the value only; it is written when the caller executes the list. The name identifies the
// entry, so registering the same name again addresses the same value, and
// UnregisterUserRunAtStartup() needs that same name to remove it.
void RegisterUserRunAtStartup(const std::wstring& name,
                              const base::CommandLine& command_line,
                              installer::WorkItemList* list) {
  CHECK(list);
  VLOG(1) << "RegisterUserRunAtStartup";
  list->AppendSetRegValueItem(HKEY_CURRENT_USER, kRunAtStartupKey, 0, name,
                              command_line.ToString(), true);
}

// Bypasses work items, so unlike the registration above, this removal can't be undone by rolling
// back a list.
bool UnregisterUserRunAtStartup(const std::wstring& name) {
  VLOG(1) << "UnregisterUserRunAtStartup";
  return installer::DeleteRegistryValue(HKEY_CURRENT_USER, kRunAtStartupKey, 0,
                                        name);
}

}  // namespace updater
