/*
 * Runs copies of a child program through the action handler and checks the reply. The copy's file
 * name selects its behaviour, since the handler passes no arguments. A fixture drives the
 * asynchronous call to its end with a run loop and notes whether the reply came after Handle had
 * returned.
 */
#include "brisel/updater/win/action_handler.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/process/process.h"
#include "base/process/process_iterator.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// The defaults differ from the replies the tests expect, so a callback that failed to fill them
// would show.
struct Reply {
  bool succeeded = true;
  int32_t error_code = -1;
  int32_t extra_code1 = -1;
  bool handle_returned_first = false;
};

class ActionHandlerTest : public testing::Test {
 protected:
  // The limit is global to the process, so it is restored for the tests that follow.
  ~ActionHandlerTest() override { SetActionTimeLimitForTesting({}); }

  // The child program under a name that tells it what to do.
  base::FilePath Program(const std::wstring& name) {
    const base::FilePath program = directory_.path().Append(name);
    EXPECT_TRUE(base::CopyFilePath(test::WinTestChildPath(), program));
    return program;
  }

  // The callback copies the flag that is set just after Handle returns; a reply from inside the
  // call would record false. The pointers to locals stay valid because the loop runs until the
  // callback quits it.
  Reply Handle(const base::FilePath& action) {
    Reply reply;
    bool returned = false;
    base::RunLoop run_loop;
    // The handler may be released at the end of this statement, as the posted work holds only the
    // path and the callback.
    MakeActionHandler()->Handle(
        action, "{session}",
        base::BindOnce(
            [](Reply* reply, const bool* returned, base::OnceClosure quit,
               bool succeeded, int32_t error_code, int32_t extra_code1) {
              *reply = {succeeded, error_code, extra_code1, *returned};
              std::move(quit).Run();
            },
            &reply, &returned, run_loop.MakeQuitCallback()));
    returned = true;
    run_loop.Run();
    return reply;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  test::ScratchDirectory directory_;
};

TEST_F(ActionHandlerTest, RepliesWithTheExitCodeAfterReturning) {
  const struct {
    const wchar_t* name;
    int32_t exit_code;
  } cases[] = {{L"exit_0.exe", 0}, {L"exit_3.exe", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Handle(Program(c.name));
    EXPECT_TRUE(reply.succeeded);
    EXPECT_EQ(reply.error_code, c.exit_code);
    EXPECT_EQ(reply.extra_code1, 0);
    EXPECT_TRUE(reply.handle_returned_first);
  }
}

TEST_F(ActionHandlerTest, ProgramThatCannotStartFailsAfterReturning) {
  // This file exists but is no executable image, while the other case has no file at all. Both
  // must fail alike.
  const base::FilePath not_a_program = directory_.path().Append(L"notes.exe");
  const std::string text = "These are notes, not a program.\r\n";
  ASSERT_TRUE(base::WriteFile(
      not_a_program,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  for (const base::FilePath& action :
       {directory_.path().Append(L"missing.exe"), not_a_program}) {
    SCOPED_TRACE(action.ToUTF8());
    const Reply reply = Handle(action);
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.extra_code1, 0);
    EXPECT_TRUE(reply.handle_returned_first);
  }
}

TEST_F(ActionHandlerTest, ProgramPastTheTimeLimitFailsAndKeepsRunning) {
  // The random name is shared by program and event, and lets the process search below find this
  // copy only.
  const std::string token = base::GenerateRandomUuidString();
  const std::wstring name = L"wait_" + base::ConvertUTF8ToWide(token);
  base::win::ScopedHandle release(
      ::CreateEventW(nullptr, TRUE, FALSE,
                     (L"Local\\" + base::ConvertUTF8ToWide(token)).c_str()));
  ASSERT_TRUE(release.IsValid());
  SetActionTimeLimitForTesting(base::Seconds(1));

  // The program outlasts the one-second limit, so the failure comes from the timeout and not from
  // the launch.
  const Reply reply = Handle(Program(name + L".exe"));
  EXPECT_FALSE(reply.succeeded);
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.extra_code1, 0);

  base::ExecutableProcessIterator processes(name + L".exe", nullptr);
  const base::ProcessEntry* entry = processes.NextAccepted();
  ASSERT_TRUE(entry);
  test::ExpectRunningUntilReleased(entry->th32ProcessID, release.Get());
}

TEST(RunCommandTest, RunsTheProgramWithoutArguments) {
  test::ScratchDirectory directory;
  // With an argument the child would act as an installer and exit with 96.
  const base::FilePath program = directory.path().Append(L"exit_7.exe");
  ASSERT_TRUE(base::CopyFilePath(test::WinTestChildPath(), program));
  // Called directly, without pool or run loop, and with the default limit. The 7 comes from the
  // file name.
  const ActionResult result = RunCommand(program);
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.error_code, 7);
}

}  // namespace
}  // namespace updater
