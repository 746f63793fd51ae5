// Text messages over a message pipe, for the tests of channels and
// invitations, which never look inside.
#ifndef MOJO_PUBLIC_CPP_PLATFORM_TEST_RAW_MESSAGE_H_
#define MOJO_PUBLIC_CPP_PLATFORM_TEST_RAW_MESSAGE_H_

#include <string.h>

#include <optional>
#include <string>
#include <string_view>

#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo::test {

inline bool WriteText(MojoHandle pipe, std::string_view text) {
  MojoMessageHandle message = 0;
  if (MojoCreateMessage(nullptr, &message) != MOJO_RESULT_OK) {
    return false;
  }
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  void* data = nullptr;
  MojoAppendMessageData(message, static_cast<uint32_t>(text.size()), nullptr, 0,
                        &commit, &data, nullptr);
  if (!text.empty()) {
    memcpy(data, text.data(), text.size());
  }
  // The core takes the message whatever the outcome.
  return MojoWriteMessage(pipe, message, nullptr) == MOJO_RESULT_OK;
}

// Waits for the next message; nothing when the peer closed first.
inline std::optional<std::string> ReadText(MojoHandle pipe) {
  if (Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE) != MOJO_RESULT_OK) {
    return std::nullopt;
  }
  MojoMessageHandle message = 0;
  if (MojoReadMessage(pipe, nullptr, &message) != MOJO_RESULT_OK) {
    return std::nullopt;
  }
  void* data = nullptr;
  uint32_t size = 0;
  MojoGetMessageData(message, nullptr, &data, &size, nullptr, nullptr);
  std::string text(static_cast<const char*>(data), size);
  MojoDestroyMessage(message);
  return text;
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_PLATFORM_TEST_RAW_MESSAGE_H_
