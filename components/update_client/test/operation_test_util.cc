/*
 * Runs one operation that reports back through a callback and blocks the test until it has
 * finished, while recorders gather the events and states it emits. A test binds the recorders into
 * the operation's input, hands the bound start to RunOperation, then reads the record and the
 * returned result. The directory guard and the text writer prepare what an operation finds on
 * disk.
 */
#include "components/update_client/test/operation_test_util.h"

#include <span>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool.h"
#include "components/winhttp/test/run_loop_util.h"
#include "gtest/gtest.h"

namespace update_client::test {

OperationRecord::OperationRecord() = default;
OperationRecord::~OperationRecord() = default;

// The callback holds a bare pointer to this record, so the record must outlive the operation and
// whatever still holds the callback.
EventCallback OperationRecord::EventRecorder() {
  return base::BindRepeating(
      [](OperationRecord* self, base::Value::Dict event) {
        self->events.push_back(std::move(event));
      },
      base::Unretained(this));
}

StateCallback OperationRecord::StateRecorder() {
  return base::BindRepeating(
      [](OperationRecord* self, ComponentState state) {
        self->states.push_back(state);
      },
      base::Unretained(this));
}

OperationResult RunOperation(
    base::OnceCallback<base::OnceClosure(OperationCallback)> start,
    base::OnceClosure* cancel) {
  OperationResult out;
  int calls = 0;
  base::RunLoop run_loop;
  base::OnceClosure cancel_action = std::move(start).Run(base::BindOnce(
      [](OperationResult* out, int* calls, base::RepeatingClosure quit,
         const OperationResult& result) {
        *out = result;
        ++*calls;
        quit.Run();
      },
      &out, &calls, run_loop.MakeQuitCallback()));
  // Handed over before the loop runs, so a task or recorder running inside the loop can already
  // cancel; anything called during start itself still sees the old value.
  if (cancel) {
    *cancel = std::move(cancel_action);
  }
  EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
  // Waits for pool work left after the completion, then lets this thread run what that work posted
  // back. A second completion arriving this late is still counted, which is why the count is
  // checked last.
  base::ThreadPool::Get()->FlushForTesting();
  base::RunLoop idle;
  idle.QuitWhenIdle();
  idle.Run();
  EXPECT_EQ(calls, 1);
  return out;
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const base::FilePath& path) {
  // The old directory is read first; if that fails, the && leaves the current directory unchanged
  // and ok_ false, and the destructor then restores nothing.
  ok_ =
      base::GetCurrentDirectory(&previous_) && base::SetCurrentDirectory(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
  if (ok_) {
    EXPECT_TRUE(base::SetCurrentDirectory(previous_));
  }
}

void WriteText(const base::FilePath& path, const std::string& contents) {
  // ASSERT_TRUE only leaves this function, so a caller that must stop on failure has to check for
  // a fatal failure itself.
  ASSERT_TRUE(base::WriteFile(
      path, std::span(reinterpret_cast<const uint8_t*>(contents.data()),
                      contents.size())));
}

}  // namespace update_client::test
