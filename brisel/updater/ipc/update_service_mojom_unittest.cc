/*
 * Holds the updater's mojo bindings to their wire format and behaviour. Some tests build messages
 * from shared sample records and compare the payload bytes with golden arrays, some feed
 * hand-altered payloads to the validators, and others send real calls through a pipe to a fake
 * service. Calls that take an observer go one step further: the fake answers with one end of a
 * second pipe and reports through the other, and the test binds its end afterwards. The sample
 * records serve several of these tests, so a change to one can affect golden bytes as well as
 * round-trip checks.
 */
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/ipc/test/null_responder.h"

#include <stdint.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/expect_method_traces.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"

namespace updater::mojom {
namespace {

// Payloads and hashes written by test/mojom_golden_bytes.py.
#include "test/mojom_golden_bytes.inc"

using Priority = updater::UpdateService::Priority;
using Policy = updater::UpdateService::PolicySameVersionUpdate;
using Result = updater::UpdateService::Result;

// Leaves the header out, so ordinal, flags and request id play no part in the comparisons made
// with it.
std::vector<uint8_t> PayloadOf(const mojo::Message& message) {
  return {message.payload(), message.payload() + message.payload_num_bytes()};
}

template <size_t N>
std::vector<uint8_t> Golden(const uint8_t (&bytes)[N]) {
  return {bytes, bytes + N};
}

// Sets dla and dlrc and leaves install_date out, while InstallDateOnly does the opposite, so
// between them the optional numbers are tested both present and absent. The golden bytes and the
// round trip rely on these values.
RegistrationRequest FullRegistration() {
  RegistrationRequest r;
  r.app_id = "{A1}";
  r.brand_code = "BRND";
  r.brand_path = base::FilePath(L"C:\\b\\brand");
  r.ap = "ap-x";
  r.version = "1.2.3.4";
  r.existence_checker_path = base::FilePath(L"C:\\App\\app.exe");
  r.ap_path = base::FilePath(L"C:\\ap");
  r.ap_key = "apk";
  r.version_path = base::FilePath(L"C:\\pv");
  r.version_key = "pvk";
  r.install_id = "iid";
  r.lang = "de";
  r.dla = -1;
  r.dlrc = 5000;
  r.cohort = "1:a";
  r.cohort_name = "Stable";
  r.cohort_hint = "hint";
  return r;
}

RegistrationRequest InstallDateOnly() {
  RegistrationRequest r;
  r.app_id = "{B2}";
  r.version = "9";
  r.install_date = 6123;
  return r;
}

// The two states set different optional fields: the first has a cohort but no ap, the second an ap
// but no cohort. The round trip expects no cohort in the second, which catches a value carried
// over between elements.
std::vector<AppState> TwoAppStates() {
  std::vector<AppState> states(2);
  states[0].app_id = "{A1}";
  states[0].version = "1.0";
  states[0].brand_code = "B";
  states[0].brand_path = base::FilePath(L"C:\\br");
  states[0].ecp = base::FilePath(L"C:\\e");
  states[0].cohort = "1:x";
  states[1].app_id = "{C3}";
  states[1].version = "2.0";
  states[1].ap = "beta";
  states[1].ap_path = base::FilePath(L"C:\\ap");
  states[1].ap_key = "k";
  states[1].version_path = base::FilePath(L"C:\\pv");
  states[1].version_key = "pv";
  return states;
}

// The version list is a parameter because its length is what the cases vary: none and two for the
// golden bytes, one for the fake service.
UpdaterState AnUpdaterState(std::vector<std::string> versions) {
  UpdaterState state;
  state.updater_version = "3.1.0";
  state.installed_versions = std::move(versions);
  state.last_checked = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(13300000000000000));
  // Five microseconds before the Windows epoch, so the count is negative and must survive as a
  // signed number.
  state.last_started = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(-5));
  return state;
}

UpdateState FullUpdateState() {
  UpdateState state;
  state.app_id = "{A1}";
  state.state = UpdateState::State::kInstalling;
  state.install_progress = 42;
  state.next_version = "2.0";
  state.downloaded_bytes = 1000;
  state.total_bytes = 4000;
  state.error_category = updater::UpdateService::ErrorCategory::kInstaller;
  state.error_code = -2147024891;
  state.extra_code1 = 12;
  state.installer_text = "Installer said: ok";
  state.installer_cmd_line = "setup.exe --x";
  return state;
}

class UpdateServiceMojomTest : public mojo::test::BindingsTest {};

TEST_F(UpdateServiceMojomTest, PayloadsMatchTheIndependentWriter) {
  struct Case {
    const char* name;
    mojo::Message message;
    std::vector<uint8_t> golden;
  };
  // Several rows come in contrasting pairs: Update with a language and without, an update state at
  // its defaults and one filled in, an empty list and one of two.
  Case cases[] = {
      {"RegisterAppFull", BuildRegisterAppRequest(FullRegistration()),
       Golden(kGoldenRegisterAppFull)},
      {"RegisterAppInstallDateOnly", BuildRegisterAppRequest(InstallDateOnly()),
       Golden(kGoldenRegisterAppInstallDateOnly)},
      {"FetchPoliciesOnDemand",
       BuildFetchPoliciesRequest(updater::UpdateService::kFetchReasonOnDemand),
       Golden(kGoldenFetchPoliciesOnDemand)},
      {"Update",
       BuildUpdateRequest("{A1}", "idx", Priority::kForeground,
                          Policy::kAllowed, true, "fr"),
       Golden(kGoldenUpdate)},
      {"UpdateNoLanguage",
       BuildUpdateRequest("{A1}", "", Priority::kBackground,
                          Policy::kNotAllowed, false, std::nullopt),
       Golden(kGoldenUpdateNoLanguage)},
      {"Install",
       BuildInstallRequest(InstallDateOnly(), "{\"k\":1}", "verboselogging",
                           Priority::kForeground, "en-GB"),
       Golden(kGoldenInstall)},
      {"CancelInstalls", BuildCancelInstallsRequest("{A1}"),
       Golden(kGoldenCancelInstalls)},
      {"RunInstallerEmptyPath",
       BuildRunInstallerRequest("{A1}", base::FilePath(), "/silent", "data", "",
                                std::nullopt),
       Golden(kGoldenRunInstallerEmptyPath)},
      {"CheckForUpdate",
       BuildCheckForUpdateRequest("{A1}", Priority::kForeground,
                                  Policy::kAllowed, "ja"),
       Golden(kGoldenCheckForUpdate)},
      {"OnStateChangeNewRecord", BuildOnStateChangeRequest(UpdateState()),
       Golden(kGoldenOnStateChangeNewRecord)},
      {"OnStateChangeFull", BuildOnStateChangeRequest(FullUpdateState()),
       Golden(kGoldenOnStateChangeFull)},
      {"OnCompleteNegative", BuildOnCompleteRequest(-1),
       Golden(kGoldenOnCompleteNegative)},
      {"AppStatesEmpty", BuildAppStatesReply(3, {}),
       Golden(kGoldenAppStatesEmpty)},
      {"AppStatesTwo", BuildAppStatesReply(3, TwoAppStates()),
       Golden(kGoldenAppStatesTwo)},
      {"UpdaterStateNoVersions", BuildUpdaterStateReply(3, AnUpdaterState({})),
       Golden(kGoldenUpdaterStateNoVersions)},
      {"UpdaterStateTwoVersions",
       BuildUpdaterStateReply(3, AnUpdaterState({"3.0.0", "3.1.0"})),
       Golden(kGoldenUpdaterStateTwoVersions)},
      {"VersionText", BuildTextReply(0, 3, "3.1.0"),
       Golden(kGoldenVersionText)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PayloadOf(c.message), c.golden);
    // The same arguments give the same payload every time.
  }
  // Two separate builds must agree byte for byte. A padding byte left unset could differ between
  // them even if one run happened to match the golden data.
  EXPECT_EQ(PayloadOf(BuildRegisterAppRequest(FullRegistration())),
            PayloadOf(BuildRegisterAppRequest(FullRegistration())));
}

TEST_F(UpdateServiceMojomTest, TraceHashesAreThoseOfTheQualifiedNames) {
  // The tables are joined in the order of kGoldenHashes, since the comparison goes by index.
  std::vector<MethodTrace> all;
  for (auto table : {UpdateService::Traces_(), StateChangeObserver::Traces_(),
                     UpdateServiceInternal::Traces_()}) {
    all.insert(all.end(), table.begin(), table.end());
  }
  // Must stop the test on a mismatch, because the loop below uses the index of one list to read
  // the other.
  ASSERT_EQ(all.size(), std::size(kGoldenHashes));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_STREQ(all[i].name, kGoldenHashes[i].name);
    EXPECT_EQ(all[i].hash, kGoldenHashes[i].hash) << all[i].name;
  }
  mojo::Message update = BuildUpdateRequest("a", "", Priority::kUnknown,
                                            Policy::kNotAllowed, false, {});
  EXPECT_EQ(TraceHashOf(UpdateService::Traces_(), update), 0x0961F6D9u);
  // 13 is one past the last ordinal, 12, so there is neither a hash nor a method for it.
  mojo::Message unknown = BuildEmptyRequest(13);
  EXPECT_EQ(TraceHashOf(UpdateService::Traces_(), unknown), std::nullopt);
  mojo::test::ExpectMethodTraces(UpdateService::Traces_(),
                                 &UpdateService::MessageToMethodInfo_, 13);
  mojo::test::ExpectMethodTraces(StateChangeObserver::Traces_(),
                                 &StateChangeObserver::MessageToMethodInfo_, 2);
  mojo::test::ExpectMethodTraces(UpdateServiceInternal::Traces_(),
                                 &UpdateServiceInternal::MessageToMethodInfo_,
                                 99);
  EXPECT_EQ(UpdateService::MessageToMethodInfo_(unknown), nullptr);
  // The result is called as a function on the next line, so null has to end the test here. For an
  // unknown ordinal null is the expected answer, as just checked.
  ASSERT_NE(UpdateService::MessageToMethodInfo_(update), nullptr);
  EXPECT_EQ(UpdateService::MessageToMethodInfo_(update)(), 0x0961F6D9u);
  EXPECT_STREQ(UpdateService::MessageToMethodName_(update),
               "Receive mojo message");
  mojo::Message reply = BuildEmptyReply(4, 1);
  EXPECT_STREQ(UpdateService::MessageToMethodName_(reply),
               "Receive mojo reply");
  // Entry 1 of the table belongs to SendLogMessages: the lookup by that method's ordinal below has
  // to return the same hash.
  EXPECT_EQ(ferrow::mojom::FerrowUpdateService::Traces_()[1].hash, 0x4097EBD3u);
  mojo::Message send_logs(
      ferrow::mojom::FerrowUpdateService::kSendLogMessagesOrdinal, 0, 0);
  ASSERT_NE(ferrow::mojom::FerrowUpdateService::MessageToMethodInfo_(send_logs),
            nullptr);
  EXPECT_EQ(
      ferrow::mojom::FerrowUpdateService::MessageToMethodInfo_(send_logs)(),
      0x4097EBD3u);
}

// A request or reply message from raw payload bytes behind a version-1
// header.
mojo::Message RawMessage(uint32_t ordinal,
                         uint32_t flags,
                         std::vector<uint8_t> payload) {
  mojo::Message message(ordinal, flags, payload.size());
  // Only a message that wants or is a reply carries a request id. With flags 0 the step is
  // skipped, which is how the one-way cases are made.
  if (flags & (mojo::kMessageExpectsResponse | mojo::kMessageIsResponse))
    message.set_request_id(9);
  // The allocation returns an offset. Since growing the buffer may move it, the address is taken
  // from data() afterwards.
  const size_t at =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), payload.size());
  memcpy(message.payload_buffer()->data() + at, payload.data(), payload.size());
  return message;
}

// Each value becomes four bytes in host order. Words({8, 0}) is thus a bare struct header, size 8
// and version 0, and Words({16, 0, 7, 0}) is a struct of 16 bytes whose one field is 7, followed
// by padding.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  memcpy(bytes.data(), words.begin(), bytes.size());
  return bytes;
}

TEST_F(UpdateServiceMojomTest, ValidatorsApplyTheStructRules) {
  // Version 3 in 48 bytes: the header, two string pointers at 8 and 16, the enums from 24 to 31,
  // check_only from 32 and the language pointer at 40. The altered copies below depend on these
  // offsets.
  const std::vector<uint8_t> update = PayloadOf(BuildUpdateRequest(
      "a", "i", Priority::kUnknown, Policy::kNotAllowed, true, "en"));
  std::vector<uint8_t> install_null =
      PayloadOf(BuildInstallRequest(InstallDateOnly(), "", "", {}, {}));
  // Bytes 8 to 15 are the first field, the pointer to the registration; zero means null there. The
  // record stays in the payload but nothing points to it any more.
  std::fill(install_null.begin() + 8, install_null.begin() + 16, 0);
  std::vector<uint8_t> run_null = PayloadOf(
      BuildRunInstallerRequest("a", base::FilePath(L"x"), "", "", "", {}));
  std::fill(run_null.begin() + 16, run_null.begin() + 24, 0);
  // A version-0 Update: the two strings right behind a 32-byte struct.
  std::vector<uint8_t> update_v0 = PayloadOf(BuildUpdateRequest(
      "a", "i", Priority::kUnknown, Policy::kNotAllowed, false, {}));
  // Shrink to 32 bytes, moving nothing: the pointers are relative and the
  // strings follow at 48, so point them anew.
  std::vector<uint8_t> v0(update_v0.begin(), update_v0.begin() + 32);
  v0.insert(v0.end(), update_v0.begin() + 48, update_v0.end());
  {
    const uint32_t size = 32, version = 0;
    memcpy(v0.data(), &size, 4);
    memcpy(v0.data() + 4, &version, 4);
    // A pointer holds the distance from its own field to its target. The app id field at 8 gets 24
    // and so points to 32. That string takes 16 bytes, an 8-byte array header and one character
    // padded to 8, so the next one is at 48, and the field at 16 gets 32.
    uint64_t a = 32 - 8, i = 32 + 16 - 16;
    memcpy(v0.data() + 8, &a, 8);
    memcpy(v0.data() + 16, &i, 8);
  }
  std::vector<uint8_t> update_v2_48 = update;
  // Byte 4 is the low byte of the version. Version 2 lies below version 3, which brought the size
  // of 48, so it must have the smaller size that version 1 set.
  update_v2_48[4] = 2;
  std::vector<uint8_t> update_v5 = update;
  // Newer than version 3, the latest known one, so the size needs only to be at least 48.
  update_v5[4] = 5;

  struct Case {
    const char* name;
    uint32_t ordinal;
    uint32_t flags;
    std::vector<uint8_t> payload;
    bool valid;
  };
  // In the flags column 1 expects a response and 0 is one-way. CancelInstalls has no callback and
  // passes only with 0; GetVersion has one and is refused with 0. Eight bytes hold a struct header
  // and no field, which FetchPolicies allows at version 0 but not at version 4.
  const Case cases[] = {
      {"update v3", 6, 1, update, true},
      {"update v0 of 32 bytes", 6, 1, v0, true},
      {"update v2 must have the v1 size", 6, 1, update_v2_48, false},
      {"update v5 of the newest size", 6, 1, update_v5, true},
      {"fetch policies v0", 1, 1, Words({8, 0}), true},
      {"fetch policies v4 of 8 bytes", 1, 1, Words({8, 4}), false},
      {"cancel installs expecting a reply", 8, 1,
       PayloadOf(BuildCancelInstallsRequest("a")), false},
      {"cancel installs one-way", 8, 0,
       PayloadOf(BuildCancelInstallsRequest("a")), true},
      {"get version one-way", 0, 0, Words({8, 0}), false},
      {"install with a null registration", 7, 1, install_null, false},
      {"run installer with a null path", 9, 1, run_null, false},
      {"unknown ordinal", 13, 1, Words({8, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mojo::test::ScopedReportCapture capture;
    mojo::Message message = RawMessage(c.ordinal, c.flags, c.payload);
    UpdateService::RequestValidator_ validator;
    EXPECT_EQ(validator.Accept(&message), c.valid);
    // One fault gives one report: a validator that went on after the first failure could log more,
    // and a valid payload must log nothing.
    EXPECT_EQ(capture.logs.size(), c.valid ? 0u : 1u);
  }
  // Larger than known at a newer version: accepted, the rest ignored.
  std::vector<uint8_t> update_v5_56 = update;
  update_v5_56[4] = 5;
  update_v5_56[0] = 56;
  // The filler goes in at 48, where the known struct ends, and is not zero, so a reader that took
  // it for a field would find nonsense.
  update_v5_56.insert(update_v5_56.begin() + 48, 8, 0xAB);
  {
    // The strings moved 8 bytes further.
    for (size_t field : {8u, 16u, 40u}) {
      // These three pointers lie in front of the inserted bytes and their targets behind, so each
      // distance grows by 8: the app id's goes from 40 to 48, as its string moves from 48 to 56.
      uint64_t d;
      memcpy(&d, update_v5_56.data() + field, 8);
      d += 8;
      memcpy(update_v5_56.data() + field, &d, 8);
    }
    mojo::test::ScopedReportCapture capture;
    mojo::Message message = RawMessage(6, 1, update_v5_56);
    UpdateService::RequestValidator_ validator;
    EXPECT_TRUE(validator.Accept(&message));
  }
}

TEST_F(UpdateServiceMojomTest, RepliesAndObserverMessagesAreChecked) {
  std::vector<uint8_t> app_states =
      PayloadOf(BuildAppStatesReply(1, TwoAppStates()));
  // Element 1's pointer (array at 16: header 8, elements at 24 and 32).
  std::vector<uint8_t> null_element = app_states;
  // Zeroing only the second element leaves a good first one, so the validator has to look beyond
  // the start of the list to find it.
  std::fill(null_element.begin() + 32, null_element.begin() + 40, 0);
  // Size 16, version 0, then the handle index: 0xFFFFFFFF is mojo's mark for no handle, which this
  // reply may not have. The last word is padding.
  const std::vector<uint8_t> no_handle = Words({16, 0, 0xFFFFFFFF, 0});
  struct Case {
    const char* name;
    uint32_t ordinal;
    std::vector<uint8_t> payload;
    bool valid;
  };
  const Case cases[] = {
      {"app states", 3, app_states, true},
      {"app states with a null element", 3, null_element, false},
      {"update-all without a handle", 5, no_handle, false},
      {"a result", 1, Words({16, 0, 7, 0}), true},
      {"an empty reply", 4, Words({8, 0}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mojo::test::ScopedReportCapture capture;
    mojo::Message message =
        RawMessage(c.ordinal, mojo::kMessageIsResponse, c.payload);
    UpdateService::ResponseValidator_ validator;
    EXPECT_EQ(validator.Accept(&message), c.valid);
  }
  {
    mojo::test::ScopedReportCapture capture;
    mojo::Message internal =
        RawMessage(0, mojo::kMessageExpectsResponse, Words({8, 0}));
    // One validator takes all three messages, which share their payload and flags. Only the
    // ordinal differs, so it alone decides, and a refusal must not affect the next message.
    UpdateServiceInternal::RequestValidator_ validator;
    EXPECT_FALSE(validator.Accept(&internal));
    mojo::Message one =
        RawMessage(1, mojo::kMessageExpectsResponse, Words({8, 0}));
    EXPECT_FALSE(validator.Accept(&one));
    mojo::Message run =
        RawMessage(UpdateServiceInternal::kRunOrdinal,
                   mojo::kMessageExpectsResponse, Words({8, 0}));
    EXPECT_TRUE(validator.Accept(&run));
  }
}

// Records what the stubs hand the implementation, and answers as a test
// sets.
class FakeService : public UpdateService {
 public:
  void GetVersion(TextCallback callback) override {
    std::move(callback).Run("3.1.0");
  }
  void FetchPolicies(int reason, ResultCallback callback) override {
    reasons.push_back(reason);
    // A result is a plain number on the wire, so even a negative one must come back as it is.
    std::move(callback).Run(-7);
  }
  void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                   ResultCallback callback) override {
    registered = std::move(registration);
    std::move(callback).Run(1);
  }
  void GetAppStates(AppStatesCallback callback) override {
    std::move(callback).Run(TwoAppStates());
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    std::move(callback).Run();
  }
  void UpdateAll(ObserverCallback callback) override {
    Observe(std::move(callback));
  }
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              Policy policy,
              bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override {
    update_args = {app_id, install_data_index, priority,
                   policy, check_only,         language};
    Observe(std::move(callback));
  }
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string&,
               const std::string&,
               Priority,
               const std::optional<std::string>&,
               ObserverCallback callback) override {
    registered = std::move(registration);
    Observe(std::move(callback));
  }
  void CancelInstalls(const std::string& app_id) override {
    cancelled.push_back(app_id);
  }
  void RunInstaller(const std::string&,
                    const base::FilePath& installer_path,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::optional<std::string>&,
                    ObserverCallback callback) override {
    installer = installer_path;
    Observe(std::move(callback));
  }
  void CheckForUpdate(const std::string&,
                      Priority,
                      Policy,
                      const std::optional<std::string>&,
                      ObserverCallback callback) override {
    Observe(std::move(callback));
  }
  void GetUpdaterState(UpdaterStateCallback callback) override {
    std::move(callback).Run(
        std::make_unique<UpdaterState>(AnUpdaterState({"3.0.0"})));
  }
  void GetPoliciesJson(TextCallback callback) override {
    std::move(callback).Run("{}");
  }

  // Replies with a fresh observer pipe, then reports one state and the end
  // through it.
  void Observe(ObserverCallback callback) {
    // End a stays with the service as the observer's remote, end b travels to the caller in the
    // reply.
    mojo::MojoHandle a = 0, b = 0;
    ASSERT_EQ(mojo::MojoCreateMessagePipe(nullptr, &a, &b),
              mojo::MOJO_RESULT_OK);
    // Kept in a member so that the pipe's sending end outlives this call. A second observed call
    // replaces it and closes the earlier pipe.
    observer = std::make_unique<mojo::Remote<StateChangeObserver>>(
        mojo::PendingRemoteEndpoint(a, 0));
    std::move(callback).Run(mojo::PendingReceiverEndpoint(b));
    UpdateState state = FullUpdateState();
    (*observer)->OnStateChange(std::make_unique<UpdateState>(state));
    (*observer)->OnComplete(static_cast<Result>(99));
  }

  struct UpdateArgs {
    std::string app_id;
    std::string index;
    Priority priority;
    Policy policy;
    bool check_only;
    std::optional<std::string> language;
  };
  std::vector<int> reasons;
  std::unique_ptr<RegistrationRequest> registered;
  std::optional<UpdateArgs> update_args;
  std::vector<std::string> cancelled;
  base::FilePath installer;
  std::unique_ptr<mojo::Remote<StateChangeObserver>> observer;
};

class RecordingObserver : public StateChangeObserver {
 public:
  explicit RecordingObserver(base::OnceClosure done) : done_(std::move(done)) {}
  void OnStateChange(std::unique_ptr<UpdateState> state) override {
    states.push_back(*state);
  }
  void OnComplete(Result result) override {
    // Stored before the closure runs, since that ends the wait in Watch. The closure can run once
    // only, so an observer takes a single completion.
    results.push_back(result);
    std::move(done_).Run();
  }
  std::vector<UpdateState> states;
  std::vector<Result> results;

 private:
  base::OnceClosure done_;
};

class UpdateServiceRoundTripTest : public UpdateServiceMojomTest {
 protected:
  void SetUp() override {
    auto [client, server] = CreatePipe();
    remote_.Bind(mojo::PendingRemoteEndpoint(client, 0));
    receiver_.Bind(mojo::PendingReceiverEndpoint(server));
  }

  // Binds the observer end and waits for its completion.
  std::unique_ptr<RecordingObserver> Watch(mojo::PendingReceiverEndpoint end) {
    base::RunLoop loop;
    auto observer =
        std::make_unique<RecordingObserver>(loop.MakeQuitCallback());
    // Lives for this call only: returning closes the observer's pipe, while the observer itself
    // goes on to the caller with what it recorded. If OnComplete never came, the loop would not
    // end.
    mojo::Receiver<StateChangeObserver> receiver(observer.get(),
                                                 std::move(end));
    loop.Run();
    return observer;
  }

  // Declared before receiver_, which holds a pointer to it, and so destroyed after it.
  FakeService service_;
  mojo::Remote<UpdateService> remote_;
  mojo::Receiver<UpdateService> receiver_{&service_};
};

TEST_F(UpdateServiceRoundTripTest, CallsCarryTheirArgumentsAndReplies) {
  base::RunLoop loop;
  // One for each call below that has a reply. CancelInstalls has none and is not counted. A number
  // too high would leave the loop waiting, one too low would end it before the last reply.
  int pending = 6;
  auto done = [&] {
    if (--pending == 0)
      loop.Quit();
  };
  std::string version;
  int32_t fetch = 0, registered = 0;
  std::vector<AppState> states;
  std::unique_ptr<UpdaterState> updater_state;
  bool ran = false;
  // base::BindOnce refuses lambdas that capture, so results and the shared counter go in as bound
  // pointers. The locals behind them outlive the callbacks because the loop quits at the sixth
  // reply.
  remote_->GetVersion(base::BindOnce(
      [](std::string* out, decltype(done)* done, const std::string& v) {
        *out = v;
        (*done)();
      },
      &version, &done));
  remote_->FetchPolicies(updater::UpdateService::kFetchReasonPeriodicTasks,
                         base::BindOnce(
                             [](int32_t* out, decltype(done)* done, int32_t v) {
                               *out = v;
                               (*done)();
                             },
                             &fetch, &done));
  remote_->RegisterApp(
      std::make_unique<RegistrationRequest>(FullRegistration()),
      base::BindOnce(
          [](int32_t* out, decltype(done)* done, int32_t v) {
            *out = v;
            (*done)();
          },
          &registered, &done));
  remote_->GetAppStates(base::BindOnce(
      [](std::vector<AppState>* out, decltype(done)* done,
         std::vector<AppState> v) {
        *out = std::move(v);
        (*done)();
      },
      &states, &done));
  remote_->GetUpdaterState(base::BindOnce(
      [](std::unique_ptr<UpdaterState>* out, decltype(done)* done,
         std::unique_ptr<UpdaterState> v) {
        *out = std::move(v);
        (*done)();
      },
      &updater_state, &done));
  // Has no reply to wait for. Messages on one pipe keep their order, so once RunPeriodicTasks
  // behind it has answered, this call has been delivered too, and its record can be checked.
  remote_->CancelInstalls("{A1}");
  remote_->RunPeriodicTasks(base::BindOnce(
      [](bool* ran, decltype(done)* done) {
        *ran = true;
        (*done)();
      },
      &ran, &done));
  loop.Run();
  EXPECT_EQ(version, "3.1.0");
  EXPECT_EQ(service_.reasons, std::vector<int>{18});
  EXPECT_EQ(fetch, -7);
  EXPECT_EQ(registered, 1);
  ASSERT_TRUE(service_.registered);
  const RegistrationRequest expected = FullRegistration();
  EXPECT_EQ(service_.registered->app_id, expected.app_id);
  EXPECT_EQ(service_.registered->existence_checker_path,
            expected.existence_checker_path);
  EXPECT_EQ(service_.registered->dla, -1);
  EXPECT_EQ(service_.registered->dlrc, 5000);
  EXPECT_EQ(service_.registered->install_date, std::nullopt);
  EXPECT_EQ(service_.registered->cohort_hint, "hint");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].cohort, "1:x");
  EXPECT_EQ(states[1].version_path, base::FilePath(L"C:\\pv"));
  EXPECT_EQ(states[1].cohort, std::nullopt);
  ASSERT_TRUE(updater_state);
  EXPECT_EQ(updater_state->installed_versions,
            std::vector<std::string>{"3.0.0"});
  // Compares the time before the epoch with a freshly built one, to show that its sign survived.
  EXPECT_EQ(updater_state->last_started, AnUpdaterState({}).last_started);
  EXPECT_EQ(service_.cancelled, std::vector<std::string>{"{A1}"});
  EXPECT_TRUE(ran);
}

TEST_F(UpdateServiceRoundTripTest, AnUpdateReportsThroughItsObserver) {
  mojo::PendingReceiverEndpoint end;
  base::RunLoop loop;
  // Neither value has an enumerator: known priorities end at 2 and known policies at 1, so 2 is
  // the first policy number past the end.
  remote_->Update("{A1}", "idx", static_cast<Priority>(7),
                  static_cast<Policy>(2), true, "fr",
                  base::BindOnce(
                      [](mojo::PendingReceiverEndpoint* out,
                         base::RunLoop* loop, mojo::PendingReceiverEndpoint e) {
                        *out = std::move(e);
                        loop->Quit();
                      },
                      &end, &loop));
  loop.Run();
  ASSERT_TRUE(service_.update_args);
  EXPECT_EQ(service_.update_args->app_id, "{A1}");
  // Out-of-range enums arrive as their defaults.
  EXPECT_EQ(service_.update_args->priority, Priority::kUnknown);
  EXPECT_EQ(service_.update_args->policy, Policy::kNotAllowed);
  EXPECT_TRUE(service_.update_args->check_only);
  EXPECT_EQ(service_.update_args->language, "fr");
  ASSERT_NE(end.pipe(), 0u);
  // The observer's messages waited in the pipe until it was bound.
  std::unique_ptr<RecordingObserver> observer = Watch(std::move(end));
  ASSERT_EQ(observer->states.size(), 1u);
  EXPECT_EQ(observer->states[0].error_code, -2147024891);
  EXPECT_EQ(observer->states[0].state, UpdateState::State::kInstalling);
  EXPECT_EQ(observer->states[0].installer_cmd_line, "setup.exe --x");
  // 99 is no result this side knows.
  EXPECT_EQ(observer->results, std::vector<Result>{Result::kUnknown});
}

}  // namespace
}  // namespace updater::mojom

namespace updater::mojom {
namespace {

using test::NullResponder;

class CountingFerrow : public ferrow::mojom::FerrowUpdateService {
 public:
  void SetPrefs(base::Value::Dict, ResultCallback) override { ++calls; }
  void SendLogMessages(base::Value::List, ResultCallback) override { ++calls; }
  int calls = 0;
};

TEST_F(UpdateServiceMojomTest, AMakerValueThatCannotBeReadIsNotHandled) {
  base::Value::List messages;
  messages.Append(1.5);
  mojo::Message request = ferrow::mojom::BuildSendLogMessagesRequest(messages);
  std::vector<uint8_t> bytes(request.data(),
                             request.data() + request.data_num_bytes());
  // The double of the list's one union (params 16, record 16, array header
  // 8, union header 8): made not finite, as only a damaged sender writes.
  const size_t at = request.payload() - request.data() + 48;
  // Reading the old value back confirms the offset 16 + 16 + 8 + 8 = 48. If the layout moved, the
  // test would stop here instead of damaging some other field.
  double read;
  memcpy(&read, bytes.data() + at, sizeof(read));
  ASSERT_EQ(read, 1.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  memcpy(bytes.data() + at, &nan, sizeof(nan));
  mojo::Message message = mojo::test::MessageFromBytes(bytes);
  CountingFerrow impl;
  ferrow::mojom::FerrowUpdateServiceStub stub(&impl);
  mojo::test::ScopedReportCapture capture;
  ferrow::mojom::FerrowUpdateService::RequestValidator_ validator;
  // A non-finite number is well formed; only reading it fails.
  ASSERT_TRUE(validator.Accept(&message));
  // The stub has to read the list before it can make the call, so a failed read means false, no
  // call, and exactly one report with the name of the error.
  EXPECT_FALSE(
      stub.AcceptWithReply(&message, std::make_unique<NullResponder>()));
  EXPECT_EQ(impl.calls, 0);
  ASSERT_EQ(capture.logs.size(), 1u);
  EXPECT_NE(
      capture.logs[0].text.find("VALIDATION_ERROR_DESERIALIZATION_FAILED"),
      std::string::npos)
      << capture.logs[0].text;

  // The same list left as built goes through the same validator and stub. That it arrives shows
  // that the NaN alone caused the refusal, and that the stub still works after one.
  base::Value::List fine;
  fine.Append(1.5);
  mojo::Message good_request = ferrow::mojom::BuildSendLogMessagesRequest(fine);
  mojo::Message good = mojo::test::MessageFromBytes(
      {good_request.data(),
       good_request.data() + good_request.data_num_bytes()});
  ASSERT_TRUE(validator.Accept(&good));
  EXPECT_TRUE(stub.AcceptWithReply(&good, std::make_unique<NullResponder>()));
  EXPECT_EQ(impl.calls, 1);
}

}  // namespace
}  // namespace updater::mojom
