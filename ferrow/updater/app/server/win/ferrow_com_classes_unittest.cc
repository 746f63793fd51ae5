// The maker's class out of process, in the prefix's real COM: both scopes'
// classes are registered under HKLM (Wine finds no per-user classes) to
// ferrow_com_test_server.exe, which COM starts; its scripted service
// answers each maker call with the size of what reached it.
#include "ferrow/updater/app/server/win/ferrow_com_classes.h"

#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_test_in_child.h"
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
    return updater::test::ActivateLocalServer(
        *GetParam().clsid, *GetParam().own_iid,
        reinterpret_cast<void**>(updater_.ReleaseAndGetAddressOf()));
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

// The user scope's class serves its user as it is, without an
// administrator's rights (the system scope's refusals are the table of the
// administrator-only entries).
class FerrowUserScopeComClassTest : public FerrowComClassTest {};

// A caller with a limited token, as a person's own programs run, in a
// process of its own: it sets its own scope's preferences and sends its
// log messages.
TEST_P(FerrowUserScopeComClassTest, ALimitedCallerSetsPrefsAndSendsLogs) {
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(base::test::RunTestInChild(
                L"FerrowLimitedCallerChildTest.DISABLED_SetsPrefs", L"",
                base::ConvertUTF8ToWide(RUN_NON_ELEVATED)),
            base::test::kChildTestPassed);
  // The server serves its other callers as before.
  EXPECT_EQ(Call(true, L"{}").second, "run=0");
}

TEST(FerrowLimitedCallerChildTest, DISABLED_SetsPrefs) {
  {
    ComPtr<IFerrowUpdater> updater;
    ASSERT_EQ(
        ::CoCreateInstance(CLSID_FerrowUpdaterUserClass, nullptr,
                           CLSCTX_LOCAL_SERVER, IID_IFerrowUpdaterUser,
                           reinterpret_cast<void**>(updater.GetAddressOf())),
        S_OK);
    ComPtr<TestCallback> callback;
    callback.Attach(new TestCallback());
    ASSERT_EQ(
        updater->SetPrefs(
            L"{\"zel_policies\":{\"targetversionprefix{00000000-0000-0000-"
            L"0000-000000000000}\":\"1.\"}}",
            Neutral(callback.Get())),
        S_OK);
    EXPECT_TRUE(callback->recording().WaitForEnd());
    EXPECT_EQ(callback->recording().lines().back(), "run=1");
    ComPtr<TestCallback> logged;
    logged.Attach(new TestCallback());
    ASSERT_EQ(updater->SendLogMessages(L"[]", Neutral(logged.Get())), S_OK);
    EXPECT_TRUE(logged->recording().WaitForEnd());
    EXPECT_EQ(logged->recording().lines().back(), "run=0");
  }
  base::test::ExitFromChildTest();
}

// What the updater's COM client answers for one maker call.
template <typename Value>
updater::RpcResult<int> CallThroughProxy(
    updater::UpdateServiceProxyWinImpl& proxy,
    void (updater::UpdateServiceProxyWinImpl::*call)(
        Value,
        updater::UpdateServiceProxyImpl::Reply<int>),
    Value value) {
  std::optional<updater::RpcResult<int>> answer;
  base::RunLoop loop;
  (proxy.*call)(std::move(value),
                base::BindOnce(
                    [](std::optional<updater::RpcResult<int>>* out,
                       base::RunLoop* loop, updater::RpcResult<int> result) {
                      out->emplace(std::move(result));
                      loop->Quit();
                    },
                    &answer, &loop));
  loop.Run();
  return std::move(*answer);
}

// Each maker call that reached the server's service, as the server's
// record file holds them (one JSON value a line).
std::vector<base::Value> RecordedCalls(const base::FilePath& record) {
  std::string text;
  EXPECT_TRUE(base::ReadFileContents(record, &text)) << "nothing reached it";
  std::vector<base::Value> calls;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    std::optional<base::Value> value = base::JsonReader::ReadWithDefaultDepth(
        std::string_view(text).substr(begin, end - begin), 0);
    EXPECT_TRUE(value) << text.substr(begin, end - begin);
    if (value) {
      calls.push_back(std::move(*value));
    }
  }
  return calls;
}

// A client's flush of about 40 KB of non-ASCII text (two-, three- and
// four-byte characters), with raw bytes and one text longer than a call may
// carry, goes through the updater's COM client in consecutive calls that
// the class takes: every entry reaches the service once, in order, with its
// text as it was (the long one cut at a character boundary) and without the
// raw bytes. Preferences with non-ASCII text travel the same way.
TEST_P(FerrowComClassTest, AClientsLargeFlushArrivesWholeInBatches) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath record = temp.GetPath().Append(L"maker.jsonl");
  const std::wstring extra = L" --maker-record=\"" + record.value() + L"\"";
  // Wine starts no local server whose command line exceeds MAX_PATH.
  ASSERT_LT(ServerCommandLine(std::wstring(GetParam().switches) + extra).size(),
            static_cast<size_t>(MAX_PATH));
  Register(extra);

  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool(
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta);
  auto text_of = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    for (int k = 0; k < 36; ++k) {
      text += "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";  // é 中 😀
    }
    return text;
  };
  constexpr int kEntries = 125;
  base::Value::List messages;
  size_t bytes = 0;
  for (int i = 0; i < kEntries; ++i) {
    base::Value::Dict entry;
    entry.Set("severity", i % 3);
    entry.Set("file", i % 2 ? "FERROW_a.cc" : "b.cc");
    entry.Set("line", i);
    entry.Set("message_start", 0);
    entry.Set("str", text_of(i));
    if (i % 40 == 0) {
      entry.Set("str_bytes", base::Value(base::Value::BlobStorage{0xe9}));
    }
    bytes += text_of(i).size();
    messages.Append(std::move(entry));
  }
  std::string long_text;
  for (int k = 0; k < 6000; ++k) {
    long_text += "\xc3\xa9";
  }
  base::Value::Dict long_entry;
  long_entry.Set("severity", kEntries % 3);
  long_entry.Set("file", "c.cc");
  long_entry.Set("line", kEntries);
  long_entry.Set("message_start", 0);
  long_entry.Set("str", long_text);
  messages.Append(std::move(long_entry));
  ASSERT_GT(bytes, 40000u);

  const bool system = GetParam().clsid == &CLSID_FerrowUpdaterSystemClass;
  auto proxy = base::MakeSharedRef<updater::UpdateServiceProxyWinImpl>(
      system ? updater::UpdaterScope::kSystem : updater::UpdaterScope::kUser);
  const updater::RpcResult<int> sent = CallThroughProxy(
      *proxy, &updater::UpdateServiceProxyWinImpl::FerrowSendLogMessages,
      std::move(messages));
  // The updater's client activated the server itself.
  updater::test::HoldIdsOfStartedProcesses();
  ASSERT_TRUE(sent.has_value()) << sent.error();

  base::Value::Dict identifiers;
  identifiers.Set("email", "j\xc3\xb6rg@example.com");
  base::Value::Dict prefs;
  prefs.Set("zel_identifiers", std::move(identifiers));
  prefs.Set("label", "\xe4\xb8\xad\xf0\x9f\x98\x80");
  const updater::RpcResult<int> set = CallThroughProxy(
      *proxy, &updater::UpdateServiceProxyWinImpl::FerrowSetPrefs,
      prefs.Clone());
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set.value(), 2);
  proxy.reset();
  base::ThreadPool::Get()->FlushForTesting();

  std::vector<base::Value> calls = RecordedCalls(record);
  ASSERT_GE(calls.size(), 3u);
  // The answer is the first call's: the number of entries it carried.
  ASSERT_TRUE(calls.front().is_list());
  EXPECT_EQ(sent.value(), static_cast<int>(calls.front().GetList().size()));
  std::vector<int> lines;
  for (size_t c = 0; c + 1 < calls.size(); ++c) {
    ASSERT_TRUE(calls[c].is_list());
    for (const base::Value& entry : calls[c].GetList()) {
      const base::Value::Dict& dict = entry.GetDict();
      const int line = *dict.FindInt("line");
      EXPECT_FALSE(dict.contains("str_bytes")) << line;
      EXPECT_EQ(*dict.FindInt("severity"), line % 3);
      const std::string& str = *dict.FindString("str");
      if (line < kEntries) {
        EXPECT_EQ(str, text_of(line));
      } else {
        EXPECT_GT(str.size(), 4000u);
        EXPECT_LT(str.size(), long_text.size());
        EXPECT_EQ(str, long_text.substr(0, str.size()));
        EXPECT_EQ(str.size() % 2, 0u) << "cut inside a character";
      }
      lines.push_back(line);
    }
  }
  std::vector<int> expected(kEntries + 1);
  for (int i = 0; i <= kEntries; ++i) {
    expected[i] = i;
  }
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(calls.back() == base::Value(std::move(prefs)))
      << calls.back().DebugString();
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

INSTANTIATE_TEST_SUITE_P(UserScope,
                         FerrowUserScopeComClassTest,
                         testing::Values(kScopes[1]),
                         [](const testing::TestParamInfo<Scope>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ferrow
