/*
 * Checks COM and startup registration at two levels. The first tests compare the interface, class
 * and ProgID lists, key paths and command lines with fixed expectations; the append tests let the
 * registration code fill a recording list and compare its lines, order included, without running
 * the items. The registry tests run real work items, read back registry values and service
 * settings, and then roll back or delete what was written. Expected interface entries are built
 * from the same interface lists and type library lookup that the registration code exposes, so the
 * list tests with literal names anchor the rest. Tests that write below HKEY_LOCAL_MACHINE or
 * install a service skip themselves without administrator rights.
 */
#include "brisel/updater/win/setup/registration.h"

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/uuid.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "brisel/installer/util/registry_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/test/registry_test_util.h"
#include "brisel/installer/util/work_item.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/setup_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using installer::test::HasLine;
using installer::test::HasLineContaining;
using installer::test::KeyExists;
using installer::test::ReadString;

// No test creates this file; the path serves as text in registry values, command lines and the
// service configuration. The space in "Program Files" is why the expected command lines put the
// program in quotes.
constexpr wchar_t kExe[] =
    L"C:\\Program Files\\Brackenfold\\QuorviaUpdater\\152.4.0.30\\updater.exe";

// Any root other than HKEY_LOCAL_MACHINE is shown as HKCU, so a wrong third root would not stand
// out in the recorded lines.
std::wstring RootName(HKEY root) {
  return root == HKEY_LOCAL_MACHINE ? L"HKLM" : L"HKCU";
}

// Records every appended item in a line of its own ("create HKCU <path>
// <view>", "set ... <name>=<value>", "delete ...", "item") and then appends
// it as the real list does, so the list can still run.
class RecordingWorkItemList : public installer::WorkItemList {
 public:
  // Lines in call order. Tests compare whole ranges of this vector, so a change in the order of
  // appends shows up even when the set of items stays the same.
  std::vector<std::wstring> lines;

  // A direct call records only "item", since the item's kind and contents are not visible here.
  // The flag keeps a create, delete or set from being recorded twice, once by its own override and
  // once more when the base class passes the finished item to this virtual method.
  void AppendWorkItem(std::unique_ptr<installer::WorkItem> item) override {
    // The other appenders end here too.
    if (!in_appender_)
      lines.push_back(L"item");
    WorkItemList::AppendWorkItem(std::move(item));
  }
  installer::CreateRegKeyWorkItem* AppendCreateRegKeyItem(
      HKEY root,
      const std::wstring& path,
      REGSAM view) override {
    // The line is written before the base class is called, and the guard is a named local so that
    // it lives until the return expression has been evaluated. An unnamed temporary would be
    // destroyed at once and an extra "item" line would follow.
    lines.push_back(L"create " + Where(root, path, view));
    Nested nested(this);
    return WorkItemList::AppendCreateRegKeyItem(root, path, view);
  }
  installer::DeleteRegKeyWorkItem* AppendDeleteRegKeyItem(
      HKEY root,
      const std::wstring& path,
      REGSAM view) override {
    lines.push_back(L"delete " + Where(root, path, view));
    Nested nested(this);
    return WorkItemList::AppendDeleteRegKeyItem(root, path, view);
  }
  installer::SetRegValueWorkItem* AppendSetRegValueItem(
      HKEY root,
      const std::wstring& path,
      REGSAM view,
      const std::wstring& name,
      const std::wstring& value,
      bool overwrite) override {
    // An empty name, meaning the key's default value, leaves nothing between the space and the
    // equals sign: "set HKCU <path> 0 =<value>". Writes that must not replace an existing value
    // end in " (keep)", so an expected line without that suffix also asserts that overwrite is
    // true.
    lines.push_back(L"set " + Where(root, path, view) + L" " + name + L"=" +
                    value + (overwrite ? L"" : L" (keep)"));
    Nested nested(this);
    return WorkItemList::AppendSetRegValueItem(root, path, view, name, value,
                                               overwrite);
  }

  // The lines that start with `prefix`.
  std::vector<std::wstring> Starting(const std::wstring& prefix) const {
    // Matches keep their recorded order. The prefix can stop in the middle of a key path, which
    // lets a test count whole families of keys, such as those below CLSID.
    std::vector<std::wstring> found;
    for (const std::wstring& line : lines) {
      if (line.starts_with(prefix))
        found.push_back(line);
    }
    return found;
  }

 private:
  // Scope guard for the flag. It resets to false rather than to the earlier value, so an appender
  // must not call another recording appender while its own guard is alive and more items are still
  // to come.
  struct Nested {
    explicit Nested(RecordingWorkItemList* list) : list(list) {
      list->in_appender_ = true;
    }
    ~Nested() { list->in_appender_ = false; }
    RecordingWorkItemList* list;
  };

  bool in_appender_ = false;

  // The view is printed in decimal: KEY_WOW64_32KEY (0x200) reads 512, KEY_WOW64_64KEY (0x100)
  // reads 256, and 0 is the default view of the process.
  static std::wstring Where(HKEY root, const std::wstring& path, REGSAM view) {
    return RootName(root) + L" " + path + L" " + std::to_wstring(view);
  }
};

// The lines AppendComInterfaceItems must produce for one interface.
std::vector<std::wstring> InterfaceLines(HKEY root,
                                         const std::wstring& exe,
                                         const InterfaceEntry& entry) {
  // Produces 19 lines for an interface: seven for each of the two registry views, then five for
  // the type library, which is written once through the default view. Other tests rely on this
  // count and on the order.
  const std::wstring r = RootName(root) + L" ";
  const std::wstring iid = StringFromGuid(entry.iid);
  const std::wstring key = L"Software\\Classes\\Interface\\" + iid;
  std::vector<std::wstring> lines;
  // The 32-bit view comes first. Both views are needed because 32-bit and 64-bit COM clients look
  // the interface up in their own view.
  for (const wchar_t* view : {L" 512", L" 256"}) {
    lines.push_back(L"create " + r + key + view);
    lines.push_back(L"set " + r + key + view + L" =" + entry.name);
    lines.push_back(L"create " + r + key + L"\\ProxyStubClsid32" + view);
    // This CLSID is the Automation marshaler, which builds proxies from a type library. That is
    // why the interface also needs the TypeLib key with its version.
    lines.push_back(L"set " + r + key + L"\\ProxyStubClsid32" + view +
                    L" ={00020424-0000-0000-C000-000000000046}");
    lines.push_back(L"create " + r + key + L"\\TypeLib" + view);
    // The type library is registered under the interface's own id, so the same GUID text appears
    // here and in the TypeLib path below.
    lines.push_back(L"set " + r + key + L"\\TypeLib" + view + L" =" + iid);
    lines.push_back(L"set " + r + key + L"\\TypeLib" + view + L" Version=1.0");
  }
  const std::wstring typelib = L"Software\\Classes\\TypeLib\\" + iid + L"\\1.0";
  // The path has the form <exe>\<index>, the notation by which LoadTypeLib finds a type library
  // resource inside a module. Both platform subkeys get the same path.
  const std::wstring path = exe + L"\\" + TypeLibIndexForInterface(entry.iid);
  lines.push_back(L"create " + r + typelib + L"\\0\\win32 0");
  lines.push_back(L"set " + r + typelib + L"\\0\\win32 0 =" + path);
  lines.push_back(L"create " + r + typelib + L"\\0\\win64 0");
  lines.push_back(L"set " + r + typelib + L"\\0\\win64 0 =" + path);
  // The description goes on the version key itself, which has no create line of its own; the
  // creates for its subkeys come earlier in the list.
  lines.push_back(L"set " + r + typelib + L" 0 =QuorviaUpdater TypeLib for " +
                  entry.name);
  return lines;
}

// Keeps order and duplicates, so the result can be compared by position and checked for repeated
// names.
std::vector<std::wstring> Names(const std::vector<InterfaceEntry>& entries) {
  std::vector<std::wstring> names;
  for (const InterfaceEntry& entry : entries)
    names.push_back(entry.name);
  return names;
}

// Pins the lists by literal names. The append tests take their expectations from these same lists,
// so an entry dropped by mistake would be noticed here and not there.
TEST(RegistrationListsTest, InterfaceListsOfEachServerAndScope) {
  EXPECT_EQ(Names(GetInternalServerInterfaces(UpdaterScope::kUser)),
            (std::vector<std::wstring>{L"IUpdaterInternalUser",
                                       L"IUpdaterInternalCallbackUser"}));
  EXPECT_EQ(Names(GetInternalServerInterfaces(UpdaterScope::kSystem)),
            (std::vector<std::wstring>{L"IUpdaterInternalSystem",
                                       L"IUpdaterInternalCallbackSystem"}));

  // The ten names without a scope suffix, expected at the end of the active server's list in both
  // scopes.
  const std::vector<std::wstring> legacy = {
      L"IAppBundleWeb",     L"IAppWeb",        L"IAppCommandWeb",
      L"IAppVersionWeb",    L"ICurrentState",  L"IZemblaUpdate3Web",
      L"IPolicyStatus",     L"IPolicyStatus2", L"IPolicyStatus3",
      L"IPolicyStatusValue"};
  // The user list is 20 scoped names plus the 10 legacy ones, 30 in total. The system list has
  // four process launcher names between the two groups, which makes 34.
  struct {
    UpdaterScope scope;
    size_t size;
    const wchar_t* first;
    const wchar_t* twentieth;
  } cases[] = {
      {UpdaterScope::kUser, 30, L"IUpdateStateUser", L"IPolicyStatusValueUser"},
      {UpdaterScope::kSystem, 34, L"IUpdateStateSystem",
       L"IPolicyStatusValueSystem"},
  };
  for (const auto& c : cases) {
    const std::vector<std::wstring> names =
        Names(GetActiveServerInterfaces(c.scope));
    // Has to be an ASSERT: the fixed index 19 and the iterator arithmetic below would run out of
    // bounds on a shorter list.
    ASSERT_EQ(names.size(), c.size);
    EXPECT_EQ(names[0], c.first);
    EXPECT_EQ(names[19], c.twentieth);
    EXPECT_EQ(std::vector<std::wstring>(names.end() - 10, names.end()), legacy);
    // A set drops repeats, so equal sizes mean that no interface name is listed twice.
    EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()).size(),
              names.size());
  }
  const std::vector<std::wstring> system_names =
      Names(GetActiveServerInterfaces(UpdaterScope::kSystem));
  // Positions 20 to 23, directly after the last scoped name at index 19 and before the ten legacy
  // names that start at index 24.
  EXPECT_EQ(std::vector<std::wstring>(system_names.begin() + 20,
                                      system_names.begin() + 24),
            (std::vector<std::wstring>{
                L"IProcessLauncher", L"IProcessLauncherSystem",
                L"IProcessLauncher2", L"IProcessLauncher2System"}));

  // The unscoped IUpdaterAppState and IPolicyStatus4 are never registered;
  // every registered interface has a type library.
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    for (bool internal : {true, false}) {
      for (const InterfaceEntry& entry :
           internal ? GetInternalServerInterfaces(scope)
                    : GetActiveServerInterfaces(scope)) {
        EXPECT_FALSE(::IsEqualIID(entry.iid, __uuidof(IUpdaterAppState)));
        EXPECT_FALSE(::IsEqualIID(entry.iid, __uuidof(IPolicyStatus4)));
        EXPECT_FALSE(TypeLibIndexForInterface(entry.iid).empty());
      }
    }
  }
}

// Vector comparison makes the order part of the expectation. Later tests depend on it: the web
// class is second in the user list, which fixes where its ProgID lines appear.
TEST(RegistrationListsTest, ClassListsAndProgIds) {
  const std::vector<CLSID> user_active = {
      __uuidof(UpdaterUserClass), __uuidof(ZemblaUpdate3WebUserClass),
      __uuidof(PolicyStatusUserClass), __uuidof(FerrowUpdaterUserClass)};
  const std::vector<CLSID> system_active = {
      __uuidof(UpdaterSystemClass),
      __uuidof(ZemblaUpdate3WebSystemClass),
      __uuidof(ZemblaUpdate3WebServiceClass),
      __uuidof(PolicyStatusSystemClass),
      __uuidof(ProcessLauncherClass),
      __uuidof(FerrowUpdaterSystemClass)};
  EXPECT_EQ(GetActiveServerClasses(UpdaterScope::kUser), user_active);
  EXPECT_EQ(GetActiveServerClasses(UpdaterScope::kSystem), system_active);
  EXPECT_EQ(GetInternalServerClasses(UpdaterScope::kUser),
            std::vector<CLSID>{__uuidof(UpdaterInternalUserClass)});
  EXPECT_EQ(GetInternalServerClasses(UpdaterScope::kSystem),
            std::vector<CLSID>{__uuidof(UpdaterInternalSystemClass)});

  EXPECT_EQ(GetProgIdForClsid(__uuidof(ZemblaUpdate3WebSystemClass)),
            L"BrackenfoldUpdate.Update3WebMachine");
  EXPECT_EQ(GetProgIdForClsid(__uuidof(ZemblaUpdate3WebUserClass)),
            L"BrackenfoldUpdate.Update3WebUser");
  for (const CLSID& clsid :
       {__uuidof(UpdaterUserClass), __uuidof(ZemblaUpdate3WebServiceClass),
        __uuidof(UpdaterInternalSystemClass), __uuidof(ProcessLauncherClass)}) {
    EXPECT_EQ(GetProgIdForClsid(clsid), L"");
  }
}

TEST(RegistrationPathsTest, KeyPathsAndCommandLines) {
  // The byte values are chosen so that a swapped field shows. The first three fields print as
  // numbers, the last eight bytes print in array order with a dash after the second, and the
  // digits must be upper case.
  const GUID guid = {0x0123abcd,
                     0x4567,
                     0x89ef,
                     {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
  const std::wstring text = L"{0123ABCD-4567-89EF-FEDC-BA9876543210}";
  EXPECT_EQ(ComInterfaceKeyPath(guid),
            L"Software\\Classes\\Interface\\" + text);
  EXPECT_EQ(ComTypeLibKeyPath(guid), L"Software\\Classes\\TypeLib\\" + text);
  EXPECT_EQ(ComClassKeyPath(guid), L"Software\\Classes\\CLSID\\" + text);
  EXPECT_EQ(AppIdKeyPath(guid), L"Software\\Classes\\AppID\\" + text);
  EXPECT_EQ(ProgIdKeyPath(L"A.B"), L"Software\\Classes\\A.B");

  const base::FilePath exe(kExe);
  const std::wstring quoted = std::wstring(L"\"") + kExe + L"\"";
  // The flag picks the service name, update-internal for true and update for false. The service
  // command lines below use the same flag but replace --server with --system --windows-service.
  EXPECT_EQ(GetComServerCommandLine(exe, true).ToString(),
            quoted + L" --server --service=update-internal");
  EXPECT_EQ(GetComServerCommandLine(exe, false).ToString(),
            quoted + L" --server --service=update");
  EXPECT_EQ(GetComServiceCommandLine(exe, true).ToString(),
            quoted + L" --system --windows-service --service=update-internal");
  EXPECT_EQ(GetComServiceCommandLine(exe, false).ToString(),
            quoted + L" --system --windows-service --service=update");
  // A command line with arguments and no program. The system service test later finds this
  // argument text in the AppID's ServiceParameters value, which COM hands to the service when it
  // starts it.
  EXPECT_EQ(GetComServiceSwitch().ArgumentsToString(), L"--com-service");
  EXPECT_TRUE(GetComServiceSwitch().GetProgram().empty());
}

// Compares the complete list, so one extra, missing or moved item fails the test. The true
// argument selects the internal server, which has one class and two interfaces: 5 + 2 * 19 = 43
// lines.
TEST(RegistrationAppendTest, UserInternalServerItemsInOrder) {
  RecordingWorkItemList list;
  AppendComServerRegistration(base::FilePath(kExe), true, &list);

  const std::wstring class_key =
      L"Software\\Classes\\CLSID\\" +
      StringFromGuid(__uuidof(UpdaterInternalUserClass));
  // The old class key is deleted in both views before it is created again, so no leftover values
  // survive. The new key is then written through the default view.
  std::vector<std::wstring> expected = {
      L"delete HKCU " + class_key + L" 512",
      L"delete HKCU " + class_key + L" 256",
      L"create HKCU " + class_key + L" 0",
      L"create HKCU " + class_key + L"\\LocalServer32 0",
      L"set HKCU " + class_key + L"\\LocalServer32 0 =\"" + kExe +
          L"\" --server --service=update-internal",
  };
  for (const InterfaceEntry& entry :
       GetInternalServerInterfaces(UpdaterScope::kUser)) {
    const std::vector<std::wstring> lines =
        InterfaceLines(HKEY_CURRENT_USER, kExe, entry);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(list.lines, expected);
}

TEST(RegistrationAppendTest, UserActiveServerItems) {
  RecordingWorkItemList list;
  AppendComServerRegistration(base::FilePath(kExe), false, &list);

  // Four class keys rewritten, each with the active server's command line.
  EXPECT_EQ(list.Starting(L"delete HKCU Software\\Classes\\CLSID\\").size(),
            8u);
  // Each of the four classes contributes two deletes, one per view, and one value, its server
  // command line. Hence eight deletes above and four sets here.
  const std::vector<std::wstring> servers =
      list.Starting(L"set HKCU Software\\Classes\\CLSID\\");
  ASSERT_EQ(servers.size(), 4u);
  for (const std::wstring& line : servers) {
    EXPECT_TRUE(line.ends_with(std::wstring(L"\\LocalServer32 0 =\"") + kExe +
                               L"\" --server --service=update"))
        << line;
  }
  // One ProgID, right after its class.
  const std::wstring progid =
      L"Software\\Classes\\BrackenfoldUpdate.Update3WebUser";
  const std::vector<std::wstring> progid_lines = {
      L"delete HKCU " + progid + L" 512", L"delete HKCU " + progid + L" 256",
      L"create HKCU " + progid + L"\\CLSID 0",
      L"set HKCU " + progid + L"\\CLSID 0 =" +
          StringFromGuid(__uuidof(ZemblaUpdate3WebUserClass))};
  // The shortened prefix also catches ProgIDs other than the expected one. Two deletes, one create
  // and one set add up to four, so a second ProgID would push the sum higher.
  EXPECT_EQ(
      list.Starting(L"delete HKCU Software\\Classes\\Brackenfold").size() +
          list.Starting(L"create HKCU Software\\Classes\\Brackenfold").size() +
          list.Starting(L"set HKCU Software\\Classes\\Brackenfold").size(),
      4u);
  // Searches for the four lines as one unbroken run, so the count above and this match together
  // leave no room for stray ProgID lines.
  auto at = std::search(list.lines.begin(), list.lines.end(),
                        progid_lines.begin(), progid_lines.end());
  ASSERT_NE(at, list.lines.end());
  // Two classes of five lines each come first, the second being the one that owns the ProgID, so
  // its lines start at index 10.
  EXPECT_EQ(at - list.lines.begin(), 2 * 5);

  // Then the thirty interfaces, in list order.
  std::vector<std::wstring> expected;
  for (const InterfaceEntry& entry :
       GetActiveServerInterfaces(UpdaterScope::kUser)) {
    const std::vector<std::wstring> lines =
        InterfaceLines(HKEY_CURRENT_USER, kExe, entry);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  // 4 * 5 class lines, 4 ProgID lines and 30 * 19 = 570 interface lines make 594. The size is
  // asserted first because the comparison below starts at offset 24.
  ASSERT_EQ(list.lines.size(), 4 * 5 + 4 + expected.size());
  EXPECT_EQ(
      std::vector<std::wstring>(list.lines.begin() + 24, list.lines.end()),
      expected);
}

TEST(RegistrationAppendTest, SystemServiceItems) {
  if (!::IsUserAnAdmin())
    GTEST_SKIP() << "the system scope's registration needs an administrator";
  // Expected counts for each server. The internal one gives 2 deletes, 1 service item and 2 * 19
  // interface lines, 41 in total; the active one gives 12 + 1 + 4 + 34 * 19 = 663.
  struct {
    bool internal;
    size_t classes;
    size_t progids;
    size_t interfaces;
  } cases[] = {{true, 1, 0, 2}, {false, 6, 1, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.internal);
    RecordingWorkItemList list;
    AppendComServiceRegistration(base::FilePath(kExe), c.internal, &list);

    // The class keys in both views, then the one service item.
    size_t next = 0;
    // Walks the recorded lines with `next` as a cursor; each block below continues where the
    // previous one stopped. Unlike the user server, the classes get only delete lines here, before
    // the service item.
    for (const CLSID& clsid :
         c.internal ? GetInternalServerClasses(UpdaterScope::kSystem)
                    : GetActiveServerClasses(UpdaterScope::kSystem)) {
      for (const wchar_t* view : {L" 512", L" 256"}) {
        ASSERT_LT(next, list.lines.size());
        EXPECT_EQ(list.lines[next++],
                  L"delete HKLM " + ComClassKeyPath(clsid) + view);
      }
    }
    EXPECT_EQ(next, 2 * c.classes);
    // The service item is appended as a ready-made work item, so it is recorded without details.
    // The count on the next line makes sure that it is the only one of its kind.
    EXPECT_EQ(list.lines[next++], L"item");
    EXPECT_EQ(list.Starting(L"item").size(), 1u);

    // Only the active server has a ProgID. For the internal one the cursor stays put and the
    // interfaces follow the service item directly.
    if (c.progids) {
      const std::wstring progid =
          L"Software\\Classes\\BrackenfoldUpdate.Update3WebMachine";
      EXPECT_EQ(list.lines[next++], L"delete HKLM " + progid + L" 512");
      EXPECT_EQ(list.lines[next++], L"delete HKLM " + progid + L" 256");
      EXPECT_EQ(list.lines[next++], L"create HKLM " + progid + L"\\CLSID 0");
      EXPECT_EQ(list.lines[next++],
                L"set HKLM " + progid + L"\\CLSID 0 =" +
                    StringFromGuid(__uuidof(ZemblaUpdate3WebSystemClass)));
    }
    std::vector<std::wstring> expected;
    for (const InterfaceEntry& entry :
         c.internal ? GetInternalServerInterfaces(UpdaterScope::kSystem)
                    : GetActiveServerInterfaces(UpdaterScope::kSystem)) {
      const std::vector<std::wstring> lines =
          InterfaceLines(HKEY_LOCAL_MACHINE, kExe, entry);
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    // Guards the expectation itself: were an interface list to shrink, the comparison below would
    // still match, but this product would not.
    EXPECT_EQ(expected.size(), c.interfaces * 19);
    ASSERT_EQ(list.lines.size(), next + expected.size());
    EXPECT_EQ(
        std::vector<std::wstring>(list.lines.begin() + next, list.lines.end()),
        expected);
  }
}

TEST(RegistrationAppendTest, EmptyExecutablePathAppendsNothing) {
  base::test::ScopedLogCapture log;
  RecordingWorkItemList list;
  // Both calls share one list, so the final emptiness check covers the server and the service
  // path. An empty path is logged and nothing is appended, not even the deletes, which would
  // otherwise remove a working registration.
  AppendComServerRegistration(base::FilePath(), true, &list);
  EXPECT_TRUE(HasLine(log, "com_server_path is invalid."));
  if (::IsUserAnAdmin()) {
    AppendComServiceRegistration(base::FilePath(), false, &list);
    EXPECT_TRUE(HasLine(log, "com_service_path is invalid."));
  }
  EXPECT_TRUE(list.lines.empty());
  // The caller's list still runs.
  EXPECT_TRUE(installer::ExecuteWorkItem(&list));
}

// The real registry. Entries of this version's ids are written and removed
// again; the lock of the test keeps other COM registrations away meanwhile.
class RegistrationRegistryTest : public testing::Test {
 protected:
  // Deletes every interface entry of the scope's server.
  static void DeleteInterfaces(UpdaterScope scope, bool internal) {
    // The root follows the scope, as it does in the registration. Callers use this both to get a
    // known empty start and to clean up afterwards.
    const HKEY root =
        scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    for (const InterfaceEntry& entry : internal
                                           ? GetInternalServerInterfaces(scope)
                                           : GetActiveServerInterfaces(scope)) {
      for (const REGSAM view : installer::test::kBothViews) {
        // Deleting a key that does not exist has to count as success, since this also runs before
        // an install. The type library key is tried in both views too, although it is written only
        // through the default one.
        EXPECT_TRUE(installer::DeleteRegistryKey(
            root, ComInterfaceKeyPath(entry.iid), view));
        EXPECT_TRUE(installer::DeleteRegistryKey(
            root, ComTypeLibKeyPath(entry.iid), view));
      }
    }
  }
};

TEST_F(RegistrationRegistryTest, InstalledInterfacesArePresent) {
  if (!::IsUserAnAdmin())
    GTEST_SKIP() << "writes below HKEY_LOCAL_MACHINE";
  base::test::ScopedVerboseLogging verbose;
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    for (const bool internal : {true, false}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(scope) << internal);
      // Starting from nothing and checking that the interfaces are reported absent proves that the
      // later positive answer comes from the install and not from earlier entries.
      DeleteInterfaces(scope, internal);
      EXPECT_FALSE(AreComInterfacesPresent(scope, internal));
      ASSERT_TRUE(InstallComInterfaces(scope, internal));
      // The capture begins after the install, so the message found in it belongs to the presence
      // check below.
      base::test::ScopedLogCapture log;
      EXPECT_TRUE(AreComInterfacesPresent(scope, internal));
      EXPECT_TRUE(
          HasLine(log, "AreComInterfacesPresent: all interfaces present"));

      // What COM reads back, for the first interface.
      const InterfaceEntry entry = internal
                                       ? GetInternalServerInterfaces(scope)[0]
                                       : GetActiveServerInterfaces(scope)[0];
      const HKEY root = scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE
                                                       : HKEY_CURRENT_USER;
      // InstallComInterfaces takes no path, so the expected one is rebuilt here from the scope's
      // versioned install directory and the updater's executable name.
      const std::wstring exe = GetVersionedInstallDirectory(scope)
                                   ->Append(GetUpdaterExeName())
                                   .value();
      for (const REGSAM view : installer::test::kBothViews) {
        EXPECT_EQ(ReadString(root, ComInterfaceKeyPath(entry.iid), view, L""),
                  entry.name);
        EXPECT_EQ(
            ReadString(root, ComInterfaceKeyPath(entry.iid) + L"\\TypeLib",
                       view, L"Version"),
            L"1.0");
      }
      EXPECT_EQ(
          ReadString(root, ComTypeLibKeyPath(entry.iid) + L"\\1.0\\0\\win64", 0,
                     L""),
          exe + L"\\" + TypeLibIndexForInterface(entry.iid));
      DeleteInterfaces(scope, internal);
    }
  }
}

TEST_F(RegistrationRegistryTest,
       MissingKeyInOneViewIsReportedAndTheRestChecked) {
  if (!::IsUserAnAdmin())
    GTEST_SKIP() << "writes below HKEY_LOCAL_MACHINE";
  // Below HKEY_LOCAL_MACHINE the class keys have a 32-bit view of their own.
  const UpdaterScope scope = UpdaterScope::kSystem;
  ASSERT_TRUE(InstallComInterfaces(scope, false));
  const std::vector<InterfaceEntry> entries = GetActiveServerInterfaces(scope);
  // Only a subkey of the fourth interface is removed, and only in the 32-bit view. The interface
  // key itself stays, so the check has to look at subkeys and at each view separately.
  const std::wstring typelib_reference =
      ComInterfaceKeyPath(entries[3].iid) + L"\\TypeLib";
  ASSERT_TRUE(installer::DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                                           typelib_reference, KEY_WOW64_32KEY));
  // Confirms the setup: had both views shared one key, the delete would have emptied both and the
  // per-view expectations below would mean nothing.
  ASSERT_TRUE(
      KeyExists(HKEY_LOCAL_MACHINE, typelib_reference, KEY_WOW64_64KEY));
  // A second gap further on shows the check goes past the first one.
  ASSERT_TRUE(installer::DeleteRegistryKey(
      HKEY_LOCAL_MACHINE, ComTypeLibKeyPath(entries.back().iid), 0));

  base::test::ScopedVerboseLogging verbose;
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(AreComInterfacesPresent(scope, false));
  const std::string name = base::ConvertWideToUTF8(entries[3].name);
  // The message names the interface, the path and the view flag; 512 is KEY_WOW64_32KEY. The next
  // expectation makes sure that the intact 64-bit view, 256, is not reported.
  EXPECT_TRUE(
      HasLine(log, "AreComInterfacesPresent: interface entry missing: " + name +
                       ": path: " + base::ConvertWideToUTF8(typelib_reference) +
                       ": key_flag: 512"));
  EXPECT_FALSE(HasLineContaining(
      log, "path: " + base::ConvertWideToUTF8(typelib_reference) +
               ": key_flag: 256"));
  EXPECT_TRUE(HasLineContaining(
      log, "interface entry missing: " +
               base::ConvertWideToUTF8(entries.back().name) + ": path: " +
               base::ConvertWideToUTF8(ComTypeLibKeyPath(entries.back().iid))));
  EXPECT_FALSE(HasLineContaining(log, "all interfaces present"));
  DeleteInterfaces(scope, false);
}

TEST_F(RegistrationRegistryTest, UserServerRegistrationRunsAndRollsBack) {
  const std::vector<CLSID> clsids = GetActiveServerClasses(UpdaterScope::kUser);
  const std::wstring progid_key =
      ProgIdKeyPath(L"BrackenfoldUpdate.Update3WebUser");
  // Clears the keys first, so that finding them absent after the rollback shows that the rollback
  // removed what the list had written.
  for (const CLSID& clsid : clsids)
    ASSERT_TRUE(installer::DeleteRegistryKey(HKEY_CURRENT_USER,
                                             ComClassKeyPath(clsid), 0));
  ASSERT_TRUE(installer::DeleteRegistryKey(HKEY_CURRENT_USER, progid_key, 0));
  DeleteInterfaces(UpdaterScope::kUser, false);

  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  AppendComServerRegistration(base::FilePath(kExe), false, list.get());
  ASSERT_TRUE(installer::ExecuteWorkItem(list.get()));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER,
                       ComClassKeyPath(clsids[0]) + L"\\LocalServer32", 0, L""),
            std::wstring(L"\"") + kExe + L"\" --server --service=update");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, progid_key + L"\\CLSID", 0, L""),
            StringFromGuid(__uuidof(ZemblaUpdate3WebUserClass)));
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kUser, false));

  // Rollback needs the same list object that was executed, which is why the list stays alive until
  // here. Class keys, ProgID and interface keys must all go.
  installer::RollbackWorkItem(list.get());
  for (const CLSID& clsid : clsids)
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ComClassKeyPath(clsid), 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, progid_key, 0));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER,
                         ComInterfaceKeyPath(__uuidof(IUpdaterUser)), 0));
}

TEST_F(RegistrationRegistryTest, SystemServiceRegistrationRunsAndRollsBack) {
  if (!::IsUserAnAdmin())
    GTEST_SKIP() << "installs a service";
  const std::wstring service_name =
      GetServiceName(true, base::Version(kUpdaterVersion));
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  // The test creates a service with this version's real name, so it must not touch one that is
  // already installed. The lookup uses the weakest access it needs and skips the test on a hit.
  SC_HANDLE existing =
      ::OpenServiceW(scm, service_name.c_str(), SERVICE_QUERY_CONFIG);
  if (existing) {
    ::CloseServiceHandle(existing);
    ::CloseServiceHandle(scm);
    GTEST_SKIP() << "this version's internal service is installed already";
  }
  const CLSID clsid = __uuidof(UpdaterInternalSystemClass);

  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  AppendComServiceRegistration(base::FilePath(kExe), true, list.get());
  ASSERT_TRUE(installer::ExecuteWorkItem(list.get()));

  SC_HANDLE service =
      ::OpenServiceW(scm, service_name.c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(service);
  // The structure's string pointers point into this same buffer, so it has to hold the strings as
  // well as the structure and must outlive their use.
  std::vector<BYTE> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(service, config, buffer.size(), &needed));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(std::wstring(config->lpBinaryPathName),
            std::wstring(L"\"") + kExe +
                L"\" --system --windows-service --service=update-internal");
  // The item adds the service's name to tell the versions apart.
  EXPECT_EQ(std::wstring(config->lpDisplayName),
            L"Varnel Updater Internal Service (" + service_name + L")");
  // The buffer is reused for the description, which overwrites the configuration. `config` and its
  // strings must not be read after the query below.
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
  ASSERT_TRUE(::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION,
                                     buffer.data(), buffer.size(), &needed));
  ASSERT_TRUE(description->lpDescription);
  EXPECT_TRUE(std::wstring(description->lpDescription)
                  .starts_with(L"Keeps your Varnel software up to date."));
  ::CloseServiceHandle(service);
  // LocalService ties the AppID to the service, so that COM starts the service for this class
  // instead of launching a server process.
  EXPECT_EQ(
      ReadString(HKEY_LOCAL_MACHINE, AppIdKeyPath(clsid), 0, L"LocalService"),
      service_name);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, AppIdKeyPath(clsid), 0,
                       L"ServiceParameters"),
            L"--com-service");
  EXPECT_TRUE(AreComInterfacesPresent(UpdaterScope::kSystem, true));

  // The service handle had to be closed before this step. Windows keeps a deleted service until
  // its last handle is closed, so an open one could let the lookup below still find it. The
  // manager handle stays open for that lookup.
  installer::RollbackWorkItem(list.get());
  service = ::OpenServiceW(scm, service_name.c_str(), SERVICE_QUERY_CONFIG);
  EXPECT_FALSE(service);
  if (service)
    ::CloseServiceHandle(service);
  ::CloseServiceHandle(scm);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, AppIdKeyPath(clsid), 0));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE,
                         ComInterfaceKeyPath(__uuidof(IUpdaterInternalSystem)),
                         KEY_WOW64_64KEY));
}

TEST_F(RegistrationRegistryTest, RunAtStartupValue) {
  // A random suffix keeps the test's value apart from real startup entries and from other runs,
  // since it is written to the user's actual startup key.
  const std::wstring name =
      L"QuorviaUpdaterTest" +
      base::ConvertUTF8ToWide(base::GenerateRandomUuidString());
  base::CommandLine command_line{base::FilePath(kExe)};
  command_line.AppendSwitch("wake");

  std::unique_ptr<installer::WorkItemList> list = installer::NewWorkItemList();
  RegisterUserRunAtStartup(name, command_line, list.get());
  ASSERT_TRUE(installer::ExecuteWorkItem(list.get()));
  // The value holds the whole command line, with the program in quotes and the switch after it, as
  // Windows will run it at sign-in.
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0, name.c_str()),
            std::wstring(L"\"") + kExe + L"\" --wake");

  EXPECT_TRUE(UnregisterUserRunAtStartup(name));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kRunAtStartupKey, 0, name.c_str()),
            L"<none>");
  // Nothing left to delete is still success.
  EXPECT_TRUE(UnregisterUserRunAtStartup(name));
}

}  // namespace
}  // namespace updater
