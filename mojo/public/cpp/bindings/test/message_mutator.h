// Valid messages and seeded damage to them, for the mutation tests of the
// validators: the test and its worker process make the same messages from
// the same seed.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATOR_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATOR_H_

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "base/values.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_util.h"
#include "mojo/public/cpp/bindings/value_serialization.h"

namespace mojo::test {

// What the payload holds: a struct with one `Value` field, or a struct
// pointing to a file record.
enum class PayloadShape { kValue, kFile };

struct MutationSeed {
  const char* name;
  std::vector<uint8_t> bytes;
  PayloadShape shape;
};

inline void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  memcpy(&bytes[at], &value, 4);
}
inline void PutU64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  memcpy(&bytes[at], &value, 8);
}

// A version-3 message from the bindings' writer whose payload is a struct
// holding `value` inline.
inline std::vector<uint8_t> ValueMessageBytes(const base::Value& value) {
  Message message(1, 0, 0);
  const size_t at = AllocateInMessageBuffer(*message.payload_buffer(), 24);
  const uint32_t struct_header[2] = {24, 0};
  memcpy(message.payload_buffer()->data() + at, struct_header, 8);
  SerializeValue(value, message, at + 8);
  return {message.data(), message.data() + message.data_num_bytes()};
}

// `payload` behind a header of `version`; versions 2 and later point to
// it, and to `interface_ids` when there are some.
inline std::vector<uint8_t> WithHeader(uint32_t version,
                                       uint32_t flags,
                                       const std::vector<uint8_t>& payload,
                                       const std::vector<uint32_t>& ids = {}) {
  const uint32_t header_size = version == 0   ? 24
                               : version == 1 ? 32
                               : version == 2 ? 48
                               : version == 3 ? 56
                                              : 64;
  std::vector<uint8_t> bytes(header_size, 0);
  PutU32(bytes, 0, header_size);
  PutU32(bytes, 4, version);
  PutU32(bytes, 12, 7);  // name
  PutU32(bytes, 16, flags);
  if (version >= 1)
    PutU64(bytes, 24, flags ? 5 : 0);  // request id
  if (version >= 2)
    PutU64(bytes, 32, header_size - 32);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (version >= 2 && !ids.empty()) {
    PutU64(bytes, 40, bytes.size() - 40);
    std::vector<uint8_t> array(8 + 4 * ids.size(), 0);
    PutU32(array, 0, static_cast<uint32_t>(array.size()));
    PutU32(array, 4, static_cast<uint32_t>(ids.size()));
    memcpy(array.data() + 8, ids.data(), 4 * ids.size());
    array.resize((array.size() + 7) & ~size_t{7}, 0);
    bytes.insert(bytes.end(), array.begin(), array.end());
  }
  return bytes;
}

inline std::vector<MutationSeed> MutationSeeds() {
  base::Value::Dict nested;
  nested.Set("y", base::Value(base::Value::List()));
  base::Value::List list;
  list.Append(1.5);
  list.Append("abc");
  list.Append(true);
  list.Append(base::Value());
  list.Append(base::Value(base::Value::BlobStorage{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  base::Value::Dict tree;
  tree.Set("a", 1);
  tree.Set("list", base::Value(std::move(list)));
  tree.Set("nested", base::Value(std::move(nested)));
  const std::vector<uint8_t> tree_message =
      ValueMessageBytes(base::Value(std::move(tree)));
  const std::vector<uint8_t> seven_message = ValueMessageBytes(base::Value(7));
  // The payload alone: its pointers are relative, so it moves freely.
  const std::vector<uint8_t> seven(seven_message.begin() + 56,
                                   seven_message.end());
  const std::vector<uint8_t> tree_payload(tree_message.begin() + 56,
                                          tree_message.end());

  std::vector<uint8_t> file(32, 0);
  PutU32(file, 0, 16);  // the struct: a pointer to the record
  PutU64(file, 8, 8);
  PutU32(file, 16, 16);  // the record: its handle, index 0
  PutU32(file, 24, 0);

  return {
      {"version 0", WithHeader(0, 0, seven), PayloadShape::kValue},
      {"version 1 request", WithHeader(1, kMessageExpectsResponse, seven),
       PayloadShape::kValue},
      {"version 2 with interface ids",
       WithHeader(2, 0, seven, {3, 0x80000001u}), PayloadShape::kValue},
      {"version 3 value tree", tree_message, PayloadShape::kValue},
      {"version 4 response", WithHeader(4, kMessageIsResponse, tree_payload),
       PayloadShape::kValue},
      {"version 3 file record", WithHeader(3, 0, file), PayloadShape::kFile},
      {"version 3 with interface ids", WithHeader(3, 0, file, {1, 2, 9}),
       PayloadShape::kFile},
  };
}

// One seeded damage: bit flips, a truncation, an extension, or a word set
// to an edge value (sizes, counts, pointers and handle indexes all are
// words at aligned offsets).
inline std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes,
                                   std::mt19937& random) {
  auto below = [&random](size_t n) {
    return n ? std::uniform_int_distribution<size_t>(0, n - 1)(random) : 0;
  };
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  const uint32_t edges32[] = {
      0,          1,          4,          7,          8,    16,      24,
      0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, size, size + 8};
  const uint64_t edges64[] = {0,
                              1,
                              8,
                              16,
                              0xFFFFFFFF,
                              0x100000000,
                              0x7FFFFFFFFFFFFFFF,
                              0xFFFFFFFFFFFFFFFF,
                              uint64_t{size},
                              uint64_t{size} - 8};
  switch (below(5)) {
    case 0: {
      const size_t flips = 1 + below(3);
      for (size_t i = 0; i < flips && !bytes.empty(); ++i)
        bytes[below(bytes.size())] ^= uint8_t(1u << below(8));
      break;
    }
    case 1:
      bytes.resize(below(bytes.size()));
      break;
    case 2: {
      const size_t extra = 1 + below(64);
      for (size_t i = 0; i < extra; ++i)
        bytes.push_back(below(2) ? uint8_t(below(256)) : 0);
      break;
    }
    case 3:
      if (bytes.size() >= 4)
        PutU32(bytes, 4 * below(bytes.size() / 4), edges32[below(13)]);
      break;
    default:
      if (bytes.size() >= 8)
        PutU64(bytes, 8 * below(bytes.size() / 8), edges64[below(10)]);
      break;
  }
  return bytes;
}

// The checks a receiver of the shape makes of its payload.
inline bool ValidatePayload(const void* payload,
                            PayloadShape shape,
                            ValidationContext* context) {
  const auto* data = static_cast<const uint8_t*>(payload);
  if (shape == PayloadShape::kValue) {
    return ValidateStructHeader(data, 24, context) &&
           ValidateInlinedValue(data + 8, false, 1, context);
  }
  return ValidateStructHeader(data, 16, context) &&
         ValidatePointerField(data + 8, false, 1, &ValidateFileRecord, context);
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_MESSAGE_MUTATOR_H_
