/*
 * Tests the helpers that keep a client's reply from getting lost or running on the wrong thread.
 * The first case drops one reply and runs another, to tell the default answer from the real one.
 * The second hands two replies to a pool thread, which runs one and drops the other, and pumps a
 * RunLoop until both have answered on the test's own thread.
 */
#include "brisel/updater/ipc/rpc.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class RpcTest : public testing::Test {
 protected:
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
};

TEST_F(RpcTest, ADroppedReplyAnswersItsDefault) {
  // Starts as error 0, so a disconnect error seen below can only have come from the default.
  RpcResult<int> got = RpcResult<int>::Error(0);
  {
    base::OnceCallback<void(RpcResult<int>)> reply = WithDefaultReply(
        base::BindOnce([](RpcResult<int>* got, RpcResult<int> r) { *got = r; },
                       &got),
        RpcResult<int>::Error(kErrorIpcDisconnect));
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kErrorIpcDisconnect);

  base::OnceCallback<void(RpcResult<int>)> reply = WithDefaultReply(
      base::BindOnce([](RpcResult<int>* got, RpcResult<int> r) { *got = r; },
                     &got),
      RpcResult<int>::Error(kErrorIpcDisconnect));
  // Running empties the held callback, so the holder's destructor finds nothing to run and the
  // default does not overwrite the 7.
  std::move(reply).Run(RpcResult<int>(7));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 7);
}

TEST_F(RpcTest, PostedRepliesRunAndDieOnTheCallersSequence) {
  const DWORD caller = ::GetCurrentThreadId();
  struct Seen {
    DWORD ran = 0;
    DWORD defaulted = 0;
    std::string text;
  } seen;
  base::RunLoop loop;
  // One count for each reply: 2, 1, then 0 quits the loop. It needs no lock, as both replies are
  // expected on this thread.
  int pending = 2;
  auto quit = [&] {
    if (--pending == 0)
      loop.Quit();
  };
  base::OnceCallback<void(std::string)> run =
      BindPostTask(base::CurrentSequencedTaskRunner(),
                   base::BindOnce(
                       [](Seen* seen, decltype(quit)* quit, std::string text) {
                         seen->ran = ::GetCurrentThreadId();
                         seen->text = std::move(text);
                         (*quit)();
                       },
                       &seen, &quit));
  // Dropped on the pool: its default still answers here.
  base::OnceCallback<void(int)> dropped = BindPostTask(
      base::CurrentSequencedTaskRunner(),
      WithDefaultReply(base::BindOnce(
                           [](Seen* seen, decltype(quit)* quit, int) {
                             seen->defaulted = ::GetCurrentThreadId();
                             (*quit)();
                           },
                           &seen, &quit),
                       -1));
  base::PostTaskOnPool(FROM_HERE,
                       base::BindOnce(
                           [](base::OnceCallback<void(std::string)> run,
                              base::OnceCallback<void(int)> dropped) {
                             // When this task ends, `dropped` is destroyed unrun on the pool. Its
                             // holder posts the deletion to the caller's sequence, and that
                             // deletion runs the default, -1.
                             std::move(run).Run("reply");
                           },
                           std::move(run), std::move(dropped)));
  loop.Run();
  EXPECT_EQ(seen.ran, caller);
  EXPECT_EQ(seen.defaulted, caller);
  EXPECT_EQ(seen.text, "reply");
}

}  // namespace
}  // namespace updater
