/*
 * Checks that no configurator gives a null callback, and that fetchers made after the test's
 * configurator reference is gone are distinct and can complete a request. The second test needs
 * the running test server and posts to its echo page. It then releases the fetchers and the
 * callback before it waits for blocking tasks.
 */
#include "ferrow/updater/network_fetcher_create_callback.h"

#include <memory>
#include <optional>
#include <string>

#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/test/test_external_constants.h"
#include "components/winhttp/test/test_server.h"
#include "ferrow/updater/test/test_updater_prefs.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace ferrow {
namespace {

TEST(NetworkFetcherCreateCallbackTest, WithoutConfiguratorItIsEmpty) {
  EXPECT_TRUE(MakeNetworkFetcherCreateCallback(nullptr).is_null());
}

TEST(NetworkFetcherCreateCallbackTest, EachRunGivesAWorkingFetcher) {
  const winhttp::test::TestServer* server = winhttp::test::TestServer::Get();
  ASSERT_TRUE(server) << "the test server is not running";
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool thread_pool;
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  auto prefs = base::MakeSharedRef<test::TestUpdaterPrefs>(temp.GetPath());
  // Declared outside the block so that it outlives the test's own reference to the configurator.
  NetworkFetcherCreateCallback create;
  {
    auto configurator = base::MakeSharedRef<updater::Configurator>(
        prefs, updater::CreateTestExternalConstants({}),
        updater::UpdaterScope::kUser);
    create = MakeNetworkFetcherCreateCallback(configurator);
  }
  // The callback keeps what it needs of the configurator.
  std::unique_ptr<updater::NetworkFetcher> first = create.Run();
  std::unique_ptr<updater::NetworkFetcher> second = create.Run();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  std::optional<std::string> body;
  int net_error = -1;
  base::RunLoop run_loop;
  second->PostRequest(
      url::Url(server->HttpsUrl("/echo")), "ping", "text/plain", {},
      base::BindOnce([](int, int64_t) {}), base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](std::optional<std::string>* body, int* net_error,
             base::RepeatingClosure quit, std::optional<std::string> answer,
             int error, std::string, std::string, std::string, int64_t) {
            *body = std::move(answer);
            *net_error = error;
            quit.Run();
          },
          &body, &net_error, run_loop.MakeQuitCallback()));
  // The completion callback writes through pointers to locals, which stay valid because this call
  // returns only after the callback has quit the loop.
  run_loop.Run();
  EXPECT_EQ(net_error, 0);
  ASSERT_TRUE(body);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(body->rfind("POST /echo", 0), 0u) << *body;
  // The callback holds the factory through its bound holder, so it is released too before the
  // wait, while the executor and pool still exist.
  first.reset();
  second.reset();
  create.Reset();
  updater::test::WaitForBlockingTasks();
}

}  // namespace
}  // namespace ferrow
