/*
 * Checks the updater's Windows queries in two ways. Pure decisions run over fixed tables of
 * inputs, while queries about the live machine are compared with what Windows itself answers, so
 * their expectations depend on who runs the tests and on who is at the console. Where there is no
 * active session or no shell, the session tests check that the dependent queries come back empty
 * too. The last part builds a small COM object on a second thread and calls it through a proxy, so
 * that the caller check runs both outside and inside a COM call.
 */
#include "brisel/updater/util/win_util.h"

#include <windows.h>

#include <oaidl.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process_iterator.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Gives an empty string when the token cannot be opened or its SID has no text, so a test that
// compares against it should also make sure that its own SID is not empty.
std::wstring CurrentUserSid() {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  if (!token) {
    return std::wstring();
  }
  return token->User().ToSddlString().value_or(std::wstring());
}

// Primary or impersonation; none when the token cannot be read.
std::optional<TOKEN_TYPE> TypeOf(HANDLE token) {
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenType, &type, sizeof(type), &size)) {
    return std::nullopt;
  }
  return type;
}

// The level is the last number divided by 4096: 12288 gives 3 and 20480 gives 5. The refused cases
// each break one rule: 24576 would be level 6, 8193 is no multiple, 4096-0 has a second
// sub-authority, and the S-1-5 entries have another authority, even where the number itself would
// fit.
TEST(IntegrityLevelTest, OnlyWholeMandatoryLabelsUpToProtected) {
  struct {
    const wchar_t* sid;
    std::optional<int> level;
  } cases[] = {
      {L"S-1-16-0", 0},      {L"S-1-16-4096", 1},  {L"S-1-16-8192", 2},
      {L"S-1-16-12288", 3},  {L"S-1-16-16384", 4}, {L"S-1-16-20480", 5},
      {L"S-1-16-24576", {}}, {L"S-1-16-8193", {}}, {L"S-1-16-4096-0", {}},
      {L"S-1-5-32-544", {}}, {L"S-1-5-8192", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    PSID sid = nullptr;
    // The conversion allocates the SID, which LocalFree releases at the end of each round. The
    // check in between is an EXPECT, so a mismatch still reaches that release.
    ASSERT_TRUE(::ConvertStringSidToSidW(c.sid, &sid));
    EXPECT_EQ(internal::IntegrityLevelFromLabel(sid), c.level);
    ::LocalFree(sid);
  }
  EXPECT_EQ(internal::IntegrityLevelFromLabel(nullptr), std::nullopt);
}

// The token type decides first: a full or limited token means on, whatever the shells say. With
// the default type one readable shell below level 3 is enough, so {4, 2} is on, while an
// unreadable level counts for nothing and {none, 4} stays off.
TEST(IsUACOnTest, SplitTokenOrAShellBelowHigh) {
  using Levels = std::vector<std::optional<int>>;
  struct {
    TOKEN_ELEVATION_TYPE type;
    Levels shells;
    bool on;
  } cases[] = {
      // An administrator without UAC: default type, every shell high.
      {TokenElevationTypeDefault, {3, 3}, false},
      {TokenElevationTypeDefault, {}, false},
      {TokenElevationTypeDefault, {std::nullopt, 4}, false},
      {TokenElevationTypeDefault, {4, 2}, true},
      {TokenElevationTypeDefault, {std::nullopt, 0}, true},
      {TokenElevationTypeFull, {}, true},
      {TokenElevationTypeLimited, {3}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsUACOnFromReadings(c.type, c.shells), c.on)
        << c.type << " " << c.shells.size();
  }
}

// Checks one direction only. A token that is not split proves nothing, because a shell below high
// integrity can also make the answer true.
TEST(IsUACOnTest, ASplitTokenOfOurOwnMeansOn) {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  ASSERT_TRUE(token);
  if (token->IsSplit()) {
    EXPECT_TRUE(IsUACOn());
  }
}

// For the system scope only is_admin matters and uac_on changes nothing. For the user scope the
// single wrong combination is an administrator with UAC on.
TEST(WrongUserForScopeTest, Table) {
  struct {
    UpdaterScope scope;
    bool is_admin;
    bool uac_on;
    bool wrong;
  } cases[] = {
      {UpdaterScope::kSystem, false, false, true},
      {UpdaterScope::kSystem, false, true, true},
      {UpdaterScope::kSystem, true, true, false},
      {UpdaterScope::kSystem, true, false, false},
      {UpdaterScope::kUser, true, true, true},
      {UpdaterScope::kUser, true, false, false},
      {UpdaterScope::kUser, false, true, false},
      {UpdaterScope::kUser, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::WrongUserForScope(c.scope, c.is_admin, c.uac_on),
              c.wrong)
        << static_cast<int>(c.scope) << c.is_admin << c.uac_on;
  }
}

// The user scope refuses an administrator's elevated process only: a
// process of the linked, unelevated token of the same administrator (which
// the user-scope program tests start) is its user.
TEST(WrongUserForScopeTest, FollowsThisProcessesRights) {
  const bool is_admin = ::IsUserAnAdmin();
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The elevation is read from the process token directly, so the expectation for the user scope
  // does not rest on the administrator check alone.
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenElevation, &elevation,
                                    sizeof(elevation), &size));
  ::CloseHandle(token);
  EXPECT_EQ(WrongUserForScope(UpdaterScope::kSystem), !is_admin);
  EXPECT_EQ(WrongUserForScope(UpdaterScope::kUser),
            is_admin && elevation.TokenIsElevated && IsUACOn());
}

// Group 2 is the whole optional phrase about the non-elevated administrator, so the UAC answers
// are groups 3 and 4. The match keeps iterators into the string, which therefore has to be a named
// variable that outlives it.
TEST(GetUACStateTest, NamesEachQueryAsZeroOrOne) {
  const std::string state = GetUACState();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      state, match,
      std::regex("IsUserAdmin: ([01]), (IsUserNonElevatedAdmin: [01], )?"
                 "IsUACOn: ([01]), IsElevatedWithUACOn: ([01]), LUA: [01]")))
      << state;
  const bool is_admin = ::IsUserAnAdmin();
  const bool uac_on = IsUACOn();
  EXPECT_EQ(match[1], is_admin ? "1" : "0");
  EXPECT_EQ(match[3], uac_on ? "1" : "0");
  EXPECT_EQ(match[4], is_admin && uac_on ? "1" : "0");
  // The process token can always be read by its own process.
  EXPECT_TRUE(match[2].matched);
}

TEST(SessionTest, NoSessionIsNotActive) {
  EXPECT_FALSE(IsSessionActive(std::nullopt));
  // A session number that no real session is expected to have, as opposed to having no number at
  // all.
  EXPECT_FALSE(IsSessionActive(0xFFFFFFF0));
}

// Walks from session to shell to token. When one step has no result, the later ones must have none
// either, and the test ends there.
TEST(SessionTest, TheActiveSessionIsActiveAndItsShellRunsInIt) {
  const std::optional<DWORD> session = GetActiveSessionId();
  if (!session) {
    EXPECT_FALSE(GetExplorerPidForActiveSession());
    EXPECT_FALSE(GetActiveSessionUserToken());
    return;
  }
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  // 0xFFFFFFFF is what Windows returns when no session is attached to the console. An active
  // console session must win over other active sessions.
  if (console != 0xFFFFFFFF && IsSessionActive(console)) {
    EXPECT_EQ(*session, console);
  }
  const std::optional<DWORD> shell = GetExplorerPidForActiveSession();
  if (!shell) {
    EXPECT_FALSE(GetActiveSessionUserToken());
    return;
  }
  DWORD shell_session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(*shell, &shell_session));
  EXPECT_EQ(shell_session, *session);
  std::optional<base::win::AccessToken> token = GetActiveSessionUserToken();
  ASSERT_TRUE(token);
  // A primary token is the kind that can be given to a new process; an impersonation token would
  // only serve a thread.
  EXPECT_EQ(TypeOf(token->get()), TokenPrimary);
  EXPECT_TRUE(token->User().ToSddlString());
}

TEST(SessionTest, TheConsoleShellGivesAPrimaryTokenOfItsUser) {
  // Also where no session is reported active, as under Wine.
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  // Asks for the shell by session number, which leaves out the question of whether the session is
  // active.
  const std::optional<DWORD> shell = internal::FindShellInSession(console);
  if (!shell) {
    // An empty answer is cross-checked by walking the shell processes: none whose session can be
    // read may be in the console session.
    base::ExecutableProcessIterator shells(kShellExecutableName, nullptr);
    while (const base::ProcessEntry* entry = shells.NextAccepted()) {
      DWORD session = 0;
      if (::ProcessIdToSessionId(entry->th32ProcessID, &session)) {
        EXPECT_NE(session, console);
      }
    }
    return;
  }
  DWORD shell_session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(*shell, &shell_session));
  EXPECT_EQ(shell_session, console);
  std::optional<base::win::AccessToken> token =
      internal::OpenShellToken(*shell);
  ASSERT_TRUE(token);
  EXPECT_EQ(TypeOf(token->get()), TokenPrimary);
  // It can start a process as that user.
  HANDLE duplicate = nullptr;
  // Making a full-access primary copy exercises the duplicate right that the returned token has to
  // carry.
  ASSERT_TRUE(::DuplicateTokenEx(token->get(), TOKEN_ALL_ACCESS, nullptr,
                                 SecurityImpersonation, TokenPrimary,
                                 &duplicate));
  ::CloseHandle(duplicate);
  EXPECT_TRUE(token->User().ToSddlString());
  EXPECT_FALSE(internal::FindShellInSession(0xFFFFFFF0));
}

TEST(SessionTest, TheConsoleSessionOfAnInteractiveMachineIsActive) {
  SKIP_UNDER_WINE(
      "no session information: the connect state query fails "
      "and the session list is empty");
  const DWORD console = ::WTSGetActiveConsoleSessionId();
  // The shell search stands in for a logged-on user. Without one at the console, the expectations
  // below need not hold, so the test is skipped rather than failed.
  if (!internal::FindShellInSession(console)) {
    GTEST_SKIP() << "nobody is logged on at the console";
  }
  EXPECT_TRUE(IsSessionActive(console));
  EXPECT_EQ(GetActiveSessionId(), console);
  EXPECT_EQ(GetExplorerPidForActiveSession(),
            internal::FindShellInSession(console));
}

TEST(GetProcessUserTest, GivesTheTokensUser) {
  // The placeholder shows whether the name was written: a failed lookup leaves it in place, and
  // the comparison with GetUserNameW below then fails.
  std::wstring name = L"unset";
  std::wstring domain = L"unset";
  std::wstring sid;
  ASSERT_EQ(GetProcessUser(&name, &domain, &sid), S_OK);
  EXPECT_EQ(sid, CurrentUserSid());
  // Rules out that both sides were equal only because both were empty.
  EXPECT_FALSE(sid.empty());
  wchar_t user[256];
  DWORD size = std::size(user);
  if (::GetUserNameW(user, &size)) {
    EXPECT_EQ(name, user);
  }
  // Every output is optional.
  std::wstring sid_only;
  EXPECT_EQ(GetProcessUser(nullptr, nullptr, &sid_only), S_OK);
  EXPECT_EQ(sid_only, sid);
  EXPECT_EQ(GetProcessUser(nullptr, nullptr, nullptr), S_OK);
}

TEST(AddUserAceToSddlTest, EmptyInputGivesOnlyTheNewEntry) {
  const std::optional<std::wstring> sddl =
      AddUserAceToSddl(L"", GENERIC_ALL, 0);
  ASSERT_TRUE(sddl);
  // GA is GENERIC_ALL, and the empty field before it holds the inheritance flags, here 0. The DACL
  // prefix is there although the input had none.
  EXPECT_EQ(*sddl, L"D:(A;;GA;;;" + CurrentUserSid() + L")");
}

TEST(AddUserAceToSddlTest, KeepsOwnerGroupAndEntries) {
  const std::optional<std::wstring> sddl =
      AddUserAceToSddl(L"O:BAG:SYD:(A;;GR;;;WD)",
                       GENERIC_READ | GENERIC_EXECUTE, CONTAINER_INHERIT_ACE);
  ASSERT_TRUE(sddl);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: owner
  // and group must still come first.
  EXPECT_EQ(sddl->rfind(L"O:BAG:SYD:", 0), 0u) << *sddl;
  EXPECT_NE(sddl->find(L"(A;;GR;;;WD)"), std::wstring::npos) << *sddl;
  // CI is the container inheritance flag, and GXGR is how execute and read are written together.
  // The position relative to the old entry is not checked.
  EXPECT_NE(sddl->find(L"(A;CI;GXGR;;;" + CurrentUserSid() + L")"),
            std::wstring::npos)
      << *sddl;
}

// The second text begins like a valid entry but is cut off before its SID and closing bracket.
TEST(AddUserAceToSddlTest, RefusesTextThatIsNoDescriptor) {
  EXPECT_FALSE(AddUserAceToSddl(L"not a descriptor", GENERIC_ALL, 0));
  EXPECT_FALSE(AddUserAceToSddl(L"D:(A;;GA;;;", GENERIC_ALL, 0));
}

TEST(LoggedOnUserTokenTest, IsAnImpersonationTokenOfTheConsoleShell) {
  // Without a token, the loop below confirms that no shell with a readable session runs in the
  // console session.
  std::optional<base::win::ScopedHandle> token = GetLoggedOnUserToken();
  if (!token) {
    // Nobody is logged on at the console, or no shell runs at all.
    base::ExecutableProcessIterator shells(L"EXPLORER.EXE", nullptr);
    while (const base::ProcessEntry* entry = shells.NextAccepted()) {
      DWORD session = 0;
      if (::ProcessIdToSessionId(entry->th32ProcessID, &session)) {
        EXPECT_NE(session, ::WTSGetActiveConsoleSessionId());
      }
    }
    return;
  }
  EXPECT_EQ(TypeOf(token->Get()), TokenImpersonation);
  // From here the thread acts as the logged-on user. It has to revert, or later tests on this
  // thread would run with that user's rights.
  ASSERT_TRUE(::ImpersonateLoggedOnUser(token->Get()));
  EXPECT_TRUE(::RevertToSelf());
}

TEST(IsCOMCallerAdminTest, OutsideACallNobodyIsAnAdministrator) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  // The capture must exist before the call, since the test looks for the log line that the call
  // writes.
  base::test::ScopedLogCapture capture;
  const HResultOr<bool> result = IsCOMCallerAdmin();
  ASSERT_TRUE(result.has_value()) << std::hex << result.error();
  // Whatever the rights of this process, there is no caller to vouch for.
  EXPECT_FALSE(result.value());
  bool logged = false;
  for (const auto& [severity, text] : capture.lines) {
    logged |= text.find("not inside a COM call") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// An object in a single-threaded apartment of its own thread, called from
// this thread's multithreaded apartment through COM's IDispatch proxy, so
// its method runs inside a real COM call.
class CallProbe final : public IDispatch {
 public:
  virtual ~CallProbe() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the creator, who has to call Release once. It is atomic because
  // references may be taken and dropped on different threads.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member no longer exists after the delete.
    const ULONG left = --references_;
    if (!left) {
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID,
                                   REFIID,
                                   LCID,
                                   WORD,
                                   DISPPARAMS*,
                                   VARIANT*,
                                   EXCEPINFO*,
                                   UINT*) override {
    // Records whether COM offers a call context here, so the test can tell a platform without one
    // from a wrong answer. Only the result code is kept, and the interface is released at once.
    IServerSecurity* security = nullptr;
    context_ = ::CoGetCallContext(IID_IServerSecurity,
                                  reinterpret_cast<void**>(&security));
    if (security) {
      security->Release();
    }
    answer_ = IsCOMCallerAdmin();
    return S_OK;
  }

  const std::optional<HResultOr<bool>>& answer() const { return answer_; }
  HRESULT context() const { return context_; }

 private:
  std::atomic<ULONG> references_ = 1;
  // Stays empty until Invoke has run, which separates a call that never arrived from one that was
  // answered with an error.
  std::optional<HResultOr<bool>> answer_;
  HRESULT context_ = E_UNEXPECTED;
};

TEST(IsCOMCallerAdminTest, InsideACallAnswersForTheCaller) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  CallProbe* probe = nullptr;
  IStream* stream = nullptr;
  // A manual-reset event, initially unset. Waiting on it ensures that the probe, the stream and
  // the server thread's number are written before this thread reads them.
  HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD server_thread_id = 0;
  // The thread uses this function's locals by reference, and destroying a joinable std::thread
  // ends the process. Hence no ASSERT stands between here and the join; results are collected
  // first and checked afterwards.
  std::thread server([&] {
    server_thread_id = ::GetCurrentThreadId();
    base::win::ComApartmentScope sta(
        base::win::ComApartmentScope::Apartment::kSingleThreaded);
    probe = new CallProbe();
    ::CoMarshalInterThreadInterfaceInStream(
        IID_IDispatch, static_cast<IDispatch*>(probe), &stream);
    MSG message;
    // The queue exists before the caller may post the end.
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
    ::SetEvent(ready);
    // COM delivers calls into a single-threaded apartment through its message queue, so without
    // this loop the proxy's call would never be served. WM_QUIT makes GetMessageW return 0 and an
    // error gives -1; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::DispatchMessageW(&message);
    }
  });
  ::WaitForSingleObject(ready, INFINITE);
  ::CloseHandle(ready);
  IDispatch* proxy = nullptr;
  // Turns the stream into a proxy for this apartment and releases the stream as well, so it must
  // not be used again.
  const HRESULT unmarshalled = ::CoGetInterfaceAndReleaseStream(
      stream, IID_IDispatch, reinterpret_cast<void**>(&proxy));
  HRESULT called = E_FAIL;
  if (SUCCEEDED(unmarshalled)) {
    DISPPARAMS no_arguments = {};
    called = proxy->Invoke(0, IID_NULL, 0, DISPATCH_METHOD, &no_arguments,
                           nullptr, nullptr, nullptr);
    // The proxy is released while the server thread still pumps messages, before it is told to
    // quit.
    proxy->Release();
  }
  ::PostThreadMessageW(server_thread_id, WM_QUIT, 0, 0);
  server.join();
  // After the join nothing else writes these members. They are copied out before the creator's
  // reference is dropped, which may delete the probe.
  const HRESULT context = probe->context();
  const std::optional<HResultOr<bool>> answer = probe->answer();
  probe->Release();
  ASSERT_EQ(unmarshalled, S_OK);
  ASSERT_EQ(called, S_OK);
  ASSERT_TRUE(answer);
  // CoGetCallContext gives this code when the thread is serving no call, as it would outside COM.
  if (context == RPC_E_CALL_COMPLETE) {
    SKIP_UNDER_WINE("no call context inside a COM call between apartments");
  }
  ASSERT_EQ(context, S_OK);
  ASSERT_TRUE(answer->has_value()) << std::hex << answer->error();
  // The caller is this process, whose token decides.
  EXPECT_EQ(answer->value(), static_cast<bool>(::IsUserAnAdmin()));
}

// With T = int a value and an error code are both plain integers, so 7 converts implicitly to a
// value while a failure has to go through Error. Asserting has_value first matters, because the
// wrong accessor ends the process by a CHECK.
TEST(HResultOrTest, HoldsAValueOrAFailure) {
  const HResultOr<int> value = 7;
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value.value(), 7);
  const HResultOr<int> failure = HResultOr<int>::Error(E_ACCESSDENIED);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), E_ACCESSDENIED);
}

}  // namespace
}  // namespace updater
