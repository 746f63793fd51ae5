#include "brisel/updater/ipc/update_service_internal_proxy.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Fails the first `failures` calls of each kind with an error, then
// succeeds; answers inside the call, as a transport may.
class FlakyTransport : public UpdateServiceInternalProxyImpl {
 public:
  explicit FlakyTransport(int failures) : failures_(failures) {}

  void Run(Callback callback) override { Answer(runs, std::move(callback)); }
  void Hello(Callback callback) override {
    Answer(hellos, std::move(callback));
  }

  int runs = 0;
  int hellos = 0;

 private:
  ~FlakyTransport() override = default;
  void Answer(int& count, Callback callback) {
    ++count;
    std::move(callback).Run(count <= failures_
                                ? std::optional<RpcError>(0x80040154)
                                : std::nullopt);
  }
  const int failures_;
};

TEST(UpdateServiceInternalProxyTest, RetriesFailedCallsUpToThreeAttempts) {
  const struct {
    int failures;
    int attempts;
  } kCases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {10, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failures);
    auto transport = base::MakeSharedRef<FlakyTransport>(c.failures);
    auto proxy = base::MakeSharedRef<UpdateServiceInternalProxy>(transport);
    int run_replies = 0;
    int hello_replies = 0;
    proxy->Run(base::BindOnce([](int* out) { ++*out; }, &run_replies));
    proxy->Hello(base::BindOnce([](int* out) { ++*out; }, &hello_replies));
    EXPECT_EQ(transport->runs, c.attempts);
    EXPECT_EQ(transport->hellos, c.attempts);
    EXPECT_EQ(run_replies, 1);
    EXPECT_EQ(hello_replies, 1);
  }
}

// A transport that keeps its callbacks until the test answers them: the
// wrapper issues the next attempt only after the reply, and only then.
class HeldTransport : public UpdateServiceInternalProxyImpl {
 public:
  void Run(Callback callback) override { held.push_back(std::move(callback)); }
  void Hello(Callback callback) override {
    held.push_back(std::move(callback));
  }
  std::vector<Callback> held;

 private:
  ~HeldTransport() override = default;
};

TEST(UpdateServiceInternalProxyTest, NextAttemptFollowsTheFailedReply) {
  auto transport = base::MakeSharedRef<HeldTransport>();
  bool replied = false;
  {
    auto proxy = base::MakeSharedRef<UpdateServiceInternalProxy>(transport);
    proxy->Run(base::BindOnce([](bool* out) { *out = true; }, &replied));
  }
  // The call keeps the wrapper alive after its caller let go.
  ASSERT_EQ(transport->held.size(), 1u);
  std::move(transport->held[0]).Run(RpcError{75035});
  ASSERT_EQ(transport->held.size(), 2u);
  EXPECT_FALSE(replied);
  std::move(transport->held[1]).Run(std::nullopt);
  EXPECT_TRUE(replied);
  EXPECT_EQ(transport->held.size(), 2u);
}

}  // namespace
}  // namespace updater
