/*
 * Exercises the stubs from outside: a fixture serves a fake service on the named servers in this
 * process, starts a separate client program that makes the calls and writes what it got to a text
 * file, and runs the message loop until that program ends. The tests then compare the client's
 * lines, the calls the fake recorded and the counters of task starts and ends. The scope comes
 * from a switch on the process-wide command line, set before each stub is made. One test starts no
 * client and reads the pipes' access lists directly.
 */
#include "brisel/updater/app/server/update_service_stub.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/run_loop.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_thread_pool.h"
#include "base/version.h"
#include "base/win/object_watcher.h"
#include "brisel/updater/app/server/test/administrator_only_entries.h"
#include "brisel/updater/app/server/update_service_internal_stub.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/registration_data.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

// Answers every call after it returned, records what reached it.
class FakeUpdateService : public UpdateService {
 public:
  // GetVersion, GetAppStates, GetUpdaterState and GetPoliciesJson leave no entry in `calls`; the
  // client's output is the evidence for them. A test can therefore count a GetVersion as a server
  // task and still expect `calls` to be empty.
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    Post(base::BindOnce(std::move(callback), base::Version("1.2.3")));
  }
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override {
    calls.push_back("FetchPolicies " + std::to_string(reason));
    // Echoes the reason, so the client's line "FetchPolicies 22" shows that the argument went in
    // and the result came back unchanged.
    Post(base::BindOnce(std::move(callback), reason));
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override {
    calls.push_back("RegisterApp " + request.app_id);
    // Kept so that GetAppStates can report it: registering {stub-test-app} with version 1.0 yields
    // one state with that id and version.
    registered.push_back(request);
    Post(base::BindOnce(std::move(callback), 0));
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    std::vector<AppState> states;
    for (const RegistrationRequest& request : registered) {
      AppState state;
      state.app_id = request.app_id;
      state.version = request.version;
      states.push_back(state);
    }
    Post(base::BindOnce(std::move(callback), std::move(states)));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    calls.push_back("RunPeriodicTasks");
    Post(std::move(callback));
  }
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    // Priority and policy are written as their enum numbers, and the brackets make an empty
    // language visible, as in "CheckForUpdate {app-check2} 2 1 []".
    calls.push_back("CheckForUpdate " + app_id + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " [" + language +
                    "]");
    Progress(app_id, std::move(state_update), std::move(callback));
  }
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override {
    calls.push_back("Update " + app_id + " " + install_data_index + " " +
                    std::to_string(static_cast<int>(priority)) + " " +
                    std::to_string(static_cast<int>(policy)) + " [" + language +
                    "]");
    Progress(app_id, std::move(state_update), std::move(callback));
  }
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    calls.push_back("UpdateAll");
    Progress("all", std::move(state_update), std::move(callback));
  }
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override {
    calls.push_back("Install " + registration.app_id + " " +
                    client_install_data + " [" + language + "]");
    Progress(registration.app_id, std::move(state_update), std::move(callback));
  }
  void CancelInstalls(const std::string& app_id) override {
    // The call has no reply, so this entry is the only trace of a cancel that got through.
    calls.push_back("CancelInstalls " + app_id);
  }
  void RunInstaller(const std::string& app_id,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override {
    calls.push_back("RunInstaller " + app_id + " [" + language + "]");
    Progress(app_id, std::move(state_update), std::move(callback));
  }
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override {
    // 99 marks a value that is not a dictionary, so it cannot be mistaken for the dictionary with
    // one entry that the test expects as "FerrowSetPrefs 1".
    calls.push_back(
        "FerrowSetPrefs " +
        std::to_string(prefs.is_dict() ? prefs.GetDict().size() : 99));
    Post(base::BindOnce(std::move(callback), 0));
  }
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override {
    calls.push_back("FerrowSendLogMessages");
    Post(base::BindOnce(std::move(callback), 0));
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override {
    UpdaterState state;
    state.updater_version = "152.4.0.30";
    Post(base::BindOnce(std::move(callback), std::move(state)));
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    Post(base::BindOnce(std::move(callback), std::string("{\"p\":1}")));
  }

  std::vector<std::string> calls;
  std::vector<RegistrationRequest> registered;

 private:
  ~FakeUpdateService() override = default;

  // Queues the reply on the sequence that made the call, so it runs only after the method has
  // returned and while that sequence's loop is running.
  static void Post(base::OnceClosure task) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(task));
  }
  // One state, then success.
  static void Progress(const std::string& app_id,
                       StateChangeCallback state_update,
                       Callback callback) {
    UpdateState state;
    state.app_id = app_id;
    state.state = UpdateState::State::kUpdated;
    // Tasks on one sequence run in the order they were posted, so the client sees the state before
    // the completion and prints "states=1" with "complete=0".
    Post(base::BindOnce(state_update, state));
    Post(base::BindOnce(std::move(callback), Result::kSuccess));
  }
};

// Builds the path from the directory of the running test executable, so the client program has to
// lie next to it.
base::FilePath TestProgram(const wchar_t* name) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return base::FilePath(exe).DirName().Append(name);
}

// Holds what both sides of a test share: the server runs on this thread, the client in another
// process, and files in the temporary directory carry the client's results back.
class StubTest : public testing::Test {
 protected:
  StubTest() {
    mojo::test::InitIpcForTesting();
    logging::SetMinLogLevel(-3);
  }
  // The command line outlives the test, so the user scope is put back for whichever test runs next
  // in this process.
  ~StubTest() override { SetScope(UpdaterScope::kUser); }

  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  static void SetScope(UpdaterScope scope) {
    if (!base::CommandLine::HasCurrent()) {
      base::CommandLine::Init(0, nullptr);
    }
    // Removing the switch first lets one function serve both directions: the user scope is simply
    // its absence.
    base::CommandLine::Current()->RemoveSwitch("system");
    if (scope == UpdaterScope::kSystem) {
      base::CommandLine::Current()->AppendSwitch("system");
    }
  }

  // Runs the server's tasks until the client program ends; its exit code.
  // `limited`: started with a limited token, as a person's own programs
  // run.
  int RunClient(const std::vector<std::wstring>& args, bool limited = false) {
    base::CommandLine command_line(TestProgram(L"stub_test_client.exe"));
    if (limited) {
      // The launcher becomes the program and the client its first argument, ahead of the client's
      // own arguments. The process watched below is then the launcher, so the exit code returned
      // is the launcher's.
      command_line = base::CommandLine(
          base::FilePath(base::ConvertUTF8ToWide(RUN_NON_ELEVATED)));
      command_line.AppendArg(base::ConvertWideToUTF8(
          TestProgram(L"stub_test_client.exe").value()));
    }
    for (const std::wstring& arg : args) {
      command_line.AppendArg(base::ConvertWideToUTF8(arg));
    }
    base::Process client = base::test::LaunchChild(
        L"update_service_stub_unittest", command_line.ToString(),
        base::ProcessLaunchOptions());
    // Callers assert 0, so -1 fails the test at once instead of waiting for a process that does
    // not exist.
    if (!client.IsValid()) {
      return -1;
    }
    // The wait has to be a running loop. The fake posts its replies to this thread, so a blocking
    // wait would leave the client waiting for an answer while the server waits for the client.
    base::RunLoop loop;
    struct ExitWatch : base::win::ObjectWatcher::Delegate {
      explicit ExitWatch(base::RunLoop& loop) : loop(loop) {}
      void ObjectSignaled(HANDLE) override { loop.Quit(); }
      base::RunLoop& loop;
    } exit_watch(loop);
    base::win::ObjectWatcher watcher;
    // A process handle stays signaled after the process has ended, so a client that finishes
    // before the watch begins is still noticed.
    watcher.StartWatching(client.Handle(), &exit_watch, FROM_HERE);
    loop.Run();
    int exit_code = -1;
    // The handle has already been signaled here, so this only collects the code; if none is
    // obtained, the result stays -1.
    client.WaitForExitWithTimeout(base::Minutes(1), &exit_code);
    return exit_code;
  }

  std::vector<std::string> ReadLines(const base::FilePath& path) {
    std::string text;
    base::ReadFileContents(path, &text);
    // Trimming and dropping empty pieces make line endings irrelevant: "end\r\n" gives the single
    // line "end" and no empty one after it.
    return base::SplitString(text, "\n",
                             base::WhitespaceHandling::kTrimWhitespace,
                             base::SplitResult::kWantNonEmpty);
  }

  std::unique_ptr<UpdateServiceStub> MakeStub(UpdaterScope scope) {
    // The counters are passed by address, so the stub must be gone before the fixture is; the
    // tests keep it in a local variable for that. It serves whatever `service_` refers to at this
    // moment, so a test that wants a fresh fake replaces it first.
    return std::make_unique<UpdateServiceStub>(
        service_, scope,
        base::BindRepeating([](int* count) { ++*count; }, &task_starts_),
        base::BindRepeating([](int* count) { ++*count; }, &task_ends_));
  }

  // The first member, so it exists before the thread pool and the service are made and is
  // destroyed after them. It provides the task runner that the fake posts its replies to.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  base::SharedRef<FakeUpdateService> service_ =
      base::MakeSharedRef<FakeUpdateService>();
  int task_starts_ = 0;
  int task_ends_ = 0;
};

TEST_F(StubTest, EveryOperationOnceInBothScopes) {
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool system = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(system ? "system" : "user");
    SetScope(scope);
    // A fresh fake keeps the calls and registrations of the user round out of the system round's
    // comparison.
    service_ = base::MakeSharedRef<FakeUpdateService>();
    task_starts_ = task_ends_ = 0;
    const base::FilePath out = temp_dir_.GetPath().Append(
        system ? L"calls-system.txt" : L"calls-user.txt");
    std::unique_ptr<UpdateServiceStub> stub = MakeStub(scope);
    ASSERT_EQ(RunClient({L"calls", system ? L"system" : L"user", out.value()}),
              0);
    const std::string refused_install = "states=0 app= complete=11";
    // One line for each call that has a reply, in calling order. CancelInstalls is absent because
    // it has none; it shows only in `reached` below.
    const std::vector<std::string> expected = {
        "GetVersion 1.2.3",
        "FetchPolicies 22",
        system ? "RegisterApp 75004" : "RegisterApp 0",
        system ? "GetAppStates 0" : "GetAppStates 1 {stub-test-app}=1.0",
        "RunPeriodicTasks done",
        "UpdateAll states=1 app=all complete=0",
        "Update states=1 app={app-update} complete=0",
        "UpdateCheckOnly states=1 app={app-check} complete=0",
        system ? "Install " + refused_install
               : "Install states=1 app={stub-test-app} complete=0",
        system ? "RunInstaller " + refused_install
               : "RunInstaller states=1 app={app-run} complete=0",
        "CheckForUpdate states=1 app={app-check2} complete=0",
        "GetUpdaterState 152.4.0.30",
        "GetPoliciesJson {\"p\":1}",
        system ? "SetPrefs 75004" : "SetPrefs 0",
        system ? "SendLogMessages 75004" : "SendLogMessages 0",
        "end",
    };
    EXPECT_EQ(ReadLines(out), expected);

    // What reached the service: check-only Update as CheckForUpdate, no
    // language as "", and nothing of the refused calls.
    std::vector<std::string> reached = {
        "FetchPolicies 22",
        "RegisterApp {stub-test-app}",
        "RunPeriodicTasks",
        "UpdateAll",
        // The restricted interface vouches for no caller: it asks on
        // demand whatever priority it claimed.
        system ? "Update {app-update} index 2 1 [de]"
               : "Update {app-update} index 1 1 [de]",
        system ? "CheckForUpdate {app-check} 2 0 []"
               : "CheckForUpdate {app-check} 1 0 []",
        "Install {stub-test-app} data [fr]",
        "CancelInstalls {app-cancel}",
        "RunInstaller {app-run} []",
        "CheckForUpdate {app-check2} 2 1 []",
        "FerrowSetPrefs 1",
        "FerrowSendLogMessages",
    };
    // Six of the twelve entries go: RegisterApp, Install, CancelInstalls, RunInstaller and the two
    // maker calls. Adding the four queries that the fake does not record gives the task counts
    // below: 12 + 4 = 16 in the user scope and 6 + 4 = 10 in the system scope.
    if (system) {
      std::erase_if(reached, [](const std::string& call) {
        return call.starts_with("RegisterApp") || call.starts_with("Install") ||
               call.starts_with("Cancel") || call.starts_with("RunInstaller") ||
               call.starts_with("Ferrow");
      });
    }
    EXPECT_EQ(service_->calls, reached);
    EXPECT_EQ(service_->registered.empty(), system);
    // Every forwarded call is one server task; refused calls are none.
    EXPECT_EQ(task_starts_, system ? 10 : 16);
    EXPECT_EQ(task_ends_, task_starts_);
    stub.reset();
  }
}

// A caller with a limited token reaches none of the operations that only an
// administrator may ask for, through any entry of the system scope's mojo
// interfaces: each is refused and nothing reaches the service.
TEST_F(StubTest, SystemScopeRefusesEveryAdministratorOnlyEntry) {
  SetScope(UpdaterScope::kSystem);
  std::unique_ptr<UpdateServiceStub> stub = MakeStub(UpdaterScope::kSystem);
  const base::FilePath out = temp_dir_.GetPath().Append(L"admin-only.txt");
  // The limited token is what sets this test apart from the previous one, whose client is started
  // without the launcher and so without that restriction.
  ASSERT_EQ(
      RunClient({L"admin-only", L"system", out.value()}, /*limited=*/true), 0);
  const std::string refused_observed = " states=0 app= complete=11";
  // Each mojo entry's refusal; the maker's are called after the others.
  const std::map<std::string, std::pair<std::string, bool>> refusals = {
      {"CancelInstalls", {"CancelInstalls sent", false}},
      {"RegisterApp", {"RegisterApp 75004", false}},
      {"Install", {"Install" + refused_observed, false}},
      {"RunInstaller", {"RunInstaller" + refused_observed, false}},
      {"SetPrefs", {"SetPrefs 75004", true}},
      {"SendLogMessages", {"SendLogMessages 75004", true}},
  };
  // Two lists, because the client makes its maker calls last whatever order the shared table has.
  // They are joined below to match the order of its output.
  std::vector<std::string> expected;
  std::vector<std::string> maker;
  int entries = 0;
  for (const auto& entry : test::kAdministratorOnlyEntries) {
    if (!entry.mojo_entry) {
      continue;
    }
    ++entries;
    const auto refusal = refusals.find(entry.mojo_entry);
    // An entry in the shared table that has no refusal listed above stops the test and is named in
    // the message.
    ASSERT_NE(refusal, refusals.end()) << entry.mojo_entry;
    (refusal->second.second ? maker : expected)
        .push_back(refusal->second.first);
  }
  // The check in the other direction: a refusal listed above whose entry is no longer in the table
  // leaves the count short of six.
  EXPECT_EQ(entries, static_cast<int>(refusals.size()));
  expected.insert(expected.end(), maker.begin(), maker.end());
  expected.push_back("end");
  EXPECT_EQ(ReadLines(out), expected);
  EXPECT_TRUE(service_->calls.empty());
  EXPECT_TRUE(service_->registered.empty());
  // Only the GetVersion that follows the cancel was a server task.
  EXPECT_EQ(task_starts_, 1);
  // CancelInstalls has no reply of its own, so the answer to the GetVersion sent after it is what
  // shows that the server has got past the cancel. Without it, an empty `calls` could merely mean
  // that the cancel had not arrived yet.
  EXPECT_EQ(task_ends_, task_starts_);
}

// The pipe's access list, as the system scope's descriptor gives it: full
// access for local system and administrators, read and write for
// authenticated users, nobody else.
TEST_F(StubTest, SystemScopePipeCarriesTheSystemDescriptor) {
  SetScope(UpdaterScope::kSystem);
  std::unique_ptr<UpdateServiceStub> stub = MakeStub(UpdaterScope::kSystem);
  {
    // Both servers listen once their first pipe instance is made.
    base::RunLoop loop;
    // One for each server. Each first pipe instance takes one off, 2 to 1 to 0, and the second
    // ends the loop; before that, opening a pipe by name could fail because it does not exist yet.
    int pending = 2;
    base::RepeatingClosure created = base::BindRepeating(
        [](int* pending, const base::RepeatingClosure& quit) {
          if (--*pending == 0) {
            quit.Run();
          }
        },
        &pending, loop.MakeQuitCallback());
    stub->update_server().set_server_pipe_created_callback(created);
    stub->maker_server().set_server_pipe_created_callback(created);
    loop.Run();
  }
  for (const std::wstring& name :
       {GetUpdateServiceServerName(UpdaterScope::kSystem),
        GetFerrowServerName(UpdaterScope::kSystem)}) {
    SCOPED_TRACE(base::ConvertWideToUTF8(name));
    // Read through a client end, which the server takes for a caller that
    // went before saying anything.
    HANDLE pipe =
        ::CreateFileW((L"\\\\.\\pipe\\mojo." + name).c_str(), READ_CONTROL, 0,
                      nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `dacl` points into the block returned as `descriptor`, so it is not freed by itself, and the
    // block is freed only after the last entry has been read. The block is a copy, which is why
    // the pipe can be closed right away.
    const DWORD error =
        ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, &dacl, nullptr, &descriptor);
    ::CloseHandle(pipe);
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    // On Windows a null access list grants everyone full access, unlike an empty one, which grants
    // nothing, so it is ruled out before the entries are read.
    ASSERT_TRUE(dacl);
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                               FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // Replaces generic rights with the file rights they stand for, working on its own copy of the
    // mask. GENERIC_ALL becomes FILE_ALL_ACCESS, so an entry compares equal whichever way it was
    // written.
    auto mapped = [&](DWORD mask) {
      ::MapGenericMask(&mask, &mapping);
      return mask;
    };
    std::set<std::pair<std::wstring, DWORD>> aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, &ace));
      auto* header = static_cast<ACE_HEADER*>(ace);
      // The cast below is valid only for an allow entry, and a deny entry must not land in the set
      // as if it granted its rights.
      ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      wchar_t* sid = nullptr;
      ASSERT_TRUE(::ConvertSidToStringSidW(&allowed->SidStart, &sid));
      // The set stores its own copy of the string, so the buffer can be freed right after.
      aces.insert({sid, mapped(allowed->Mask)});
      ::LocalFree(sid);
    }
    ::LocalFree(descriptor);
    // S-1-5-18 is local system, S-1-5-32-544 the administrators group and S-1-5-11 authenticated
    // users. The last get FILE_WRITE_DATA instead of FILE_GENERIC_WRITE because the latter
    // includes FILE_APPEND_DATA, which on a pipe is the same bit as FILE_CREATE_PIPE_INSTANCE.
    const std::set<std::pair<std::wstring, DWORD>> expected = {
        {L"S-1-5-18", mapped(GENERIC_ALL)},
        {L"S-1-5-32-544", mapped(GENERIC_ALL)},
        // Data only: no instances of another user's.
        {L"S-1-5-11", FILE_GENERIC_READ | FILE_WRITE_DATA},
    };
    EXPECT_EQ(aces, expected);
  }
}

// Thousands of damaged requests over the real pipes: each is answered,
// refused by closing its connection alone, or ignored (the probe behind it
// is answered); the server serves on.
TEST_F(StubTest, DamagedRequestsOverThePipeGetAVerdictEach) {
  constexpr int kCount = 1500;
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool system = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(system ? "system" : "user");
    SetScope(scope);
    const base::FilePath out = temp_dir_.GetPath().Append(
        system ? L"verdicts-system.txt" : L"verdicts-user.txt");
    std::unique_ptr<UpdateServiceStub> stub = MakeStub(scope);
    ASSERT_EQ(
        RunClient({L"mutate", system ? L"system" : L"user",
                   system ? L"2" : L"1", std::to_wstring(kCount), out.value()}),
        0);
    const std::vector<std::string> lines = ReadLines(out);
    // 1500 verdicts and the final line make 1501. This has to hold before the loop below indexes
    // the lines, and it catches a client that stopped early.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCount + 1));
    int answered = 0;
    int closed = 0;
    for (int i = 0; i < kCount; ++i) {
      const std::string prefix = std::to_string(i) + " ";
      ASSERT_TRUE(lines[i] == prefix + "answered" ||
                  lines[i] == prefix + "closed")
          << lines[i];
      (lines[i].ends_with("answered") ? answered : closed)++;
    }
    EXPECT_EQ(lines.back(), "final answered");
    // Both verdicts occur: the damage is neither always harmless nor always
    // fatal.
    EXPECT_GT(answered, 0);
    EXPECT_GT(closed, 0);
    // Closed connections leave no receiver behind, once the server has
    // seen the last one go.
    while (stub->update_server().client_count() ||
           stub->maker_server().client_count()) {
      // The server notices a closed connection only while its tasks run, so this runs the loop for
      // 10 milliseconds at a time instead of sleeping.
      base::RunLoop loop;
      base::CurrentSequencedTaskRunner()->PostDelayedTask(
          FROM_HERE, loop.MakeQuitCallback(), base::Milliseconds(10));
      loop.Run();
    }
    EXPECT_EQ(stub->update_server().client_count(), 0u);
    EXPECT_EQ(stub->maker_server().client_count(), 0u);
    stub.reset();
  }
}

// The internal service's server: both calls reach the service, each one
// task.
class CountingInternalService : public UpdateServiceInternal {
 public:
  // Runs the callback before returning, where FakeUpdateService posts it, so this also covers a
  // reply that arrives while the stub is still inside the call.
  void Run(base::OnceClosure callback) override {
    ++runs;
    std::move(callback).Run();
  }
  void Hello(base::OnceClosure callback) override {
    ++hellos;
    std::move(callback).Run();
  }
  int runs = 0;
  int hellos = 0;

 private:
  ~CountingInternalService() override = default;
};

// The internal service has no calls reserved for administrators, so both scopes expect the same
// lines and the same counts.
TEST_F(StubTest, InternalServiceAnswersEveryCallerInBothScopes) {
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool system = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(system ? "system" : "user");
    SetScope(scope);
    task_starts_ = task_ends_ = 0;
    const base::FilePath out = temp_dir_.GetPath().Append(
        system ? L"internal-system.txt" : L"internal-user.txt");
    auto service = base::MakeSharedRef<CountingInternalService>();
    auto stub = std::make_unique<UpdateServiceInternalStub>(
        service, scope,
        base::BindRepeating([](int* count) { ++*count; }, &task_starts_),
        base::BindRepeating([](int* count) { ++*count; }, &task_ends_));
    ASSERT_EQ(
        RunClient({L"internal", system ? L"system" : L"user", out.value()}), 0);
    EXPECT_EQ(ReadLines(out),
              (std::vector<std::string>{"Run done", "Hello done"}));
    EXPECT_EQ(service->runs, 1);
    EXPECT_EQ(service->hellos, 1);
    // Run and Hello make one task each. The counters are reset at the start of each round, so the
    // second scope also ends at 2 and not at 4.
    EXPECT_EQ(task_starts_, 2);
    EXPECT_EQ(task_ends_, 2);
    stub.reset();
  }
}

}  // namespace
}  // namespace updater
