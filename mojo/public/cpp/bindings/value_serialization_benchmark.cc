// A list of 1,000 dictionaries written into a message, validated and read
// back, beside protobuf-lite encoding and parsing the same data as one
// message of repeated records.
#include <string>

#include "base/check.h"
#include "base/test/malloc_commit_counter.h"
#include "base/values.h"
#include "benchmark/benchmark.h"
#include "mojo/core/init_mojo_core.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_util.h"
#include "mojo/public/cpp/bindings/value_serialization.h"
#include "value_list_benchmark.pb.h"

namespace mojo {
namespace {

constexpr int kEntries = 1000;

std::string NameOf(int i) {
  return "application-" + std::to_string(i);
}

base::Value::List MakeList() {
  base::Value::List list;
  for (int i = 0; i < kEntries; ++i) {
    base::Value::Dict entry;
    entry.Set("id", i);
    entry.Set("name", NameOf(i));
    entry.Set("ratio", i / 7.0);
    entry.Set("enabled", i % 2 == 0);
    // Parentheses choose the vector constructor with a count and a fill byte: eight equal bytes,
    // not two elements. The byte is i modulo 256, so entry 300 holds eight times 44.
    entry.Set("tag", base::Value(base::Value::BlobStorage(8, uint8_t(i))));
    list.Append(std::move(entry));
  }
  return list;
}

// Mirrors MakeList field by field; a change to one has to be made in the other, or the two
// encodings no longer carry the same data.
mojo_benchmark::EntryList MakeProto() {
  mojo_benchmark::EntryList list;
  for (int i = 0; i < kEntries; ++i) {
    mojo_benchmark::Entry* entry = list.add_entries();
    entry->set_id(i);
    entry->set_name(NameOf(i));
    entry->set_ratio(i / 7.0);
    entry->set_enabled(i % 2 == 0);
    entry->set_tag(std::string(8, char(i)));
  }
  return list;
}

void InitOnce() {
  // The static's initialiser runs on the first call only, so every benchmark that needs a Message
  // can call this at its start, however often it is entered.
  static const bool initialised = [] {
    core::MojoCoreConfiguration configuration;
    configuration.is_broker_process = true;
    core::InitMojoCore(configuration);
    return true;
  }();
  (void)initialised;
}

// The value as a struct's only field, as a mojom method's parameter.
Message Write(const base::Value& value) {
  Message message(1, 0, 0);
  // 24 bytes are the 8-byte struct header and the 16-byte union, which therefore starts at +8. The
  // nested objects are appended after them.
  const size_t at = AllocateInMessageBuffer(*message.payload_buffer(), 24);
  const uint32_t struct_header[2] = {24, 0};
  memcpy(message.payload_buffer()->data() + at, struct_header, 8);
  SerializeValue(value, message, at + 8);
  return message;
}

void Validate(Message& message) {
  MessageHeaderValidator header("Benchmark");
  CHECK(header.Accept(&message));
  // A new context for each call, because memory claimed while checking one pass would count
  // against the next pass over the same bytes.
  ValidationContext context(&message, "Benchmark");
  CHECK(ValidateStructHeader(message.payload(), 24, &context) &&
        ValidateInlinedValue(message.payload() + 8, false, 1, &context));
}

void BM_ValueListWriteValidateRead(benchmark::State& state) {
  InitOnce();
  const base::Value value(MakeList());
  size_t bytes = 0;
  // Read after the list is built, so that the commits of the setup lie before the starting count.
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    Message message = Write(value);
    // Has to come before ReadValue, which trusts the pointers and counts it finds.
    Validate(message);
    base::Value read;
    CHECK(ReadValue(message.payload() + 8, &read));
    benchmark::DoNotOptimize(read);
    // Copied out because the message dies with the iteration. The figure takes in the message
    // header and the enclosing struct, not just the list.
    bytes = message.data_num_bytes();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  base::test::SetCommitsPerIteration(state, commits);
}
BENCHMARK(BM_ValueListWriteValidateRead)->Unit(benchmark::kMicrosecond);

// The three steps apart.
void BM_ValueListWrite(benchmark::State& state) {
  InitOnce();
  const base::Value value(MakeList());
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    Message message = Write(value);
    benchmark::DoNotOptimize(message.data());
  }
  base::test::SetCommitsPerIteration(state, commits);
}
BENCHMARK(BM_ValueListWrite)->Unit(benchmark::kMicrosecond);

void BM_ValueListValidate(benchmark::State& state) {
  InitOnce();
  // The temporary value is gone after this statement; the message holds its own copy of the data,
  // and the loop checks that same message each time.
  Message message = Write(base::Value(MakeList()));
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state)
    Validate(message);
  base::test::SetCommitsPerIteration(state, commits);
}
BENCHMARK(BM_ValueListValidate)->Unit(benchmark::kMicrosecond);

void BM_ValueListRead(benchmark::State& state) {
  InitOnce();
  Message message = Write(base::Value(MakeList()));
  // Once, outside the loop: reading leaves the message unchanged, so one check covers all
  // iterations and its cost stays out of the timing.
  Validate(message);
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    base::Value read;
    CHECK(ReadValue(message.payload() + 8, &read));
    benchmark::DoNotOptimize(read);
  }
  base::test::SetCommitsPerIteration(state, commits);
}
BENCHMARK(BM_ValueListRead)->Unit(benchmark::kMicrosecond);

void BM_ProtobufLiteEncodeParse(benchmark::State& state) {
  const mojo_benchmark::EntryList list = MakeProto();
  size_t bytes = 0;
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    // The string and the parsed list are created inside the loop, so their allocation and release
    // are timed, as those of the message and the value are above.
    std::string encoded;
    // CHECK evaluates its argument in every build, so the encoding itself can stand inside it.
    CHECK(list.SerializeToString(&encoded));
    mojo_benchmark::EntryList parsed;
    CHECK(parsed.ParseFromString(encoded));
    benchmark::DoNotOptimize(parsed);
    bytes = encoded.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  base::test::SetCommitsPerIteration(state, commits);
}
BENCHMARK(BM_ProtobufLiteEncodeParse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mojo
