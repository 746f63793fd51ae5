// The maker's class out of process, in the prefix's real COM: both scopes'
// classes are registered under HKLM (Wine finds no per-user classes) to
// ferrow_com_test_server.exe, which COM starts; its scripted service
// answers each maker call with the size of what reached it.
#include "ferrow/updater/app/server/win/ferrow_com_classes.h"

#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/ipc/update_service_proxy_win.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using Microsoft::WRL::ComPtr;
using updater::test::ScopedComRegistration;
using updater::test::TestCallback;

std::wstring ServerCommandLine(const std::wstring& switches) {
  base::FilePath directory;
  CHECK(base::PathRegistry::Get(base::ExecutableDirectory, &directory));
  // The server also ends with this process, so none outlives a failed test.
  return L"\"" + directory.Append(L"ferrow_com_test_server.exe").value() +
         L"\" --watch-process=" + std::to_wstring(::GetCurrentProcessId()) +
         L" " + switches;
}

// The callback objects implement the scope-neutral interface; the scoped
// variant has the same member.
IUpdaterCallback* Neutral(TestCallback* callback) {
  return static_cast<IUpdaterCallback*>(callback);
}

struct Scope {
  const char* name;
  const CLSID* clsid;
  const IID* own_iid;
  const IID* other_iid;
  const wchar_t* switches;
  const wchar_t* typelib_index;
};

const Scope kScopes[] = {
    {"system", &CLSID_FerrowUpdaterSystemClass, &IID_IFerrowUpdaterSystem,
     &IID_IFerrowUpdaterUser, L"--system --group=ActiveSystem", L"4"},
    {"user", &CLSID_FerrowUpdaterUserClass, &IID_IFerrowUpdaterUser,
     &IID_IFerrowUpdaterSystem, L"--group=ActiveUser", L"1"},
};

class FerrowComClassTest : public testing::TestWithParam<Scope> {
 protected:
  void SetUp() override { Register(L""); }
  void TearDown() override {
    updater_.Reset();
    registration_.reset();
  }

  void Register(const std::wstring& extra) {
    updater_.Reset();
    registration_ = std::make_unique<ScopedComRegistration>();
    const Scope& scope = GetParam();
    registration_->RegisterClass(
        *scope.clsid, ServerCommandLine(std::wstring(scope.switches) + extra));
    for (const IID* iid : {scope.own_iid, &IID_IUpdaterCallbackUser,
                           &IID_IUpdaterCallbackSystem}) {
      registration_->RegisterInterface(*iid, scope.typelib_index);
      // Wine's type-library marshaller cannot carry LPWSTR parameters.
      if (base::test::IsRunningUnderWine()) {
        registration_->UseTestProxyDll(*iid);
      }
    }
  }

  HRESULT Activate() {
    HRESULT hr = E_FAIL;
    // A server still revoking its objects refuses for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      hr = ::CoCreateInstance(
          *GetParam().clsid, nullptr, CLSCTX_LOCAL_SERVER, *GetParam().own_iid,
          reinterpret_cast<void**>(updater_.ReleaseAndGetAddressOf()));
      if (hr != CO_E_SERVER_STOPPING &&
          hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) &&
          hr != RPC_E_DISCONNECTED) {
        break;
      }
      ::Sleep(100);
    }
    return hr;
  }

  // The call's answer and, when it was S_OK, the result the callback got.
  std::pair<HRESULT, std::string> Call(bool set_prefs, const wchar_t* text) {
    ComPtr<TestCallback> callback;
    callback.Attach(new TestCallback());
    const HRESULT hr =
        set_prefs ? updater_->SetPrefs(text, Neutral(callback.Get()))
                  : updater_->SendLogMessages(text, Neutral(callback.Get()));
    if (hr != S_OK) {
      return {hr, ""};
    }
    EXPECT_TRUE(callback->recording().WaitForEnd());
    return {hr, callback->recording().lines().back()};
  }

  std::unique_ptr<ScopedComRegistration> registration_;
  ComPtr<IFerrowUpdater> updater_;
};

// A JSON dictionary text of exactly `length` characters.
std::wstring DictOfLength(size_t length) {
  const std::wstring frame = L"{\"a\":\"\"}";
  return L"{\"a\":\"" + std::wstring(length - frame.size(), L'x') + L"\"}";
}

TEST_P(FerrowComClassTest, ChecksItsArguments) {
  ASSERT_EQ(Activate(), S_OK);
  const std::wstring longest = DictOfLength(16383);
  const std::wstring too_long = DictOfLength(16384);
  const std::wstring entry =
      L"{\"severity\":0,\"file\":\"f\",\"line\":1,\"message_start\":0,"
      L"\"str\":\"caf\\u00e9 \\uD83D\\uDE00\"}";
  const std::wstring two_entries = L"[" + entry + L"," + entry + L"]";
  struct Case {
    const char* name;
    bool set_prefs;
    const wchar_t* text;
    HRESULT hr;
    const char* result;
  } cases[] = {
      {"prefs of 16383 characters", true, longest.c_str(), S_OK, "run=1"},
      {"prefs of 16384 characters", true, too_long.c_str(), E_INVALIDARG, ""},
      {"no prefs", true, nullptr, E_INVALIDARG, ""},
      {"prefs as a list", true, L"[]", E_INVALIDARG, ""},
      {"prefs not JSON", true, L"{\"a\":", E_INVALIDARG, ""},
      {"prefs with U+00E9", true, L"{\"a\":\"\x00e9\"}", E_INVALIDARG, ""},
      {"prefs with an escape", true, L"{\"a\":\"\\u00e9\",\"b\":1}", S_OK,
       "run=2"},
      // Comments and hex escapes are part of the accepted grammar.
      {"prefs with a comment", true, L"{/* c */\"a\":\"\\x41\"}", S_OK,
       "run=1"},
      {"empty log list", false, L"[]", S_OK, "run=0"},
      {"log list of a number", false, L"[1]", E_INVALIDARG, ""},
      {"log dictionary", false, L"{}", E_INVALIDARG, ""},
      {"no log list", false, nullptr, E_INVALIDARG, ""},
      {"two entries", false, two_entries.c_str(), S_OK, "run=2"},
      {"log list with U+4E2D", false, L"[{\"str\":\"\x4e2d\"}]", E_INVALIDARG,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [hr, result] = Call(c.set_prefs, c.text);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(result, c.result);
  }
}

TEST_P(FerrowComClassTest, WithoutACallbackTheCallIsStillForwarded) {
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(updater_->SetPrefs(L"{\"a\":1}", nullptr), S_OK);
  EXPECT_EQ(updater_->SendLogMessages(L"[]", nullptr), S_OK);
  // The object serves the next call as before.
  EXPECT_EQ(Call(true, L"{}").second, "run=0");
}

TEST_P(FerrowComClassTest, AnswersItsOwnScopeOnly) {
  ASSERT_EQ(Activate(), S_OK);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(updater_.As(&unknown), S_OK);
  ComPtr<IUnknown> other;
  EXPECT_EQ(
      updater_->QueryInterface(*GetParam().other_iid,
                               reinterpret_cast<void**>(other.GetAddressOf())),
      E_NOINTERFACE);
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(updater_->QueryInterface(IID_PPV_ARGS(&dispatch)), E_NOINTERFACE);
}

TEST_P(FerrowComClassTest, AServerWithoutAServiceAnswersMinusOne) {
  Register(L" --no-service");
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(Call(true, L"{\"a\":1}").second, "run=-1");
  EXPECT_EQ(Call(false, L"[]").second, "run=-1");
}

// A client's flush far longer than one call may carry, with non-ASCII text
// and raw bytes, goes through the updater's COM client in batches that the
// class takes; the answer is the first batch's (the scripted service counts
// the entries of each call).
TEST_P(FerrowComClassTest, AClientsLargeFlushArrivesInBatches) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool(
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta);
  base::Value::List messages;
  for (int i = 0; i < 300; ++i) {
    base::Value::Dict entry;
    entry.Set("severity", 0);
    entry.Set("file", "a.cc");
    entry.Set("line", i);
    entry.Set("message_start", 0);
    entry.Set("str", "caf\xc3\xa9 \xe4\xb8\xad " + std::string(100, 'x'));
    if (i % 50 == 0) {
      entry.Set("str_bytes", base::Value(base::Value::BlobStorage{0xff}));
    }
    messages.Append(std::move(entry));
  }
  const std::vector<std::wstring> texts =
      updater::FerrowLogMessageTexts(messages);
  ASSERT_GT(texts.size(), 1u);
  const std::optional<base::Value> first =
      base::JsonReader::ReadWithDefaultDepth(base::ConvertWideToUTF8(texts[0]),
                                             0);
  ASSERT_TRUE(first && first->is_list());

  const bool system = GetParam().clsid == &CLSID_FerrowUpdaterSystemClass;
  auto proxy = base::MakeSharedRef<updater::UpdateServiceProxyWinImpl>(
      system ? updater::UpdaterScope::kSystem : updater::UpdaterScope::kUser);
  std::optional<updater::RpcResult<int>> answer;
  base::RunLoop loop;
  proxy->FerrowSendLogMessages(
      messages.Clone(),
      base::BindOnce(
          [](std::optional<updater::RpcResult<int>>* out, base::RunLoop* loop,
             updater::RpcResult<int> result) {
            out->emplace(std::move(result));
            loop->Quit();
          },
          &answer, &loop));
  loop.Run();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(answer->value(), static_cast<int>(first->GetList().size()));
  proxy.reset();
  base::ThreadPool::Get()->FlushForTesting();
}

// The process's multithreaded apartment lives for the whole run: Wine does
// not always serve callbacks again in an apartment made anew.
class ComApartmentEnvironment : public testing::Environment {
 public:
  void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { ::CoUninitialize(); }
};

[[maybe_unused]] testing::Environment* const kComApartment =
    testing::AddGlobalTestEnvironment(new ComApartmentEnvironment());

INSTANTIATE_TEST_SUITE_P(BothScopes,
                         FerrowComClassTest,
                         testing::ValuesIn(kScopes),
                         [](const testing::TestParamInfo<Scope>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ferrow
