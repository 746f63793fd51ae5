// Setup's shared helpers: which of the updater program's six embedded type
// libraries declares an interface, for the registration of interfaces and
// for the dual COM classes that load their type descriptions.
#ifndef BRISEL_UPDATER_WIN_SETUP_SETUP_UTIL_H_
#define BRISEL_UPDATER_WIN_SETUP_SETUP_UTIL_H_

#include <windows.h>

#include <array>
#include <string>

namespace updater {

// One interface and the resource id ("1" to "6") of the type library that
// declares it, in a user-scope and in a system-scope process. The two
// differ only for the unscoped interfaces, which stand in both copies of
// their library.
struct TypeLibIndexEntry {
  const IID* iid;
  const wchar_t* index_in_user_process;
  const wchar_t* index_in_system_process;
};

extern const std::array<TypeLibIndexEntry, 60> kTypeLibIndexes;

// The resource id of the type library that declares `iid` in this
// process's scope. An interface the table lacks is a programming error that
// ends the process.
std::wstring TypeLibIndexForInterface(REFIID iid);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_SETUP_UTIL_H_
