// The dual classes' IDispatch side over the type descriptions that the
// updater program beside the test carries.
#include "brisel/updater/app/server/win/dispatch_impl.h"

#include <oaidl.h>
#include <windows.h>

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Type descriptions loaded and released on several threads at once, as the
// server's RPC threads make objects while its main sequence releases those
// whose work has ended. Each round's description is the only one alive at
// times, so the library's count keeps falling to the process's own
// references while other threads load it.
TEST(DispatchImplTest, DescriptionsLoadedAndReleasedOnSeveralThreadsAtOnce) {
  const IID* const interfaces[] = {&__uuidof(IAppCommandWeb),
                                   &__uuidof(ICurrentState),
                                   &__uuidof(IAppBundleWeb)};
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(20);
  std::atomic<int> wrong{0};
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && base::TimeTicks::Now() < deadline; ++i) {
        const DispatchImpl dispatch(
            *interfaces[(t + i) % std::size(interfaces)]);
        UINT count = 0;
        ITypeInfo* type_info = nullptr;
        if (dispatch.load_result() != S_OK ||
            dispatch.GetTypeInfoCount(&count) != S_OK || count != 1 ||
            dispatch.GetTypeInfo(0, 0, &type_info) != S_OK || !type_info) {
          ++wrong;
        }
        if (type_info) {
          type_info->Release();
        }
        ++loaded;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Each thread loaded some before the deadline, however loaded the machine.
  EXPECT_GE(loaded.load(), kThreads);
}

}  // namespace
}  // namespace updater
