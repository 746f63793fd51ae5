/*
 * Checks how an UpdateServiceProxy carries a call to its UpdateServiceProxyImpl, issues it again
 * when the transport fails, and gives the caller exactly one answer, with a fallback once three
 * attempts have failed. Most tests put a scripted fake behind the proxy and compare both the
 * number of attempts it saw and the answers that came out. The fake replies inside the call, so
 * those tests can check results as soon as the call returns. The test that goes through
 * CreateUpdateServiceProxy, and the one that scripts partial log delivery, instead run a loop
 * until the caller's callback quits it.
 */
#include "brisel/updater/ipc/update_service_proxy.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_helper.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

// Fails the first `failures` attempts of every operation with E_FAIL, then
// answers a value of its own; counts the attempts.
class FakeImpl : public UpdateServiceProxyImpl {
 public:
  // The count is one budget for the whole object, shared by every operation that goes through
  // Answer, so a test wanting a fresh run of failures needs a new FakeImpl.
  explicit FakeImpl(int failures) : failures_(failures) {}

  // Attempts that reach Answer or the send_log_messages hook, failed ones included. CancelInstalls
  // is counted apart in `cancels`.
  int attempts = 0;
  int cancels = 0;
  // The string under "k" from each FerrowSetPrefs attempt, in order. It shows whether a retry
  // still carries the dictionary or one emptied by an earlier move.
  std::vector<std::string> prefs_seen;

  void GetVersion(Reply<base::Version> callback) override {
    Answer(std::move(callback), base::Version("7.7"));
  }
  void FetchPolicies(int reason, Reply<int> callback) override {
    Answer(std::move(callback), reason);
  }
  void RegisterApp(const RegistrationRequest& request,
                   Reply<int> callback) override {
    // Answers with the length of the app id, so the reply proves that the request arrived intact:
    // "{APP}" gives 5.
    Answer(std::move(callback), static_cast<int>(request.app_id.size()));
  }
  void GetAppStates(Reply<std::vector<AppState>> callback) override {
    Answer(std::move(callback), std::vector<AppState>(2));
  }
  void RunPeriodicTasks(Reply<int> callback) override {
    Answer(std::move(callback), 0);
  }
  void CheckForUpdate(const std::string&,
                      Priority,
                      PolicySameVersionUpdate,
                      const std::string&,
                      StateChangeCallback state_update,
                      Reply<Result> callback) override {
    // The state update runs before the reply and on failing attempts too, so the callback passed
    // in must not be null.
    state_update.Run(UpdateState());
    Answer(std::move(callback), Result::kUpdateInProgress);
  }
  void Update(const std::string&,
              const std::string&,
              Priority,
              PolicySameVersionUpdate,
              const std::string&,
              StateChangeCallback,
              Reply<Result> callback) override {
    Answer(std::move(callback), Result::kUpdateCanceled);
  }
  void UpdateAll(StateChangeCallback, Reply<Result> callback) override {
    Answer(std::move(callback), Result::kAppNotFound);
  }
  void Install(const RegistrationRequest&,
               const std::string&,
               const std::string&,
               Priority,
               const std::string&,
               StateChangeCallback,
               Reply<Result> callback) override {
    Answer(std::move(callback), Result::kInstallFailed);
  }
  // Has no reply to fail, so it neither spends the failure budget nor adds to `attempts`.
  void CancelInstalls(const std::string&) override { ++cancels; }
  void RunInstaller(const std::string&,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    StateChangeCallback,
                    Reply<Result> callback) override {
    Answer(std::move(callback), Result::kInactive);
  }
  void GetUpdaterState(Reply<UpdaterState> callback) override {
    UpdaterState state;
    state.updater_version = "3.3";
    Answer(std::move(callback), state);
  }
  void GetPoliciesJson(Reply<std::string> callback) override {
    Answer(std::move(callback), std::string("{}"));
  }
  void FerrowSetPrefs(base::Value::Dict prefs, Reply<int> callback) override {
    // Recorded before Answer decides the outcome, so failed attempts are listed as well. The
    // result of FindString is dereferenced unchecked, so callers must put a string under "k".
    prefs_seen.push_back(*prefs.FindString("k"));
    Answer(std::move(callback), 11);
  }
  void FerrowSendLogMessages(base::Value::List messages,
                             DeliveredCallback delivered,
                             Reply<int> callback) override {
    // The hook takes over the whole reply. Answer is bypassed, so the attempt is counted here and
    // `failures_` is not consulted.
    if (send_log_messages) {
      ++attempts;
      send_log_messages(std::move(messages), delivered, std::move(callback));
      return;
    }
    // Answers with the number of messages received. `delivered` is not run on this path, so a
    // failed attempt reports nothing as handled and the next one should carry the full list again.
    Answer(std::move(callback), static_cast<int>(messages.size()));
  }

  // When set, answers FerrowSendLogMessages instead.
  std::function<void(base::Value::List, DeliveredCallback, Reply<int>)>
      send_log_messages;

 private:
  // Private because the object is reference counted: tests hold it through base::SharedRef and
  // can't delete it or put it on the stack.
  ~FakeImpl() override = default;

  // Replies before returning, which lets a retry happen inside the reply of the attempt before it.
  // T must come out the same from the callback and from the value, hence the casts to int and the
  // explicit std::string at the call sites. With a budget of 2, calls one and two get E_FAIL and
  // call three gets the value.
  template <typename T>
  void Answer(Reply<T> callback, T value) {
    ++attempts;
    if (failures_ > 0) {
      --failures_;
      std::move(callback).Run(RpcResult<T>::Error(E_FAIL));
      return;
    }
    std::move(callback).Run(RpcResult<T>(std::move(value)));
  }

  int failures_;
};

// One operation: issue it and say what the caller got, as text.
using Operation =
    std::function<void(UpdateService&, std::function<void(std::string)>)>;

// Used for the expected column as well as for the answers, so both sides go through the same
// conversion.
std::string ResultText(Result result) {
  return "result " + std::to_string(static_cast<int>(result));
}

TEST(UpdateServiceProxyTest, EachOperationRetriesThenFallsBack) {
  // Does nothing, but has to be a real callback because the fake's CheckForUpdate runs it.
  auto states = base::BindRepeating([](const UpdateState&) {});
  RegistrationRequest request;
  request.app_id = "{APP}";
  // Each row gives the text expected when some attempt succeeds (`value`) and when all three fail
  // (`fallback`). The two differ wherever the reply carries data, so a fallback can't pass for a
  // real answer.
  const struct {
    const char* name;
    Operation operation;
    std::string value;
    std::string fallback;
  } kOperations[] = {
      {"GetVersion",
       [](UpdateService& s, auto done) {
         s.GetVersion(base::BindOnce(
             [](std::function<void(std::string)> done, const base::Version& v) {
               done(v.IsValid() ? v.GetString() : "invalid");
             },
             done));
       },
       "7.7", "invalid"},
      {"FetchPolicies",
       [](UpdateService& s, auto done) {
         // The fake echoes the reason, so getting 18 back shows that the argument was forwarded
         // unchanged.
         s.FetchPolicies(
             18, base::BindOnce([](std::function<void(std::string)> done,
                                   int v) { done(std::to_string(v)); },
                                done));
       },
       "18", "75035"},
      {"RegisterApp",
       [request](UpdateService& s, auto done) {
         s.RegisterApp(request,
                       base::BindOnce([](std::function<void(std::string)> done,
                                         int v) { done(std::to_string(v)); },
                                      done));
       },
       "5", "75035"},
      {"GetAppStates",
       [](UpdateService& s, auto done) {
         s.GetAppStates(base::BindOnce(
             [](std::function<void(std::string)> done,
                const std::vector<AppState>& v) {
               done(std::to_string(v.size()));
             },
             done));
       },
       "2", "0"},
      {"RunPeriodicTasks",
       [](UpdateService& s, auto done) {
         // This callback takes no argument, so success and fallback look alike to the caller. For
         // this row the loop can check only the number of attempts and that the callback ran once.
         s.RunPeriodicTasks(base::BindOnce(
             [](std::function<void(std::string)> done) { done("ran"); }, done));
       },
       "ran", "ran"},
      {"CheckForUpdate",
       [states](UpdateService& s, auto done) {
         s.CheckForUpdate(
             "{A}", UpdateService::Priority::kForeground,
             UpdateService::PolicySameVersionUpdate::kAllowed, "fr", states,
             base::BindOnce([](std::function<void(std::string)> done,
                               Result r) { done(ResultText(r)); },
                            done));
       },
       ResultText(Result::kUpdateInProgress),
       ResultText(Result::kIPCConnectionFailed)},
      {"Update",
       [states](UpdateService& s, auto done) {
         s.Update("{A}", "i", UpdateService::Priority::kBackground,
                  UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
                  states,
                  base::BindOnce([](std::function<void(std::string)> done,
                                    Result r) { done(ResultText(r)); },
                                 done));
       },
       ResultText(Result::kUpdateCanceled),
       ResultText(Result::kIPCConnectionFailed)},
      {"UpdateAll",
       [states](UpdateService& s, auto done) {
         s.UpdateAll(states,
                     base::BindOnce([](std::function<void(std::string)> done,
                                       Result r) { done(ResultText(r)); },
                                    done));
       },
       ResultText(Result::kAppNotFound),
       ResultText(Result::kIPCConnectionFailed)},
      {"Install",
       [states, request](UpdateService& s, auto done) {
         s.Install(request, "d", "i", UpdateService::Priority::kForeground, "",
                   states,
                   base::BindOnce([](std::function<void(std::string)> done,
                                     Result r) { done(ResultText(r)); },
                                  done));
       },
       ResultText(Result::kInstallFailed),
       ResultText(Result::kIPCConnectionFailed)},
      {"RunInstaller",
       [states](UpdateService& s, auto done) {
         s.RunInstaller("{A}", base::FilePath(L"C:\\i.exe"), "", "", "", "",
                        states,
                        base::BindOnce([](std::function<void(std::string)> done,
                                          Result r) { done(ResultText(r)); },
                                       done));
       },
       ResultText(Result::kInactive), ResultText(Result::kIPCConnectionFailed)},
      {"FerrowSetPrefs",
       [](UpdateService& s, auto done) {
         base::Value::Dict prefs;
         prefs.Set("k", "v");
         s.FerrowSetPrefs(
             base::Value(std::move(prefs)),
             base::BindOnce([](std::function<void(std::string)> done,
                               int v) { done(std::to_string(v)); },
                            done));
       },
       "11", "75035"},
      {"FerrowSendLogMessages",
       [](UpdateService& s, auto done) {
         // One entry, so the fake's count of messages is 1. That value after a failed attempt also
         // shows that the entry was sent again.
         base::Value::List messages;
         messages.Append(1);
         s.FerrowSendLogMessages(
             base::Value(std::move(messages)),
             base::BindOnce([](std::function<void(std::string)> done,
                               int v) { done(std::to_string(v)); },
                            done));
       },
       "1", "75035"},
      {"GetUpdaterState",
       [](UpdateService& s, auto done) {
         // The fallback is a state whose version is empty, which leaves just the "state " prefix.
         s.GetUpdaterState(base::BindOnce(
             [](std::function<void(std::string)> done, const UpdaterState& v) {
               done("state " + v.updater_version);
             },
             done));
       },
       "state 3.3", "state "},
      {"GetPoliciesJson",
       [](UpdateService& s, auto done) {
         s.GetPoliciesJson(
             base::BindOnce([](std::function<void(std::string)> done,
                               const std::string& v) { done("json " + v); },
                            done));
       },
       "json {}", "json "},
  };
  for (const auto& op : kOperations) {
    // 0 succeeds at once, 1 and 2 recover on a retry, and 3 uses up all the attempts. The expected
    // attempt counts are 1, 2, 3 and 3.
    for (const int failures : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << op.name << " failing " << failures);
      // A new fake and proxy for each case, since both the failure budget and the counters live in
      // the fake.
      auto impl = base::MakeSharedRef<FakeImpl>(failures);
      auto proxy = base::MakeSharedRef<UpdateServiceProxy>(impl);
      std::vector<std::string> answers;
      // `answers` is captured by reference and read right after the call with no loop run, so this
      // relies on the retries and the final callback all happening before the operation returns.
      op.operation(*proxy, [&answers](std::string answer) {
        answers.push_back(std::move(answer));
      });
      // Each failed attempt is issued again, three attempts in all.
      EXPECT_EQ(impl->attempts, std::min(failures + 1, 3));
      // Comparing with a one-element vector also catches a callback that ran twice or not at all.
      EXPECT_EQ(answers, std::vector<std::string>{failures < 3 ? op.value
                                                               : op.fallback});
      if (std::string(op.name) == "FerrowSetPrefs") {
        // Every attempt got the whole dictionary.
        EXPECT_EQ(impl->prefs_seen,
                  std::vector<std::string>(impl->attempts, "v"));
      }
    }
  }
}

TEST(UpdateServiceProxyTest, CancelInstallsIsIssuedOnce) {
  // A budget of 3 would make any operation with a reply go through three attempts. Cancelling has
  // no reply to report a failure, so one call is expected.
  auto impl = base::MakeSharedRef<FakeImpl>(3);
  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(impl);
  proxy->CancelInstalls("{A}");
  EXPECT_EQ(impl->cancels, 1);
}

TEST(UpdateServiceProxyTest, MakerValuesOfTheWrongKindAreNotSent) {
  // With no failures set, the fake would answer 11 for the preferences and 0 for the empty list.
  // An answer of 75035 can therefore come only from the proxy itself.
  auto impl = base::MakeSharedRef<FakeImpl>(0);
  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(impl);
  std::vector<int> answers;
  // Makes a new callback per call, because a OnceCallback can be run only once. Each one holds a
  // plain pointer to `answers`, which must outlive it.
  auto record = [&answers] {
    return base::BindOnce(
        [](std::vector<int>* answers, int v) { answers->push_back(v); },
        &answers);
  };
  // The kinds are swapped on purpose: a list where a dictionary is expected, then a dictionary
  // where a list is expected. Both are refused before the fake is reached, yet the caller still
  // gets an answer.
  proxy->FerrowSetPrefs(base::Value(base::Value::List()), record());
  proxy->FerrowSendLogMessages(base::Value(base::Value::Dict()), record());
  EXPECT_EQ(answers, (std::vector<int>{75035, 75035}));
  EXPECT_EQ(impl->attempts, 0);
}

class RecordingHelper : public UpdaterHelper {
 public:
  void OnUpdateContextCreated(update_client::Configurator&,
                              const update_client::UpdateContext&) override {}
  // A client's proxy comes with neither a fetcher nor preferences.
  void OnUpdateServiceCreated(base::SharedRef<UpdateService> update_service,
                              NetworkFetcherCreateCallback fetcher,
                              prefs::PrefService* prefs) override {
    // Keeps a reference, so the service stays alive until `services` is cleared or the helper is
    // destroyed.
    services.push_back(std::move(update_service));
    EXPECT_FALSE(fetcher);
    EXPECT_EQ(prefs, nullptr);
  }
  void OnAppShutdown(base::OnceClosure done) override { std::move(done).Run(); }
  void ReleaseUpdateService() override { services.clear(); }
  void OnLoggingInitialized() override {}
  void SetDeviceCrashKey() override {}
  void SetIdentityCrashKeys(prefs::PrefService*) override {}
  OtelLogRecordSink* GetOtelLoggerHolder() override { return nullptr; }

  std::vector<base::SharedRef<UpdateService>> services;
};

// With the class not registered every attempt fails at once, one activation
// each and no pause; the caller gets the fallback after the third.
TEST(CreateUpdateServiceProxyTest, AnUnregisteredServerFallsBackAfterThree) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool(
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta);
  base::test::ScopedVerboseLogging verbose;
  RecordingHelper helper;
  // The helper is global while RecordingHelper lives on this stack. The previous one is put back
  // as soon as the proxy exists, so no pointer to the local is left behind after the test.
  UpdaterHelper* previous = GetUpdaterHelper();
  SetUpdaterHelper(&helper);
  base::SharedRef<UpdateService> proxy =
      CreateUpdateServiceProxy(UpdaterScope::kSystem);
  SetUpdaterHelper(previous);
  ASSERT_EQ(helper.services.size(), 1u);
  EXPECT_EQ(helper.services[0].get(), proxy.get());
  // Gives up the helper's reference, so that the test's own `proxy` no longer shares ownership
  // with it.
  helper.services.clear();

  // Capture starts after the proxy is created, so only lines logged from here on are counted.
  base::test::ScopedLogCapture capture;
  std::optional<Result> result;
  std::vector<UpdateState> states;
  base::RunLoop loop;
  proxy->CheckForUpdate(
      "{A}", UpdateService::Priority::kForeground,
      UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
      base::BindRepeating(
          [](std::vector<UpdateState>* states, const UpdateState& state) {
            states->push_back(state);
          },
          &states),
      base::BindOnce(
          [](std::optional<Result>* out, base::RunLoop* loop, Result result) {
            *out = result;
            loop->Quit();
          },
          &result, &loop));
  // The answer arrives through the loop here. The bound pointers to `states`, `result` and `loop`
  // stay valid because all three outlive this call.
  loop.Run();
  EXPECT_EQ(result, Result::kIPCConnectionFailed);
  // Failed activations must not produce state updates; the caller learns of the failure from the
  // result alone.
  EXPECT_TRUE(states.empty());
  int activations = 0;
  for (const auto& [severity, line] : capture.lines)
    activations += line.rfind("::CoCreateInstance failed: ", 0) == 0;
  EXPECT_EQ(activations, 3);
  // Drops the test's reference while the loop, the log capture, the pool and the executor still
  // exist.
  proxy = nullptr;
}

// A transport that fails part way through the log messages: the next
// attempt carries only what the server did not answer, and the caller gets
// the first answer other than 0 of all that arrived, once.
TEST(UpdateServiceProxyTest, LogMessagesDeliveredBeforeAFailureAreNotResent) {
  base::SingleThreadTaskExecutor executor;
  auto impl = base::MakeSharedRef<FakeImpl>(0);
  // The entries received on each attempt. Its size also serves as the index of the current attempt
  // in `script`.
  std::vector<std::vector<int>> seen;
  // Per attempt: the parts the server answers (entries, answer), then
  // whether the transport fails.
  const std::vector<std::pair<std::vector<std::pair<size_t, int>>, bool>>
      script = {{{{3, 0}, {2, 5}}, true}, {{{1, 0}}, true}, {{{4, 6}}, false}};
  impl->send_log_messages =
      [&](base::Value::List messages,
          UpdateServiceProxyImpl::DeliveredCallback delivered,
          UpdateServiceProxyImpl::Reply<int> reply) {
        std::vector<int> lines;
        for (const base::Value& entry : messages) {
          lines.push_back(entry.GetInt());
        }
        // Has to be read before `seen` grows, as its size is still the number of earlier attempts.
        // The script has three steps, so a fourth attempt would index past its end.
        const auto& [parts, fails] = script[seen.size()];
        seen.push_back(std::move(lines));
        int first = 0;
        for (const auto& [entries, answer] : parts) {
          // Reported before the reply, so the proxy already knows how many leading entries are
          // done when it sees the failure and builds the next attempt.
          delivered.Run(entries, answer);
          // Keeps the first answer other than 0 within this attempt. On failure it is not part of
          // the reply, so the 5 from attempt one reaches the proxy only through `delivered`.
          first = first ? first : answer;
        }
        std::move(reply).Run(fails ? RpcResult<int>::Error(E_FAIL)
                                   : RpcResult<int>(first));
      };
  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(impl);
  base::Value::List messages;
  // Each entry equals its position, so the lists in `seen` show directly which part of the
  // original was sent.
  for (int i = 0; i < 10; ++i) {
    messages.Append(i);
  }
  std::vector<int> answers;
  base::RunLoop loop;
  proxy->FerrowSendLogMessages(
      base::Value(std::move(messages)),
      base::BindOnce(
          [](std::vector<int>* answers, base::RunLoop* loop, int answer) {
            answers->push_back(answer);
            loop->Quit();
          },
          &answers, &loop));
  loop.Run();
  const std::vector<std::vector<int>> expected = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, {6, 7, 8, 9}};
  EXPECT_EQ(seen, expected);
  // The successful last attempt replies 6, but the 5 delivered during the failed first attempt
  // came earlier and wins.
  EXPECT_EQ(answers, std::vector<int>{5});
}

}  // namespace
}  // namespace updater
