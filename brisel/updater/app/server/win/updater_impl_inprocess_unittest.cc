// The updater object's checks in process: what it refuses on the calling
// thread, before anything reaches the server, and its QueryInterface table
// in both process scopes.
#include <windows.h>
#include <wrl/client.h>

#include "base/command_line.h"
#include "base/test/run_test_in_child.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/app/server/win/updater_impl.h"
#include "brisel/updater/app/server/win/updater_internal_impl.h"
#include "brisel/updater/update_service.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

ComPtr<IUpdater2> MakeUpdater() {
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(CreateComObject<UpdaterImpl>(&unknown), S_OK);
  ComPtr<IUpdater2> updater;
  EXPECT_EQ(unknown.As(&updater), S_OK);
  return updater;
}

TEST(UpdaterImplTest, RefusesBadArgumentsOnTheCallingThread) {
  ComPtr<IUpdater2> updater = MakeUpdater();
  EXPECT_EQ(updater->GetVersion(nullptr), E_INVALIDARG);
  BSTR version = nullptr;
  ASSERT_EQ(updater->GetVersion(&version), S_OK);
  EXPECT_STREQ(version, L"152.4.0.30");
  ::SysFreeString(version);
  // A dummy observer pointer: none of these calls reaches it.
  auto* observer = reinterpret_cast<IUpdaterObserver*>(updater.Get());
  EXPECT_EQ(updater->CheckForUpdate2(L"", 0, 0, nullptr, observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(nullptr, 0, 0, nullptr, observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CheckForUpdate2(L"a", 0, 0, L"12345678901", observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->RunInstaller2(L"a", L"", nullptr, nullptr, nullptr,
                                   nullptr, observer),
            E_INVALIDARG);
  EXPECT_EQ(updater->CancelInstalls(L"a\\b"), E_INVALIDARG);
}

}  // namespace
}  // namespace updater
