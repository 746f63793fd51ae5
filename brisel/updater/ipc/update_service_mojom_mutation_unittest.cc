// Damaged copies of valid requests and replies of the four interfaces,
// through the header check, the interface's validator and then the stub or
// the record readers: each gets a verdict, none crashes.
#include <stdint.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brisel/updater/ipc/test/null_responder.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace updater::mojom {
namespace {

// With the 22 seeds below this gives 6600 damaged messages. The floors at the end of the test are
// absolute numbers, so a smaller count here may need lower floors too.
constexpr int kMutationsPerSeed = 300;

using Priority = updater::UpdateService::Priority;
using Policy = updater::UpdateService::PolicySameVersionUpdate;

// Takes every call and drops its callback unrun.
class DroppingService : public UpdateService,
                        public StateChangeObserver,
                        public UpdateServiceInternal,
                        public ferrow::mojom::FerrowUpdateService {
 public:
  void GetVersion(TextCallback) override { ++calls; }
  void FetchPolicies(int, UpdateService::ResultCallback) override { ++calls; }
  void RegisterApp(std::unique_ptr<RegistrationRequest> r,
                   UpdateService::ResultCallback) override {
    // The count goes up before the assertion, since a failed ASSERT returns from this method at
    // once and the call would go missing.
    ++calls;
    // The registration is a required field: a message whose pointer to it was damaged to null has
    // to be stopped by the validator, not delivered as an empty pointer.
    ASSERT_TRUE(r);
  }
  void GetAppStates(AppStatesCallback) override { ++calls; }
  void RunPeriodicTasks(base::OnceClosure) override { ++calls; }
  void UpdateAll(ObserverCallback) override { ++calls; }
  void Update(const std::string&,
              const std::string&,
              Priority p,
              Policy s,
              bool,
              const std::optional<std::string>&,
              ObserverCallback) override {
    ++calls;
    // Damage can leave a number in the enum field that has no enumerator, so these checks expect
    // the stub to hand over known values only. The unsigned cast covers both ends: 3 fails, and so
    // does -1, which turns into 4294967295.
    EXPECT_LT(static_cast<uint32_t>(p), 3u);
    EXPECT_LT(static_cast<uint32_t>(s), 2u);
  }
  void Install(std::unique_ptr<RegistrationRequest> r,
               const std::string&,
               const std::string&,
               Priority,
               const std::optional<std::string>&,
               ObserverCallback) override {
    ++calls;
    ASSERT_TRUE(r);
  }
  void CancelInstalls(const std::string&) override { ++calls; }
  void RunInstaller(const std::string&,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::optional<std::string>&,
                    ObserverCallback) override {
    ++calls;
  }
  void CheckForUpdate(const std::string&,
                      Priority,
                      Policy,
                      const std::optional<std::string>&,
                      ObserverCallback) override {
    ++calls;
  }
  void GetUpdaterState(UpdaterStateCallback) override { ++calls; }
  void GetPoliciesJson(TextCallback) override { ++calls; }
  void OnStateChange(std::unique_ptr<UpdateState> state) override {
    ++calls;
    ASSERT_TRUE(state);
  }
  void OnComplete(updater::UpdateService::Result r) override {
    ++calls;
    // Here 0 to 15 pass, while 16 and negative numbers fail.
    EXPECT_LT(static_cast<uint32_t>(r), 16u);
  }
  void Run(base::OnceClosure) override { ++calls; }
  void Hello(base::OnceClosure) override { ++calls; }
  void SetPrefs(base::Value::Dict,
                FerrowUpdateService::ResultCallback) override {
    ++calls;
  }
  void SendLogMessages(base::Value::List,
                       FerrowUpdateService::ResultCallback) override {
    ++calls;
  }
  int calls = 0;
};

using test::NullResponder;

// Chooses the validator and stub in Receive. A new interface needs a value here and a case there,
// or both pointers stay null and are dereferenced.
enum class Kind { kService, kObserver, kInternal, kFerrow };

struct Seed {
  std::string name;
  Kind kind;
  // True for replies, which Receive passes to the reply readers instead of a stub. Only kService
  // has a reply validator there, so a reply seed of another kind would be judged by request rules.
  bool reply;
  // The whole message, header included, so that damage can hit the ordinal and the flags as well
  // as the payload.
  std::vector<uint8_t> bytes;
};

// Copies the buffer out before the message, taken by value, is destroyed. The two pointers act as
// an iterator range, not as a list of two bytes.
std::vector<uint8_t> BytesOf(mojo::Message message) {
  return {message.data(), message.data() + message.data_num_bytes()};
}

std::vector<Seed> Seeds() {
  RegistrationRequest r;
  r.app_id = "{A}";
  r.brand_path = base::FilePath(L"C:\\b");
  r.ap_path = base::FilePath(L"C:\\ap");
  r.install_id = "iid";
  r.dla = 3;
  r.cohort_hint = "h";
  std::vector<AppState> states(2);
  states[0].app_id = "{A}";
  states[1].cohort = "c";
  UpdaterState updater_state;
  updater_state.installed_versions = {"1.0", "2.0"};
  UpdateState update_state;
  update_state.app_id = "{A}";
  base::Value::Dict prefs;
  prefs.Set("a", 1);
  prefs.Set("b", "text");
  base::Value::List messages;
  messages.Append(base::Value(prefs.Clone()));
  messages.Append(2.5);

  std::vector<Seed> seeds;
  auto add = [&seeds](std::string name, Kind kind, bool reply,
                      mojo::Message message) {
    seeds.push_back(
        {std::move(name), kind, reply, BytesOf(std::move(message))});
  };
  // The six methods that take nothing but a callback; their requests differ only in the ordinal.
  for (uint32_t ordinal : {0u, 3u, 4u, 5u, 11u, 12u})
    add("empty " + std::to_string(ordinal), Kind::kService, false,
        BuildEmptyRequest(ordinal));
  add("fetch", Kind::kService, false, BuildFetchPoliciesRequest(22));
  add("register", Kind::kService, false, BuildRegisterAppRequest(r));
  add("update", Kind::kService, false,
      BuildUpdateRequest("{A}", "i", Priority::kForeground, Policy::kAllowed,
                         true, "en"));
  add("install", Kind::kService, false,
      BuildInstallRequest(r, "d", "i", Priority::kBackground, "de"));
  add("cancel", Kind::kService, false, BuildCancelInstallsRequest("{A}"));
  add("run installer", Kind::kService, false,
      BuildRunInstallerRequest("{A}", base::FilePath(L"C:\\i.exe"), "a", "d",
                               "s", std::nullopt));
  add("check", Kind::kService, false,
      BuildCheckForUpdateRequest("{A}", Priority::kForeground,
                                 Policy::kNotAllowed, "ja"));
  add("version reply", Kind::kService, true, BuildTextReply(0, 1, "1.0"));
  add("result reply", Kind::kService, true, BuildResultReply(2, 1, 0));
  add("app states reply", Kind::kService, true, BuildAppStatesReply(1, states));
  add("updater state reply", Kind::kService, true,
      BuildUpdaterStateReply(1, updater_state));
  add("state change", Kind::kObserver, false,
      BuildOnStateChangeRequest(update_state));
  add("complete", Kind::kObserver, false, BuildOnCompleteRequest(3));
  add("set prefs", Kind::kFerrow, false,
      ferrow::mojom::BuildSetPrefsRequest(prefs));
  add("send logs", Kind::kFerrow, false,
      ferrow::mojom::BuildSendLogMessagesRequest(messages));
  {
    // Built by hand with a payload of 8 bytes: just a struct header that gives size 8 and version
    // 0, as Run takes no arguments.
    mojo::Message run(UpdateServiceInternal::kRunOrdinal,
                      mojo::kMessageExpectsResponse, 8);
    AllocateStruct(run, 8, 0);
    add("run", Kind::kInternal, false, std::move(run));
  }
  return seeds;
}

// The verdict of the receiving side: false for a rejected message.
bool Receive(const Seed& seed, mojo::Message& message, DroppingService& impl) {
  mojo::MessageHeaderValidator header("Mutation");
  if (!header.Accept(&message))
    return false;
  std::unique_ptr<mojo::MessageSink> validator;
  std::unique_ptr<mojo::MessageReceiverWithResponderStatus> stub;
  switch (seed.kind) {
    case Kind::kService:
      if (seed.reply)
        validator = std::make_unique<UpdateService::ResponseValidator_>();
      else
        validator = std::make_unique<UpdateService::RequestValidator_>();
      stub = std::make_unique<UpdateServiceStub>(&impl);
      break;
    case Kind::kObserver:
      validator = std::make_unique<StateChangeObserver::RequestValidator_>();
      stub = std::make_unique<StateChangeObserverStub>(&impl);
      break;
    case Kind::kInternal:
      validator = std::make_unique<UpdateServiceInternal::RequestValidator_>();
      stub = std::make_unique<UpdateServiceInternalStub>(&impl);
      break;
    case Kind::kFerrow:
      validator = std::make_unique<
          ferrow::mojom::FerrowUpdateService::RequestValidator_>();
      stub = std::make_unique<ferrow::mojom::FerrowUpdateServiceStub>(&impl);
      break;
  }
  if (!validator->Accept(&message))
    return false;
  if (seed.reply) {
    // What the reply readers decode.
    const uint8_t* field = message.payload() + 8;
    // The first field sits 8 bytes in, behind the struct header. The branches go by the message's
    // own ordinal, not the seed's, because damage may have turned one reply into another.
    if (message.name() == update_service_ordinals::kGetAppStates) {
      std::vector<AppState> states;
      ReadAppStateList(mojo::DecodePointer(field), &states);
    } else if (message.name() == update_service_ordinals::kGetUpdaterState) {
      std::unique_ptr<UpdaterState> state;
      ReadUpdaterState(mojo::DecodePointer(field), &state);
      EXPECT_TRUE(state);
    } else if (message.name() == 0 || message.name() == 12) {
      ReadString(field);
    }
    return true;
  }
  // The flag is read from the message and may itself be damaged. A one-way message has nobody to
  // answer, so only one that expects a response gets a responder.
  if (message.has_flag(mojo::kMessageExpectsResponse))
    return stub->AcceptWithReply(&message, std::make_unique<NullResponder>());
  return stub->Accept(&message);
}

class MojomMutationTest : public mojo::test::BindingsTest {};

TEST_F(MojomMutationTest, EveryDamagedMessageGetsAVerdict) {
  int accepted = 0;
  int rejected = 0;
  DroppingService impl;
  const std::vector<Seed> seeds = Seeds();
  for (size_t s = 0; s < seeds.size(); ++s) {
    const Seed& seed = seeds[s];
    {
      SCOPED_TRACE(seed.name);
      mojo::test::ScopedReportCapture capture;
      mojo::Message message = mojo::test::MessageFromBytes(seed.bytes);
      // The undamaged seed has to pass without a report first. If it failed, rejections of its
      // damaged copies would say nothing, so the test stops here.
      ASSERT_TRUE(Receive(seed, message, impl));
      ASSERT_TRUE(capture.logs.empty());
    }
    // A fixed start value per seed makes a failure repeatable: the first seed uses 4300, the
    // second 4301. A seed added at the end of the list leaves the other start values alone, while
    // one inserted earlier shifts those behind it.
    std::mt19937 random(static_cast<uint32_t>(4300 + s));
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      SCOPED_TRACE(seed.name + " #" + std::to_string(i));
      const std::vector<uint8_t> bytes = mojo::test::Mutate(seed.bytes, random);
      // A new capture per message, set up before Receive, so the counts below belong to this
      // message alone.
      mojo::test::ScopedReportCapture capture;
      mojo::Message message = mojo::test::MessageFromBytes(bytes);
      if (Receive(seed, message, impl)) {
        ++accepted;
        EXPECT_TRUE(capture.logs.empty());
      } else {
        ++rejected;
        // Reported once at most.
        EXPECT_LE(capture.logs.size(), 1u);
      }
    }
  }
  // Both floors guard against a one-sided run: damage so heavy that everything is rejected, or so
  // light that nearly everything passes, would prove little.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(rejected, 2000);
  // Accepted replies never reach the service, so this count is separate from accepted. It also
  // includes calls from the undamaged request seeds.
  EXPECT_GT(impl.calls, 200);
}

}  // namespace
}  // namespace updater::mojom
