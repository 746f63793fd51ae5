// Damaged copies of valid messages through the validators: each gets a
// verdict with at most one report, and an accepted one reads back from a
// copy that ends at an inaccessible page, so a read past its payload
// would fault.
#include <windows.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {
namespace {

constexpr int kMutationsPerSeed = 600;

// Bytes placed so that they end where an inaccessible page begins.
class GuardedCopy {
 public:
  explicit GuardedCopy(const uint8_t* data, size_t size) {
    const size_t page = 4096;
    const size_t rounded = (size + 7) & ~size_t{7};
    span_ = (rounded + page - 1) / page * page;
    base_ = static_cast<uint8_t*>(::VirtualAlloc(
        nullptr, span_ + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    ::VirtualProtect(base_ + span_, page, PAGE_NOACCESS, &old);
    data_ = base_ + span_ - rounded;
    memcpy(data_, data, size);
  }
  ~GuardedCopy() { ::VirtualFree(base_, 0, MEM_RELEASE); }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;

  const uint8_t* data() const { return data_; }
  bool valid() const { return base_ != nullptr; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t span_ = 0;
};

class ValidationMutationTest : public test::BindingsTest {};

TEST_F(ValidationMutationTest, EveryDamagedMessageGetsOneVerdict) {
  int accepted = 0;
  int rejected = 0;
  int read_back = 0;
  const std::vector<test::MutationSeed> seeds = test::MutationSeeds();
  for (size_t s = 0; s < seeds.size(); ++s) {
    const test::MutationSeed& seed = seeds[s];
    std::mt19937 random(static_cast<uint32_t>(1000 + s));
    {
      // The seed itself is valid.
      test::ScopedReportCapture capture;
      Message message = test::MessageFromBytes(seed.bytes);
      MessageHeaderValidator header("Mutation");
      ASSERT_TRUE(header.Accept(&message)) << seed.name;
      ValidationContext context(message.payload(), message.payload_num_bytes(),
                                1, message.payload_num_interface_ids(),
                                &message, "Mutation");
      ASSERT_TRUE(
          test::ValidatePayload(message.payload(), seed.shape, &context))
          << seed.name;
    }
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      const std::vector<uint8_t> bytes = test::Mutate(seed.bytes, random);
      SCOPED_TRACE(std::string(seed.name) + " #" + std::to_string(i));
      test::ScopedReportCapture capture;
      Message message = test::MessageFromBytes(bytes);
      MessageHeaderValidator header("Mutation");
      bool valid = header.Accept(&message);
      const bool header_valid = valid;
      const uint8_t* payload = nullptr;
      uint32_t payload_size = 0;
      if (valid) {
        payload = message.payload();
        payload_size = message.payload_num_bytes();
        ASSERT_LE(payload_size, message.data_num_bytes());
        // One handle is there to claim, as a file record needs.
        ValidationContext context(payload, payload_size, 1,
                                  message.payload_num_interface_ids(), &message,
                                  "Mutation");
        valid = test::ValidatePayload(payload, seed.shape, &context);
      }
      if (!valid) {
        ++rejected;
        // A header whose payload lies outside the message is refused
        // without a report: no field of it can be named.
        ASSERT_LE(capture.logs.size(), 1u);
        if (header_valid) {
          ASSERT_EQ(capture.logs.size(), 1u);
        }
        ASSERT_EQ(capture.bad_messages.size(), capture.logs.size());
        continue;
      }
      ++accepted;
      ASSERT_TRUE(capture.logs.empty());
      ASSERT_TRUE(capture.bad_messages.empty());

      // Again over a copy that ends where its payload does, then read.
      GuardedCopy copy(payload, payload_size);
      ASSERT_TRUE(copy.valid());
      ValidationContext context(copy.data(), payload_size, 1, 0);
      ASSERT_TRUE(test::ValidatePayload(copy.data(), seed.shape, &context));
      if (seed.shape == test::PayloadShape::kValue) {
        base::Value value;
        // A non-finite double passes validation but is not read.
        if (ReadValue(copy.data() + 8, &value))
          ++read_back;
      }
    }
  }
  // The damage is varied enough to reach both verdicts.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 1000);
  EXPECT_GT(read_back, 50);
}

}  // namespace
}  // namespace mojo
