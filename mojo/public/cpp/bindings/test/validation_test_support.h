// What a validation report leaves behind: the log lines, the bad-message
// texts that reach the process's error handler, and the crash key's value
// at each of those moments.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_TEST_SUPPORT_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_TEST_SUPPORT_H_

#include <string.h>

#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/logging.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo::test {

// While an object lives, the process's log handler and default Mojo error handler point at its
// static functions, which append to its two lists. Those functions find the object through the
// static `current_`, so only one capture may be alive at a time. Each entry copies the crash key
// as it stands at that moment, since later messages may change it. MessageFromBytes supplies the
// raw messages to be checked.
class ScopedReportCapture {
 public:
  struct Entry {
    std::string text;
    std::string crash_key;
  };

  ScopedReportCapture() : previous_log_(logging::GetLogMessageHandler()) {
    // The static initializer runs once per process, however many captures are made.
    static const bool crash_keys = [] {
      base::debug::InitCrashKeyImplementation();
      return true;
    }();
    (void)crash_keys;
    // Set before the handlers are installed, because both dereference it.
    current_ = this;
    logging::SetLogMessageHandler(&OnLog);
    core::SetDefaultProcessErrorHandler(&OnBadMessage);
  }
  ~ScopedReportCapture() {
    // The handlers are removed before `current_` is cleared, for the same reason. The log handler
    // gets its earlier value back; the error handler is reset to none.
    core::SetDefaultProcessErrorHandler(nullptr);
    logging::SetLogMessageHandler(previous_log_);
    current_ = nullptr;
  }
  ScopedReportCapture(const ScopedReportCapture&) = delete;
  ScopedReportCapture& operator=(const ScopedReportCapture&) = delete;

  std::vector<Entry> logs;
  std::vector<Entry> bad_messages;

 private:
  static std::string CrashKey() {
    base::debug::CrashKeyString* key = MessageHeaderBytesCrashKey();
    return key ? std::string(key->value()) : "<no key>";
  }
  static bool OnLog(logging::LogSeverity severity,
                    const char*,
                    int,
                    size_t message_start,
                    const std::string& line) {
    // False leaves the line to normal logging; true, below, swallows it.
    if (severity != logging::LOGGING_ERROR)
      return false;
    // Drops the log prefix: "[x] bad\n" with a start of 4 becomes "bad" once the newline is
    // removed.
    std::string text = line.substr(message_start);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    current_->logs.push_back({text, CrashKey()});
    return true;
  }
  static void OnBadMessage(const core::ProcessErrorDetails* details) {
    current_->bad_messages.push_back(
        {std::string(details->error_message, details->error_message_length),
         CrashKey()});
  }

  static inline ScopedReportCapture* current_ = nullptr;
  logging::LogMessageHandlerFunction previous_log_;
};

// A message object holding `bytes` as its committed data, as the receiving
// side sees one.
inline Message MessageFromBytes(const std::vector<uint8_t>& bytes) {
  MojoMessageHandle raw = 0;
  MojoCreateMessage(nullptr, &raw);
  void* data = nullptr;
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  MojoAppendMessageData(raw, static_cast<uint32_t>(bytes.size()), nullptr, 0,
                        &commit, &data, nullptr);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty())
    memcpy(data, bytes.data(), bytes.size());
  Message message = Message::CreateFromMessageHandle(&raw);
  // A handle still set here was not taken over by the Message, so it must be destroyed or it would
  // leak.
  if (raw)
    MojoDestroyMessage(raw);
  return message;
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_TEST_SUPPORT_H_
