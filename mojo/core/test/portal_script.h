// Runs the commands of the cross-process tests on the handles of one
// process, so the test process and its workers obey the same script. A
// command is one line of words; handles travel beside it in the message:
//   pair A B            a new message pipe, ends named A and B
//   datapipe P C BYTES  a new data pipe of BYTES capacity
//   take NAME...        names the handles that came with the command
//   give NAME...        the reply carries those handles (they leave)
//   send NAME TAG FROM COUNT    writes "TAG FROM" .. "TAG FROM+COUNT-1"
//   expect NAME TAG FROM COUNT  reads COUNT messages, which must be those
//   closed NAME         waits until the peer is closed and nothing is left
//   close NAME          closes the handle
//   write NAME BYTES SEED  streams BYTES of the pattern to a producer
//   read NAME BYTES SEED   reads BYTES from a consumer, checking each byte
//   buffer NAME BYTES   a new shared buffer
//   poke NAME OFFSET TEXT  maps the buffer and writes TEXT at OFFSET
//   peek NAME OFFSET TEXT  maps the buffer and checks that TEXT is there
//   held                replies with the number of handles held
// The reply starts with "ok" or "error: ".
#ifndef MOJO_CORE_TEST_PORTAL_SCRIPT_H_
#define MOJO_CORE_TEST_PORTAL_SCRIPT_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "mojo/core/system_thunks.h"

namespace mojo::core::test {

struct ScriptMessage {
  std::string text;
  std::vector<MojoHandle> handles;
};

// Byte `index` of the streamed pattern: cheap, and a lost, repeated or
// shifted stretch shows up at its first byte.
inline uint8_t PatternByte(uint64_t index, uint32_t seed) {
  const uint64_t x = (index + seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint8_t>(x >> 56);
}

class PortalScript {
 public:
  explicit PortalScript(const SystemThunks& t) : t_(t) {}
  ~PortalScript();
  PortalScript(const PortalScript&) = delete;
  PortalScript& operator=(const PortalScript&) = delete;

  // Takes the command's handles (closed when the command does not keep
  // them).
  ScriptMessage Run(ScriptMessage command);

 private:
  std::string Expect(MojoHandle pipe, const std::string& tag, uint64_t from,
                     uint64_t count);
  std::string Write(MojoHandle producer, uint64_t bytes, uint32_t seed);
  std::string Read(MojoHandle consumer, uint64_t bytes, uint32_t seed);
  std::string Poke(MojoHandle buffer,
                   uint64_t offset,
                   const std::string& text,
                   bool check);

  const SystemThunks& t_;
  std::map<std::string, MojoHandle> handles_;
};

// Message helpers over the system API.
MojoResult WriteScriptMessage(const SystemThunks& t,
                              MojoHandle pipe,
                              const ScriptMessage& message);
// The next message, or false when there is none (result in `result`).
bool ReadScriptMessage(const SystemThunks& t,
                       MojoHandle pipe,
                       ScriptMessage* message,
                       MojoResult* result = nullptr);

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_PORTAL_SCRIPT_H_
