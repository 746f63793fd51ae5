// Tests of the system API: the process's node is made once, and tests call
// the table as the bindings do.
#ifndef MOJO_CORE_TEST_MOJO_TEST_BASE_H_
#define MOJO_CORE_TEST_MOJO_TEST_BASE_H_

#include <string.h>

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core::test {

class MojoTestBase : public testing::Test {
 protected:
  MojoTestBase() : t_(*GetSystemThunks()) {
    // A function-local static runs the initialiser once per process, however many fixtures are
    // made; later constructors only check the stored result.
    static const bool initialised = InitIpczDriverNode({1, 1, 0});
    EXPECT_TRUE(initialised);
  }

  std::pair<MojoHandle, MojoHandle> CreatePipe() {
    MojoHandle a = 0, b = 0;
    EXPECT_EQ(t_.CreateMessagePipe(nullptr, &a, &b), MOJO_RESULT_OK);
    return {a, b};
  }
  MojoMessageHandle NewMessage(const std::string& text,
                               const MojoHandle* handles = nullptr,
                               uint32_t num_handles = 0) {
    MojoMessageHandle message = 0;
    EXPECT_EQ(t_.CreateMessage(nullptr, &message), MOJO_RESULT_OK);
    void* buffer = nullptr;
    // The commit flag fixes the message's size in this same call, so the message can be written
    // without a further append.
    const OptionsHeader commit = {sizeof(commit),
                                  MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
    EXPECT_EQ(t_.AppendMessageData(message, text.size(), handles, num_handles,
                                   &commit, &buffer, nullptr),
              MOJO_RESULT_OK);
    // For an empty text `buffer` may still be null, and `memcpy` must not be given a null pointer
    // even for zero bytes.
    if (!text.empty())
      memcpy(buffer, text.data(), text.size());
    return message;
  }
  MojoResult WriteText(MojoHandle pipe, const std::string& text) {
    // The write consumes the message whatever its result, so nothing is left to destroy here.
    return t_.WriteMessage(pipe, NewMessage(text), nullptr);
  }
  // The next message's text; "" with `result` set when there is none.
  std::string ReadText(MojoHandle pipe, MojoResult* result = nullptr) {
    MojoMessageHandle message = 0;
    const MojoResult r = t_.ReadMessage(pipe, nullptr, &message);
    if (result)
      *result = r;
    if (r != MOJO_RESULT_OK)
      return "";
    void* data = nullptr;
    uint32_t size = 0;
    // No handle array is passed, so this suits messages that carry text alone.
    EXPECT_EQ(t_.GetMessageData(message, nullptr, &data, &size, nullptr,
                                nullptr),
              MOJO_RESULT_OK);
    // `data` points into the message, so the text has to be copied out before the message is
    // destroyed.
    std::string text(static_cast<const char*>(data), size);
    t_.DestroyMessage(message);
    return text;
  }
  SignalsState Signals(MojoHandle handle) {
    SignalsState state = {};
    EXPECT_EQ(t_.QuerySignals(handle, &state), MOJO_RESULT_OK);
    return state;
  }

  const SystemThunks& t_;
};

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_MOJO_TEST_BASE_H_
