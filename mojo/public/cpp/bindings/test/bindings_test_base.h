// Tests of the bindings: the process's node is made once through the IPC
// start-up, which installs the bindings' table; each test gets a task
// executor on its thread.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_BINDINGS_TEST_BASE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_BINDINGS_TEST_BASE_H_

#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mojo/core/init_mojo_core.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo::test {

inline void InitBindingsForTesting() {
  static const bool initialised = [] {
    core::MojoCoreConfiguration configuration;
    configuration.is_broker_process = true;
    core::InitMojoCore(configuration);
    return true;
  }();
  (void)initialised;
}

inline void RunUntilIdle() {
  base::RunLoop loop;
  loop.QuitWhenIdle();
  loop.Run();
}

// Runs `loop` until it is quit, for at most `timeout`: false when the time
// ran out first, so a wait on a lost peer fails its case in seconds.
[[nodiscard]] inline bool RunFor(base::RunLoop& loop, base::TimeDelta timeout) {
  auto timed_out = std::make_shared<bool>(false);
  base::CurrentSingleThreadTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<bool> timed_out, base::RepeatingClosure quit) {
            *timed_out = true;
            quit.Run();
          },
          timed_out, loop.MakeQuitCallback()),
      timeout);
  loop.Run();
  return !*timed_out;
}

// Stands in a table of the test's own and puts the installed one back.
class ScopedSystemThunks {
 public:
  explicit ScopedSystemThunks(const MojoSystemThunks& table)
      : saved_(MojoGetSystemThunks()) {
    MojoSetSystemThunks(&table);
  }
  ~ScopedSystemThunks() { MojoSetSystemThunks(&saved_); }
  ScopedSystemThunks(const ScopedSystemThunks&) = delete;
  ScopedSystemThunks& operator=(const ScopedSystemThunks&) = delete;

 private:
  const MojoSystemThunks saved_;
};

// A message of raw bytes, for the tests of the system helpers, which never
// look inside.
inline MojoResult WriteRawMessage(MojoHandle pipe, std::string_view bytes) {
  MojoMessageHandle message = 0;
  MojoCreateMessage(nullptr, &message);
  void* data = nullptr;
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  MojoAppendMessageData(message, static_cast<uint32_t>(bytes.size()), nullptr,
                        0, &commit, &data, nullptr);
  if (!bytes.empty())
    memcpy(data, bytes.data(), bytes.size());
  const MojoResult result = MojoWriteMessage(pipe, message, nullptr);
  if (result != MOJO_RESULT_OK)
    MojoDestroyMessage(message);
  return result;
}

inline std::optional<std::string> ReadRawMessage(MojoHandle pipe) {
  MojoMessageHandle message = 0;
  if (MojoReadMessage(pipe, nullptr, &message) != MOJO_RESULT_OK)
    return std::nullopt;
  void* data = nullptr;
  uint32_t size = 0;
  MojoGetMessageData(message, nullptr, &data, &size, nullptr, nullptr);
  std::string bytes(static_cast<const char*>(data), size);
  MojoDestroyMessage(message);
  return bytes;
}

class BindingsTest : public testing::Test {
 protected:
  BindingsTest() { InitBindingsForTesting(); }

  std::pair<MojoHandle, MojoHandle> CreatePipe() {
    MojoHandle a = 0, b = 0;
    EXPECT_EQ(MojoCreateMessagePipe(nullptr, &a, &b), MOJO_RESULT_OK);
    return {a, b};
  }

  base::SingleThreadTaskExecutor executor_;
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_BINDINGS_TEST_BASE_H_
