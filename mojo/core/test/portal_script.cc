/*
 * Runs one-line text commands on a table of named Mojo handles and answers each with a text that
 * starts with "ok" or "error:". The first word of a command picks the action, and the others name
 * handles or give tags, numbers and contents. Handles enter the table with `take` or when a
 * command creates a pipe, data pipe or buffer; they leave it with `give` or `close`, and the
 * destructor closes the rest. Actions that must wait block until the signal comes or can no longer
 * come, so a reply means the command has ended. The two free functions at the end move text with
 * handles over a message pipe, and `send` and `expect` use them too.
 */
#include "mojo/core/test/portal_script.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core::test {
namespace {

// Splits at white space with no quoting, so an argument cannot hold a space: "poke b 0 hi" gives
// four words, and a blank text gives none.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// Reading stops at the first character that is not a digit, so "12x" is 12 and a word without
// leading digits is 0; a value too large becomes the largest 64-bit number.
uint64_t Number(const std::string& word) {
  return strtoull(word.c_str(), nullptr, 10);
}

ScriptMessage Reply(std::string text) {
  return {std::move(text), {}};
}

}  // namespace

// Handles given away or closed were erased from the table before, so they are not closed a second
// time here.
PortalScript::~PortalScript() {
  for (const auto& [name, handle] : handles_)
    t_.Close(handle);
}

// Takes over the command's handles: `take` keeps them and every other command closes them. The
// handles in a reply pass to the caller.
ScriptMessage PortalScript::Run(ScriptMessage command) {
  const std::vector<std::string> words = Words(command.text);
  auto close_unkept = [&] {
    for (MojoHandle handle : command.handles)
      t_.Close(handle);
  };
  if (words.empty()) {
    close_unkept();
    return Reply("error: empty command");
  }
  const std::string& verb = words[0];
  if (verb == "take") {
    // Names and handles pair up by position, so their counts must match before any is kept: "take
    // a b" with one handle compares 2 with 1 and keeps none.
    if (words.size() - 1 != command.handles.size()) {
      close_unkept();
      return Reply("error: take names " + std::to_string(words.size() - 1) +
                   " handles, " + std::to_string(command.handles.size()) +
                   " came");
    }
    std::string reply = "ok";
    for (size_t i = 1; i < words.size(); ++i) {
      // `emplace` never replaces a held handle. With "take a a" the first handle is kept, the
      // second is closed and the reply says that a is taken; names that did not clash stay held.
      if (!handles_.emplace(words[i], command.handles[i - 1]).second) {
        t_.Close(command.handles[i - 1]);
        reply = "error: " + words[i] + " is taken";
      }
    }
    return Reply(reply);
  }
  close_unkept();
  if (verb == "held")
    return Reply("ok " + std::to_string(handles_.size()));

  // Every other command names handles held here.
  auto held = [&](size_t index, MojoHandle* handle) {
    // A word that is absent counts as a name that is not held, so callers need not check the
    // length first.
    if (index >= words.size())
      return false;
    auto it = handles_.find(words[index]);
    if (it == handles_.end())
      return false;
    *handle = it->second;
    return true;
  };
  MojoHandle handle = 0;
  if (verb == "pair" && words.size() == 3) {
    MojoHandle a = 0, b = 0;
    if (t_.CreateMessagePipe(nullptr, &a, &b) != MOJO_RESULT_OK)
      return Reply("error: no pipe");
    handles_[words[1]] = a;
    handles_[words[2]] = b;
    return Reply("ok");
  }
  if (verb == "datapipe" && words.size() == 4) {
    // Elements are one byte long, so `Write` and `Read` may move any number of bytes at a time;
    // the last word is the capacity.
    const DataPipeOptions options = {sizeof(options), 0, 1,
                                     static_cast<uint32_t>(Number(words[3]))};
    MojoHandle producer = 0, consumer = 0;
    if (t_.CreateDataPipe(&options, &producer, &consumer) != MOJO_RESULT_OK)
      return Reply("error: no data pipe");
    handles_[words[1]] = producer;
    handles_[words[2]] = consumer;
    return Reply("ok");
  }
  if (verb == "buffer" && words.size() == 3) {
    MojoHandle buffer = 0;
    if (t_.CreateSharedBuffer(Number(words[2]), nullptr, &buffer) !=
        MOJO_RESULT_OK) {
      return Reply("error: no buffer");
    }
    handles_[words[1]] = buffer;
    return Reply("ok");
  }
  if (verb == "give") {
    ScriptMessage reply = Reply("ok");
    for (size_t i = 1; i < words.size(); ++i) {
      if (!held(i, &handle)) {
        for (MojoHandle given : reply.handles)
          t_.Close(given);
        return Reply("error: no handle " + words[i]);
      }
      reply.handles.push_back(handle);
    }
    // The names are erased without closing, because the handles live on in the reply.
    for (size_t i = 1; i < words.size(); ++i)
      handles_.erase(words[i]);
    return reply;
  }
  // All remaining commands name a handle in their second word. A creating command with the wrong
  // number of words also lands here: "pair a" is answered with "no handle" unless a is held.
  if (!held(1, &handle))
    return Reply("error: no handle in \"" + command.text + "\"");
  // "send p m 5 3" writes "m 5", "m 6" and "m 7" to p; `expect` with the same words checks for
  // just these at the other end.
  if (verb == "send" && words.size() == 5) {
    const uint64_t from = Number(words[3]);
    for (uint64_t i = 0; i < Number(words[4]); ++i) {
      const MojoResult result = WriteScriptMessage(
          t_, handle, Reply(words[2] + " " + std::to_string(from + i)));
      if (result != MOJO_RESULT_OK)
        return Reply("error: write gave " + std::to_string(result));
    }
    return Reply("ok");
  }
  if (verb == "expect" && words.size() == 5)
    return Reply(Expect(handle, words[2], Number(words[3]), Number(words[4])));
  if (verb == "closed" && words.size() == 2) {
    // Peer closed with nothing readable: the handle can never be
    // readable again.
    if (!WaitForSignals(t_, handle, MOJO_SIGNAL_PEER_CLOSED))
      return Reply("error: peer closure cannot be seen");
    // Closure can be signalled while messages still wait to be read, so being readable is checked
    // separately.
    SignalsState state = {};
    t_.QuerySignals(handle, &state);
    if (state.satisfied_signals & MOJO_SIGNAL_READABLE)
      return Reply("error: unread messages at closure");
    return Reply("ok");
  }
  if (verb == "close" && words.size() == 2) {
    // `held` copied the handle, so the name can go first; it is free again even if closing fails.
    handles_.erase(words[1]);
    const MojoResult result = t_.Close(handle);
    return Reply(result == MOJO_RESULT_OK
                     ? "ok"
                     : "error: close gave " + std::to_string(result));
  }
  if (verb == "write" && words.size() == 4)
    return Reply(Write(handle, Number(words[2]),
                       static_cast<uint32_t>(Number(words[3]))));
  if (verb == "read" && words.size() == 4)
    return Reply(Read(handle, Number(words[2]),
                      static_cast<uint32_t>(Number(words[3]))));
  // The two verbs share one method: "peek" compares the buffer with the text where "poke" writes
  // it.
  if ((verb == "poke" || verb == "peek") && words.size() == 4)
    return Reply(Poke(handle, Number(words[2]), words[3], verb == "peek"));
  return Reply("error: unknown command \"" + command.text + "\"");
}

// Order and numbering must be exact: after "m 5" a message "m 7" is an error when "m 6" is due. It
// reads no more than `count` messages, so later ones stay in the pipe.
std::string PortalScript::Expect(MojoHandle pipe,
                                 const std::string& tag,
                                 uint64_t from,
                                 uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const std::string wanted = tag + " " + std::to_string(from + i);
    ScriptMessage message;
    MojoResult result = MOJO_RESULT_OK;
    // After each wait the read is tried again. The loop gives up when the read fails for another
    // reason than an empty pipe, or when the pipe can no longer become readable.
    while (!ReadScriptMessage(t_, pipe, &message, &result)) {
      if (result != MOJO_RESULT_SHOULD_WAIT ||
          !WaitForSignals(t_, pipe, MOJO_SIGNAL_READABLE)) {
        return "error: no message after " + std::to_string(i) +
               " (wanted \"" + wanted + "\", read gave " +
               std::to_string(result) + ")";
      }
    }
    // Handles that come along are not expected, and they are closed before the text is checked so
    // that the error path keeps none.
    for (MojoHandle handle : message.handles)
      t_.Close(handle);
    if (message.text != wanted)
      return "error: got \"" + message.text + "\", wanted \"" + wanted + "\"";
  }
  return "ok";
}

std::string PortalScript::Write(MojoHandle producer,
                                uint64_t bytes,
                                uint32_t seed) {
  std::vector<uint8_t> chunk(64 * 1024);
  for (uint64_t done = 0; done < bytes;) {
    // The minimum is taken in 64 bits and only then narrowed: for 100000 bytes the first round
    // offers 65536, and a remainder above 4 GiB is not cut off.
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    // The pattern depends on the position in the whole stream, not in the chunk, so the reader can
    // check it with chunks of other sizes.
    for (uint32_t i = 0; i < n; ++i)
      chunk[i] = PatternByte(done + i, seed);
    const MojoResult result = t_.WriteData(producer, chunk.data(), &n, nullptr);
    if (result == MOJO_RESULT_SHOULD_WAIT) {
      if (!WaitForSignals(t_, producer, MOJO_SIGNAL_WRITABLE))
        return "error: not writable after " + std::to_string(done);
      continue;
    }
    if (result != MOJO_RESULT_OK)
      return "error: write gave " + std::to_string(result) + " after " +
             std::to_string(done);
    // `n` now holds what the pipe accepted, which may be less than was offered. If 4096 of 65536
    // bytes went in, the next round starts at pattern position 4096.
    done += n;
  }
  return "ok";
}

std::string PortalScript::Read(MojoHandle consumer,
                               uint64_t bytes,
                               uint32_t seed) {
  std::vector<uint8_t> chunk(64 * 1024);
  for (uint64_t done = 0; done < bytes;) {
    // `n` never exceeds what is still wanted, so bytes beyond the requested count stay in the pipe
    // for a later command.
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    const MojoResult result = t_.ReadData(consumer, nullptr, chunk.data(), &n);
    if (result == MOJO_RESULT_SHOULD_WAIT) {
      if (!WaitForSignals(t_, consumer, MOJO_SIGNAL_READABLE))
        return "error: not readable after " + std::to_string(done);
      continue;
    }
    if (result != MOJO_RESULT_OK)
      return "error: read gave " + std::to_string(result) + " after " +
             std::to_string(done);
    // Only the `n` bytes that came are compared; the rest of the chunk holds older data.
    for (uint32_t i = 0; i < n; ++i) {
      if (chunk[i] != PatternByte(done + i, seed))
        return "error: byte " + std::to_string(done + i) + " differs";
    }
    done += n;
  }
  return "ok";
}

std::string PortalScript::Poke(MojoHandle buffer,
                               uint64_t offset,
                               const std::string& text,
                               bool check) {
  void* address = nullptr;
  // Maps just the text's length from `offset`, so a range that the buffer does not have shows up
  // as a map error.
  const MojoResult mapped =
      t_.MapBuffer(buffer, offset, text.size(), nullptr, &address);
  if (mapped != MOJO_RESULT_OK)
    return "error: map gave " + std::to_string(mapped);
  std::string reply = "ok";
  if (!check)
    memcpy(address, text.data(), text.size());
  else if (memcmp(address, text.data(), text.size()) != 0)
    reply = "error: found \"" +
            std::string(static_cast<const char*>(address), text.size()) + "\"";
  // A mismatch does not return early, so the mapping is released in that case too; the reply
  // already holds its own copy of the bytes found. An unmap error replaces the earlier reply.
  const MojoResult unmapped = t_.UnmapBuffer(address);
  if (unmapped != MOJO_RESULT_OK)
    return "error: unmap gave " + std::to_string(unmapped);
  return reply;
}

MojoResult WriteScriptMessage(const SystemThunks& t,
                              MojoHandle pipe,
                              const ScriptMessage& message) {
  MojoMessageHandle handle = 0;
  if (t.CreateMessage(nullptr, &handle) != MOJO_RESULT_OK)
    return MOJO_RESULT_INVALID_ARGUMENT;
  void* buffer = nullptr;
  const OptionsHeader commit = {sizeof(commit),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  MojoResult result = t.AppendMessageData(
      handle, static_cast<uint32_t>(message.text.size()),
      message.handles.data(), static_cast<uint32_t>(message.handles.size()),
      &commit, &buffer, nullptr);
  // A message that was never written still belongs to this function and has to be destroyed here.
  if (result != MOJO_RESULT_OK) {
    t.DestroyMessage(handle);
    return result;
  }
  if (!message.text.empty())
    memcpy(buffer, message.text.data(), message.text.size());
  // The write consumes the message whatever its result.
  return t.WriteMessage(pipe, handle, nullptr);
}

// Does not wait: with an empty pipe it returns false and `result`, which may be null, says why.
// When the read itself fails, `message` is left as it was.
bool ReadScriptMessage(const SystemThunks& t,
                       MojoHandle pipe,
                       ScriptMessage* message,
                       MojoResult* result) {
  MojoMessageHandle handle = 0;
  const MojoResult read = t.ReadMessage(pipe, nullptr, &handle);
  if (result)
    *result = read;
  if (read != MOJO_RESULT_OK)
    return false;
  void* data = nullptr;
  uint32_t size = 0;
  uint32_t num_handles = 0;
  // An empty handle buffer learns the count (unchanged when there are none).
  MojoResult got =
      t.GetMessageData(handle, nullptr, &data, &size, nullptr, &num_handles);
  // With two handles attached the first call fails as exhausted and sets the count to 2; the array
  // then gets two slots and the second call fills them. Without handles the first call is enough.
  message->handles.assign(num_handles, 0);
  if (got == MOJO_RESULT_RESOURCE_EXHAUSTED) {
    got = t.GetMessageData(handle, nullptr, &data, &size,
                           message->handles.data(), &num_handles);
  }
  if (got != MOJO_RESULT_OK) {
    if (result)
      *result = got;
    // The slots hold only zeros or unusable values after a failure, so the caller must not see
    // them as handles.
    message->handles.clear();
    t.DestroyMessage(handle);
    return false;
  }
  // The text is copied before the message goes, because `data` points into it.
  message->text.assign(static_cast<const char*>(data), size);
  t.DestroyMessage(handle);
  return true;
}

}  // namespace mojo::core::test
