/*
 * Checks the type library table from three sides: sample lookups in a process of each scope, the
 * form of every row, and the fatal end of a lookup that finds nothing. The scope belongs to the
 * process, so the system-scope lookups run in a child process started with --system. Both scopes
 * share one list of cases and one checking function.
 */
#include "brisel/updater/win/setup/setup_util.h"

#include <windows.h>

#include <set>
#include <string>

#include "base/command_line.h"
#include "base/test/run_test_in_child.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

struct IndexCase {
  const IID* iid;
  // Printed when a case fails, since the ids alone would not tell which interface was looked up.
  const wchar_t* name;
  const wchar_t* in_user_process;
  const wchar_t* in_system_process;
};

// One or more interfaces of every kind of row, by process scope.
const IndexCase kIndexCases[] = {
    {&__uuidof(IUpdaterAppState), L"IUpdaterAppState", L"1", L"4"},
    {&__uuidof(IUpdaterUser), L"IUpdaterUser", L"1", L"1"},
    {&__uuidof(IUpdater2User), L"IUpdater2User", L"1", L"1"},
    {&__uuidof(IFerrowUpdaterUser), L"IFerrowUpdaterUser", L"1", L"1"},
    {&__uuidof(IUpdaterObserverSystem), L"IUpdaterObserverSystem", L"4", L"4"},
    {&__uuidof(IUpdaterAppStateSystem), L"IUpdaterAppStateSystem", L"4", L"4"},
    {&__uuidof(IUpdaterInternalUser), L"IUpdaterInternalUser", L"2", L"2"},
    {&__uuidof(IUpdaterInternalCallbackSystem),
     L"IUpdaterInternalCallbackSystem", L"5", L"5"},
    {&__uuidof(IAppBundleWeb), L"IAppBundleWeb", L"3", L"6"},
    {&__uuidof(IPolicyStatus4), L"IPolicyStatus4", L"3", L"6"},
    {&__uuidof(IProcessLauncher), L"IProcessLauncher", L"3", L"6"},
    {&__uuidof(IProcessLauncher2), L"IProcessLauncher2", L"3", L"6"},
    {&__uuidof(IPolicyStatusValueUser), L"IPolicyStatusValueUser", L"3", L"3"},
    {&__uuidof(ICurrentStateSystem), L"ICurrentStateSystem", L"6", L"6"},
    {&__uuidof(IProcessLauncherSystem), L"IProcessLauncherSystem", L"6", L"6"},
    {&__uuidof(IProcessLauncher2System), L"IProcessLauncher2System", L"6",
     L"6"},
};

void ExpectIndexesOfScope(bool system_process) {
  // Checked first, because in the wrong scope the cases below would be compared with the wrong
  // column.
  ASSERT_EQ(IsSystemScope(), system_process);
  for (const IndexCase& c : kIndexCases) {
    EXPECT_EQ(TypeLibIndexForInterface(*c.iid),
              system_process ? c.in_system_process : c.in_user_process)
        << c.name;
  }
}

TEST(TypeLibIndexTest, AnswersTheUserScopeCopiesInAUserProcess) {
  ExpectIndexesOfScope(/*system_process=*/false);
}

TEST(TypeLibIndexTest, AnswersTheSystemScopeCopiesInASystemProcess) {
  // The DISABLED_ prefix keeps the child's test out of ordinary runs, where the scope would not be
  // the system's; it is started by its full name from here.
  EXPECT_EQ(base::test::RunTestInChild(
                L"TypeLibIndexChildTest.DISABLED_SystemProcess", L"--system"),
            base::test::kChildTestPassed);
}

TEST(TypeLibIndexChildTest, DISABLED_SystemProcess) {
  // The scope comes from this child's command line, which holds --system.
  base::CommandLine::Init(0, nullptr);
  ExpectIndexesOfScope(/*system_process=*/true);
  base::test::ExitFromChildTest();
}

TEST(TypeLibIndexTest, HoldsEachInterfaceOnceWithAnIndexOfItsScope) {
  std::set<std::wstring> ids;
  for (const TypeLibIndexEntry& entry : kTypeLibIndexes) {
    const std::wstring id = StringFromGuid(*entry.iid);
    EXPECT_TRUE(ids.insert(id).second) << id;
    // Rows of the System interfaces hold 4 to 6 in the user column too, so all six ids are
    // accepted there.
    const std::wstring user = entry.index_in_user_process;
    const std::wstring system = entry.index_in_system_process;
    // A user-scope process names a user-scope copy (1 to 3); a system-scope
    // process names a copy of the same library, either copy.
    EXPECT_TRUE(user == L"1" || user == L"2" || user == L"3" || user == L"4" ||
                user == L"5" || user == L"6")
        << id;
    // Either both columns agree or the system id is three higher: 3 with 6 passes, 3 with 5 fails.
    EXPECT_TRUE(system == user || (user.size() == 1 && system.size() == 1 &&
                                   system[0] == user[0] + 3))
        << id;
  }
  EXPECT_EQ(ids.size(), 60u);
}

// The expected text is a regular expression matched against the dying process's error output,
// hence the escaped parentheses and braces.
TEST(TypeLibIndexDeathTest, EndsTheProcessForAnInterfaceWithoutIndex) {
  // IFerrowControl is declared but never registered: it has no index.
  EXPECT_DEATH(TypeLibIndexForInterface(__uuidof(IFerrowControl)),
               "index == kTypeLibIndexes.end\\(\\) for interface: "
               "\\{22D44636-B214-4420-AC52-2AA6D04461F0\\}");
}

}  // namespace
}  // namespace updater
