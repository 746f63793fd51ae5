// The app command web object in process, over commands registered for a
// unique application in the real HKCU, with programs in a unique directory
// under Program Files; its pings go to the local update server over plain
// HTTP, which the app-command ping allows.
#include "brisel/updater/app/server/win/app_command_web_impl.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/legacy_server_environment.h"
#include "brisel/updater/app/server/win/test/test_app_server.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr int32_t kLaunchFailedExtra = 74105;

VARIANT Text(const wchar_t* text) {
  VARIANT variant;
  ::VariantInit(&variant);
  V_VT(&variant) = VT_BSTR;
  V_BSTR(&variant) = ::SysAllocString(text);
  return variant;
}

VARIANT Empty() {
  VARIANT variant;
  ::VariantInit(&variant);
  return variant;
}

// Runs execute with up to nine arguments (the rest VT_EMPTY) and frees
// them.
HRESULT Execute(IAppCommandWeb* command, std::vector<VARIANT> arguments) {
  arguments.resize(9, Empty());
  const HRESULT hr = command->execute(arguments[0], arguments[1], arguments[2],
                                      arguments[3], arguments[4], arguments[5],
                                      arguments[6], arguments[7], arguments[8]);
  for (VARIANT& argument : arguments) {
    ::VariantClear(&argument);
  }
  return hr;
}

std::wstring Output(IAppCommandWeb* command) {
  BSTR output = nullptr;
  EXPECT_EQ(command->get_output(&output), S_OK);
  std::wstring text = output ? output : L"";
  ::SysFreeString(output);
  return text;
}

UINT Status(IAppCommandWeb* command) {
  UINT status = 0;
  EXPECT_EQ(command->get_status(&status), S_OK);
  return status;
}

class AppCommandWebImplTest : public ::testing::Test {
 protected:
  AppCommandWebImplTest() : stand_(/*redirect_registry=*/false) {}

  void SetUp() override {
    baseline_objects_ = ComServerModule::Get().GetObjectCount();
    ExternalConstantsOverrides overrides;
    ASSERT_NO_FATAL_FAILURE(stand_.SetUp(std::move(overrides)));
    // Plain HTTP: the ping does not require an encrypted connection.
    ExternalConstantsOverrides http;
    http.update_urls =
        std::vector<url::Url>{url::Url(stand_.env().server().Http(""))};
    test::TestAppServer::Get().SetConfigurator(
        stand_.env().MakeConfigurator(std::move(http)));
    app_id_ = stand_.env().NewAppId();
    base::FilePath program_files;
    ASSERT_TRUE(base::PathRegistry::Get(base::ProgramFiles, &program_files));
    program_dir_ =
        program_files.AppendUTF8("AppCommandWebTest" + test::NewBracedGuid());
    ASSERT_TRUE(base::CreateDirectory(program_dir_));
    program_ = program_dir_.Append(L"child.exe");
    ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), program_));
    event_name_ =
        base::ConvertUTF8ToWide("AppCommandWebTest" + test::NewBracedGuid());
    release_.Set(::CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str()));
    ASSERT_TRUE(release_.IsValid());
  }

  void TearDown() override {
    ::SetEvent(release_.Get());
    AppCommandWebImpl::SetCompletionWaitForTesting(base::TimeDelta());
    // Every completion task has ended before the programs go.
    EXPECT_TRUE(stand_.env().RunUntil([&] {
      return ComServerModule::Get().GetObjectCount() == baseline_objects_;
    })) << ComServerModule::Get().GetObjectCount()
        << " " << baseline_objects_;
    EXPECT_TRUE(base::DeletePathRecursively(program_dir_));
  }

  void WriteCommand(const wchar_t* command_id,
                    const std::wstring& arguments,
                    const base::FilePath& program) {
    test::WriteString(
        HKEY_CURRENT_USER,
        GetAppCommandKey(base::ConvertUTF8ToWide(app_id_), command_id),
        L"CommandLine", L"\"" + program.value() + L"\" " + arguments);
  }
  void WriteCommand(const wchar_t* command_id, const std::wstring& arguments) {
    WriteCommand(command_id, arguments, program_);
  }

  void AllowUsageStats() {
    test::WriteDword(HKEY_CURRENT_USER, GetAppClientStateKey(app_id_),
                     L"usagestats", 1);
  }

  // A command object whose pings are sent for real and counted when their
  // reply has run.
  Microsoft::WRL::ComPtr<IAppCommandWeb> Make(const wchar_t* command_id,
                                              HRESULT expected = S_OK) {
    auto* object = new AppCommandWebImpl();
    const HRESULT hr = object->RuntimeClassInitialize(
        UpdaterScope::kUser, base::ConvertUTF8ToWide(app_id_), command_id,
        base::BindRepeating(
            [](std::shared_ptr<Replies> replies, UpdaterScope scope,
               const std::string& app_id, const std::string& command_id,
               AppCommandErrorParams outcome,
               base::OnceCallback<void(int)> reply) {
              replies->outcomes.push_back(outcome);
              AppCommandWebImpl::SendPing(
                  scope, app_id, command_id, outcome,
                  base::BindOnce(
                      [](std::shared_ptr<Replies> replies,
                         base::OnceCallback<void(int)> reply, int result) {
                        replies->results.push_back(result);
                        std::move(reply).Run(result);
                      },
                      replies, std::move(reply)));
            },
            replies_));
    EXPECT_EQ(hr, expected);
    Microsoft::WRL::ComPtr<IAppCommandWeb> command(object);
    object->Release();
    return command;
  }

  // Runs the main sequence until `count` ping replies have run.
  bool WaitForReplies(size_t count) {
    return stand_.env().RunUntil(
        [&] { return replies_->results.size() >= count; });
  }

  // The events of type 41 the server logged for this application.
  std::vector<base::Value::Dict> Pings() {
    std::vector<base::Value::Dict> events;
    for (test::PingEvent& ping : stand_.env().PingEvents()) {
      if (ping.app_id == app_id_ && ping.event.FindInt("eventtype") == 41) {
        events.push_back(std::move(ping.event));
      }
    }
    return events;
  }

  struct Replies {
    // Touched on the main sequence only, where the completion tasks' pings
    // and replies run; the outcomes come from the command's own sequence
    // before its ping is posted.
    std::vector<AppCommandErrorParams> outcomes;
    std::vector<int> results;
  };

  test::LegacyServerEnvironment stand_;
  ULONG baseline_objects_ = 0;
  std::string app_id_;
  base::FilePath program_dir_;
  base::FilePath program_;
  std::wstring event_name_;
  base::win::ScopedHandle release_;
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
};

TEST_F(AppCommandWebImplTest, RunsOnceAndReportsStatusExitCodeOutputAndPing) {
  AllowUsageStats();
  stand_.env().persisted_data().SetProductVersion(app_id_,
                                                  base::Version("1.2.3"));
  WriteCommand(L"run", L"--stdout=out1 --stderr=err2 --wait-event=" +
                           event_name_ + L" --exit=3");
  auto command = Make(L"run");
  ASSERT_TRUE(command);
  EXPECT_EQ(Status(command.Get()), 1u);
  ULONG exit_code = 77;
  EXPECT_EQ(command->get_exitCode(&exit_code), S_FALSE);
  EXPECT_EQ(exit_code, 77u);
  EXPECT_EQ(Output(command.Get()), L"");

  ASSERT_EQ(Execute(command.Get(), {}), S_OK);
  EXPECT_EQ(Status(command.Get()), 2u);
  EXPECT_EQ(command->get_exitCode(&exit_code), S_FALSE);
  // A second run is refused while the first runs and after it.
  EXPECT_EQ(Execute(command.Get(), {}), E_UNEXPECTED);

  ::SetEvent(release_.Get());
  ASSERT_TRUE(WaitForReplies(1));
  // The runner reports the run's end once it has the whole output.
  ASSERT_TRUE(
      stand_.env().RunUntil([&] { return Status(command.Get()) == 4; }));
  ASSERT_EQ(command->get_exitCode(&exit_code), S_OK);
  EXPECT_EQ(exit_code, 3u);
  const std::wstring output = Output(command.Get());
  EXPECT_NE(output.find(L"out1"), std::wstring::npos) << output;
  EXPECT_NE(output.find(L"err2"), std::wstring::npos) << output;
  EXPECT_EQ(Execute(command.Get(), {}), E_UNEXPECTED);

  ASSERT_EQ(replies_->outcomes.size(), 1u);
  EXPECT_EQ(replies_->outcomes[0].error_code, 3);
  EXPECT_EQ(replies_->outcomes[0].extra_code1, 0);
  EXPECT_EQ(replies_->results[0], 0);
  const std::vector<base::Value::Dict> pings = Pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].FindInt("eventresult"), 1);
  EXPECT_EQ(pings[0].FindInt("errorcode"), 3);
  EXPECT_EQ(pings[0].FindInt("extracode1").value_or(0), 0);
  const std::string* command_id = pings[0].FindString("appcommandid");
  ASSERT_TRUE(command_id);
  EXPECT_EQ(*command_id, "run");
}

// A string, nothing, then a string: only the first string is substituted.
TEST_F(AppCommandWebImplTest, SubstitutionsEndAtTheFirstNonString) {
  WriteCommand(L"one", L"--stdout=[%1]");
  WriteCommand(L"two", L"--stdout=[%1] --stdout=[%2]");
  auto one = Make(L"one");
  ASSERT_EQ(Execute(one.Get(), {Text(L"first"), Empty(), Text(L"third")}),
            S_OK);
  // A reference to a string counts as a string.
  auto two = Make(L"two");
  BSTR referenced = ::SysAllocString(L"by-ref");
  VARIANT by_ref;
  ::VariantInit(&by_ref);
  V_VT(&by_ref) = VT_BSTR | VT_BYREF;
  V_BSTRREF(&by_ref) = &referenced;
  ASSERT_EQ(Execute(two.Get(), {Text(L"a"), by_ref}), S_OK);
  ::SysFreeString(referenced);
  // A number ends the list, so %2 has no value and the launch fails.
  auto short_list = Make(L"two");
  VARIANT number;
  ::VariantInit(&number);
  V_VT(&number) = VT_I4;
  V_I4(&number) = 5;
  EXPECT_EQ(Execute(short_list.Get(), {Text(L"a"), number, Text(L"c")}),
            E_INVALIDARG);
  EXPECT_EQ(Status(short_list.Get()), 1u);
  ASSERT_TRUE(WaitForReplies(3));
  ASSERT_TRUE(stand_.env().RunUntil(
      [&] { return Status(one.Get()) == 4 && Status(two.Get()) == 4; }));
  EXPECT_EQ(Output(one.Get()).find(L"[first]"), 0u) << Output(one.Get());
  EXPECT_EQ(Output(one.Get()).find(L"third"), std::wstring::npos);
  const std::wstring both = Output(two.Get());
  EXPECT_NE(both.find(L"[a]"), std::wstring::npos) << both;
  EXPECT_NE(both.find(L"[by-ref]"), std::wstring::npos) << both;
  // Without usage statistics nothing was sent, and each reply ran with 0.
  EXPECT_EQ(replies_->results, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(Pings().empty());
}

TEST_F(AppCommandWebImplTest, ALaunchThatFailsIsPingedAndMayBeTriedAgain) {
  AllowUsageStats();
  WriteCommand(L"missing", L"--exit=0", program_dir_.Append(L"absent.exe"));
  auto command = Make(L"missing");
  const HRESULT launch = Execute(command.Get(), {});
  EXPECT_TRUE(FAILED(launch));
  EXPECT_EQ(Status(command.Get()), 1u);
  ULONG exit_code = 0;
  EXPECT_EQ(command->get_exitCode(&exit_code), S_FALSE);
  EXPECT_EQ(Output(command.Get()), L"");
  ASSERT_TRUE(WaitForReplies(1));
  // After a failed launch, execute may run again.
  EXPECT_EQ(Execute(command.Get(), {}), launch);
  ASSERT_TRUE(WaitForReplies(2));
  ASSERT_EQ(replies_->outcomes.size(), 2u);
  EXPECT_EQ(replies_->outcomes[0].error_code, launch);
  EXPECT_EQ(replies_->outcomes[0].extra_code1, kLaunchFailedExtra);
  const std::vector<base::Value::Dict> pings = Pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].FindInt("eventresult"), 0);
  EXPECT_EQ(pings[0].FindInt("errorcode"), launch);
  EXPECT_EQ(pings[0].FindInt("extracode1"), kLaunchFailedExtra);
}

TEST_F(AppCommandWebImplTest, ARunPastTheWaitIsPingedAsTimedOut) {
  AllowUsageStats();
  AppCommandWebImpl::SetCompletionWaitForTesting(base::Milliseconds(50));
  WriteCommand(L"slow", L"--wait-event=" + event_name_);
  auto command = Make(L"slow");
  ASSERT_EQ(Execute(command.Get(), {}), S_OK);
  ASSERT_TRUE(WaitForReplies(1));
  // The command was not ended.
  EXPECT_EQ(Status(command.Get()), 2u);
  EXPECT_EQ(replies_->outcomes[0].error_code, static_cast<int32_t>(0x800705B4));
  EXPECT_EQ(replies_->outcomes[0].extra_code1, 74106);
  const std::vector<base::Value::Dict> pings = Pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].FindInt("eventresult"), 0);
  EXPECT_EQ(pings[0].FindInt("extracode1"), 74106);
  ::SetEvent(release_.Get());
  EXPECT_TRUE(
      stand_.env().RunUntil([&] { return Status(command.Get()) == 4; }));
}

// The client may let go right after execute: the object and the server
// stay until the ping has been answered.
TEST_F(AppCommandWebImplTest, ReleasedRightAfterExecuteTheServerStaysUp) {
  WriteCommand(L"run", L"--wait-event=" + event_name_);
  AppCommandWebImpl* command = nullptr;
  ASSERT_EQ(AppCommandWebImpl::Create(UpdaterScope::kUser,
                                      base::ConvertUTF8ToWide(app_id_), L"run",
                                      &command),
            S_OK);
  ASSERT_EQ(Execute(command, {}), S_OK);
  command->Release();
  EXPECT_GT(ComServerModule::Get().GetObjectCount(), baseline_objects_);
  ::SetEvent(release_.Get());
  EXPECT_TRUE(stand_.env().RunUntil([&] {
    return ComServerModule::Get().GetObjectCount() == baseline_objects_;
  }));
}

TEST_F(AppCommandWebImplTest, UnregisteredCommandAndNullOutputs) {
  AppCommandWebImpl* created = nullptr;
  const HRESULT hr = AppCommandWebImpl::Create(UpdaterScope::kUser,
                                               base::ConvertUTF8ToWide(app_id_),
                                               L"nothing", &created);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(created);
  // An object whose command failed to load refuses everything but exitCode.
  auto broken = Make(L"nothing", hr);
  UINT status = 0;
  EXPECT_EQ(broken->get_status(&status), E_UNEXPECTED);
  BSTR output = nullptr;
  EXPECT_EQ(broken->get_output(&output), E_UNEXPECTED);
  ULONG exit_code = 0;
  EXPECT_EQ(broken->get_exitCode(&exit_code), S_FALSE);
  EXPECT_EQ(Execute(broken.Get(), {}), E_UNEXPECTED);

  WriteCommand(L"run", L"--exit=0");
  auto command = Make(L"run");
  EXPECT_EQ(command->get_status(nullptr), E_INVALIDARG);
  EXPECT_EQ(command->get_exitCode(nullptr), E_INVALIDARG);
  EXPECT_EQ(command->get_output(nullptr), E_INVALIDARG);
  EXPECT_TRUE(replies_->outcomes.empty());
}

// Dispatch by name from the type library, as scripts call it.
TEST_F(AppCommandWebImplTest, AnswersByName) {
  WriteCommand(L"run", L"--stdout=named");
  auto command = Make(L"run");
  Microsoft::WRL::ComPtr<IDispatch> dispatch;
  ASSERT_EQ(command.As(&dispatch), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(L"execute");
  DISPID id = DISPID_UNKNOWN;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  DISPPARAMS none = {};
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr),
            S_OK);
  ASSERT_TRUE(WaitForReplies(1));
  name = const_cast<LPOLESTR>(L"status");
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_TRUE(stand_.env().RunUntil([&] {
    VARIANT result;
    ::VariantInit(&result);
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                               &result, nullptr, nullptr),
              S_OK);
    // UINT travels as VT_UINT or VT_UI4, whose values share one field.
    return (V_VT(&result) == VT_UINT || V_VT(&result) == VT_UI4) &&
           V_UI4(&result) == 4u;
  }));
}

}  // namespace
}  // namespace updater
