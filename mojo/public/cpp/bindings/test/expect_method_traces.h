// Checks of an interface's trace table for its tests: each hash is the
// first four bytes, big-endian, of the SHA-256 of the method's qualified
// name, and the interface's method-info function yields it for a message of
// that ordinal and nothing for an ordinal the table lacks. Tests that use it
// link crypto.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_EXPECT_METHOD_TRACES_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_EXPECT_METHOD_TRACES_H_

#include <stdint.h>

#include <span>
#include <string_view>

#include "crypto/sha2.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/method_trace.h"

namespace mojo::test {

inline uint32_t QualifiedNameHash(std::string_view name) {
  const auto digest = crypto::Sha256HashString(name);
  return uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 |
         uint32_t{digest[2]} << 8 | uint32_t{digest[3]};
}

inline void ExpectMethodTraces(
    std::span<const MethodTrace> traces,
    InterfaceEndpointClient::MethodInfoFunction method_info,
    uint32_t unknown_ordinal) {
  ASSERT_FALSE(traces.empty());
  for (const MethodTrace& trace : traces) {
    SCOPED_TRACE(trace.name);
    EXPECT_EQ(trace.hash, QualifiedNameHash(trace.name));
    // Requests and replies of a method carry the same hash.
    for (const uint32_t flags : {0u, kMessageIsResponse}) {
      Message message(trace.ordinal, flags, 0);
      const base::sequence_manager::IpcMethodInfoFunction info =
          method_info(message);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info(), trace.hash);
    }
  }
  Message unknown(unknown_ordinal, 0, 0);
  EXPECT_EQ(method_info(unknown), nullptr);
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_EXPECT_METHOD_TRACES_H_
