/*
 * Answers which embedded type library describes a COM interface by searching one static table.
 * Each row pairs an interface id with two resource ids, one for a user-scope process and one for a
 * system-scope process, and the two row builders decide whether these differ.
 * TypeLibIndexForInterface finds the row by interface id, then picks the column by the scope of
 * the running process. Resource ids 1 to 3 stand for the user-scope copies and 4 to 6 for the
 * system-scope copies of the same libraries, so where a pair differs, it differs by three.
 */
#include "brisel/updater/win/setup/setup_util.h"

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"

namespace updater {
namespace {

// A row whose library has one copy per scope and declares the interface in
// the copy of the process's own scope.
constexpr TypeLibIndexEntry ByProcessScope(const IID* iid,
                                           const wchar_t* user_index,
                                           const wchar_t* system_index) {
  return {iid, user_index, system_index};
}

// A row whose interface is named for one scope, User or System, and is looked up in a single
// library copy. Both columns get the same id: IUpdaterSystem answers 4 even in a user-scope
// process.
constexpr TypeLibIndexEntry Fixed(const IID* iid, const wchar_t* index) {
  return {iid, index, index};
}

}  // namespace

// The array size must match the number of rows. A row too many does not compile, but a row too few
// leaves a last entry of null pointers, which the lookup would dereference once a search ran past
// the real rows. The first match wins, so a second row for the same interface would never be used.
const std::array<TypeLibIndexEntry, 60> kTypeLibIndexes = {{
    ByProcessScope(&__uuidof(IUpdaterAppState), L"1", L"4"),

    Fixed(&__uuidof(IUpdaterUser), L"1"),
    Fixed(&__uuidof(IUpdater2User), L"1"),
    Fixed(&__uuidof(IUpdateStateUser), L"1"),
    Fixed(&__uuidof(ICompleteStatusUser), L"1"),
    Fixed(&__uuidof(IUpdaterObserverUser), L"1"),
    Fixed(&__uuidof(IUpdaterCallbackUser), L"1"),
    Fixed(&__uuidof(IUpdaterAppStateUser), L"1"),
    Fixed(&__uuidof(IUpdaterAppStatesCallbackUser), L"1"),
    Fixed(&__uuidof(IFerrowUpdaterUser), L"1"),

    Fixed(&__uuidof(IUpdaterSystem), L"4"),
    Fixed(&__uuidof(IUpdater2System), L"4"),
    Fixed(&__uuidof(IUpdateStateSystem), L"4"),
    Fixed(&__uuidof(ICompleteStatusSystem), L"4"),
    Fixed(&__uuidof(IUpdaterObserverSystem), L"4"),
    Fixed(&__uuidof(IUpdaterCallbackSystem), L"4"),
    Fixed(&__uuidof(IUpdaterAppStateSystem), L"4"),
    Fixed(&__uuidof(IUpdaterAppStatesCallbackSystem), L"4"),
    Fixed(&__uuidof(IFerrowUpdaterSystem), L"4"),

    Fixed(&__uuidof(IUpdaterInternalUser), L"2"),
    Fixed(&__uuidof(IUpdaterInternalCallbackUser), L"2"),
    Fixed(&__uuidof(IUpdaterInternalSystem), L"5"),
    Fixed(&__uuidof(IUpdaterInternalCallbackSystem), L"5"),

    // The unscoped legacy interfaces. The user-scope legacy library does not
    // declare the process launchers; their rows still name it there, as
    // registration has always written them.
    ByProcessScope(&__uuidof(IZemblaUpdate3Web), L"3", L"6"),
    ByProcessScope(&__uuidof(IAppBundleWeb), L"3", L"6"),
    ByProcessScope(&__uuidof(IAppWeb), L"3", L"6"),
    ByProcessScope(&__uuidof(IAppVersionWeb), L"3", L"6"),
    ByProcessScope(&__uuidof(ICurrentState), L"3", L"6"),
    ByProcessScope(&__uuidof(IAppCommandWeb), L"3", L"6"),
    ByProcessScope(&__uuidof(IPolicyStatus), L"3", L"6"),
    ByProcessScope(&__uuidof(IPolicyStatus2), L"3", L"6"),
    ByProcessScope(&__uuidof(IPolicyStatus3), L"3", L"6"),
    ByProcessScope(&__uuidof(IPolicyStatus4), L"3", L"6"),
    ByProcessScope(&__uuidof(IPolicyStatusValue), L"3", L"6"),
    ByProcessScope(&__uuidof(IProcessLauncher), L"3", L"6"),
    ByProcessScope(&__uuidof(IProcessLauncher2), L"3", L"6"),

    Fixed(&__uuidof(IZemblaUpdate3WebUser), L"3"),
    Fixed(&__uuidof(IAppBundleWebUser), L"3"),
    Fixed(&__uuidof(IAppWebUser), L"3"),
    Fixed(&__uuidof(IAppVersionWebUser), L"3"),
    Fixed(&__uuidof(ICurrentStateUser), L"3"),
    Fixed(&__uuidof(IAppCommandWebUser), L"3"),
    Fixed(&__uuidof(IPolicyStatusUser), L"3"),
    Fixed(&__uuidof(IPolicyStatus2User), L"3"),
    Fixed(&__uuidof(IPolicyStatus3User), L"3"),
    Fixed(&__uuidof(IPolicyStatus4User), L"3"),
    Fixed(&__uuidof(IPolicyStatusValueUser), L"3"),

    Fixed(&__uuidof(IZemblaUpdate3WebSystem), L"6"),
    Fixed(&__uuidof(IAppBundleWebSystem), L"6"),
    Fixed(&__uuidof(IAppWebSystem), L"6"),
    Fixed(&__uuidof(IAppVersionWebSystem), L"6"),
    Fixed(&__uuidof(ICurrentStateSystem), L"6"),
    Fixed(&__uuidof(IAppCommandWebSystem), L"6"),
    Fixed(&__uuidof(IPolicyStatusSystem), L"6"),
    Fixed(&__uuidof(IPolicyStatus2System), L"6"),
    Fixed(&__uuidof(IPolicyStatus3System), L"6"),
    Fixed(&__uuidof(IPolicyStatus4System), L"6"),
    Fixed(&__uuidof(IPolicyStatusValueSystem), L"6"),
    Fixed(&__uuidof(IProcessLauncherSystem), L"6"),
    Fixed(&__uuidof(IProcessLauncher2System), L"6"),
}};

std::wstring TypeLibIndexForInterface(REFIID iid) {
  const bool system_process = IsSystemScope();
  const auto index =
      std::find_if(kTypeLibIndexes.begin(), kTypeLibIndexes.end(),
                   [&iid](const TypeLibIndexEntry& entry) {
                     // Compares the GUID values, not their addresses: the caller's reference need
                     // not be the object that the table points to.
                     return ::IsEqualGUID(*entry.iid, iid);
                   });
  // LOG(FATAL) does not return, which is what keeps the end iterator from being dereferenced
  // below.
  if (index == kTypeLibIndexes.end()) {
    const std::wstring iid_text = StringFromGuid(iid);
    VLOG(1) << "index == kTypeLibIndexes.end() for interface: " << iid_text;
    // Every caller passes an interface of the catalogue: a miss is a bug,
    // and the fatal line names the interface as the verbose one does.
    LOG(FATAL) << "index == kTypeLibIndexes.end() for interface: " << iid_text;
  }
  // For IAppWeb this gives 3 in a user-scope process and 6 in a system-scope one; for IAppWebUser
  // it gives 3 in both.
  return system_process ? index->index_in_system_process
                        : index->index_in_user_process;
}

}  // namespace updater
