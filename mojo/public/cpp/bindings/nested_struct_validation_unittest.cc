/*
 * Runs ValidateNestedStruct over small hand-built word arrays and compares the error left in the
 * context. Tests fill words_, through MakeChain or directly, and then call Check, which validates
 * from word 0. Starting Check at a nonzero depth reaches the depth limit without a long chain.
 */
#include "mojo/public/cpp/bindings/nested_struct_validation.h"

#include <stdint.h>

#include <vector>

#include "gtest/gtest.h"

namespace mojo {
namespace {

// A message of 8-byte words: word 0 is the pointer field under test; nested
// structs follow.
class NestedStructTest : public testing::Test {
 protected:
  // A chain of `n` structs after the field, each pointing to the next.
  void MakeChain(size_t n) {
    // Struct i takes words 1 + 2i and 2 + 2i, and the next one starts 8 bytes after its pointer.
    // For n = 2 the words are {8, 16, 8, 16, 0}.
    words_.assign(1 + 2 * n, 0);
    words_[0] = n ? 8 : 0;
    for (size_t i = 0; i < n; ++i) {
      words_[1 + 2 * i] = 16;  // {num_bytes 16, version 0}
      words_[2 + 2 * i] = i + 1 < n ? 8 : 0;
    }
  }
  ValidationError Check(int start_depth = 0) {
    ValidationContext context(words_.data(), words_.size() * 8);
    context.depth() = start_depth;
    const bool valid = ValidateNestedStruct(words_.data(), &context);
    // Depth must be back at its start on failure as well as success, and the returned bool must
    // agree with the recorded error.
    EXPECT_EQ(context.depth(), start_depth);
    EXPECT_EQ(valid, context.error() == ValidationError::kNone);
    return context.error();
  }

  std::vector<uint64_t> words_;
};

TEST_F(NestedStructTest, NullPointerIsValid) {
  MakeChain(0);
  EXPECT_EQ(Check(), ValidationError::kNone);
}

TEST_F(NestedStructTest, ChainsWithinTheDepthLimitAreValid) {
  MakeChain(1);
  EXPECT_EQ(Check(), ValidationError::kNone);
  // The last struct's null field is checked at depth 200.
  MakeChain(199);
  EXPECT_EQ(Check(), ValidationError::kNone);
}

// The field at word 0 is at depth 1 and each struct adds a level, so the null field of the 200th
// struct would be at depth 201.
TEST_F(NestedStructTest, ChainsTooDeepAreRefused) {
  MakeChain(200);
  EXPECT_EQ(Check(), ValidationError::kMaxRecursionDepth);
}

// Validating the field adds one level: a start at 200 puts it at depth 201, a start at 199 at
// depth 200. The same bad pointer is therefore expected to give two different errors.
TEST_F(NestedStructTest, DepthIsCheckedBeforeTheField) {
  MakeChain(0);
  words_[0] = uint64_t{1} << 32;  // would be an illegal pointer if read
  EXPECT_EQ(Check(200), ValidationError::kMaxRecursionDepth);
  EXPECT_EQ(Check(199), ValidationError::kIllegalPointer);
}

// Offsets count from byte 0, where the field is. "Backwards" is -8 in two's complement. In
// "num_bytes past the end" a struct at byte 8 claims 24 bytes of a 24-byte message. In "into
// claimed memory" the outer struct claims bytes 8 to 40, and its pointer at byte 16 leads to byte
// 24, inside that range.
TEST_F(NestedStructTest, BadPointersAndStructs) {
  struct Case {
    const char* what;
    std::vector<uint64_t> words;
    ValidationError error;
  } cases[] = {
      {"offset 2^32", {uint64_t{1} << 32, 16, 0}, ValidationError::kIllegalPointer},
      {"backwards", {~uint64_t{0} - 7, 16, 0}, ValidationError::kIllegalPointer},
      {"misaligned", {4, 16, 0}, ValidationError::kMisalignedObject},
      {"past the end", {24, 16, 0}, ValidationError::kIllegalMemoryRange},
      {"header cut off", {16, 16}, ValidationError::kIllegalMemoryRange},
      {"num_bytes past the end", {8, 24, 0}, ValidationError::kIllegalMemoryRange},
      {"num_bytes below 8", {8, 4, 0}, ValidationError::kUnexpectedStructHeader},
      {"version 0 of 24 bytes", {8, 24, 0, 0}, ValidationError::kUnexpectedStructHeader},
      {"version 1 of 8 bytes", {8, 8 | (uint64_t{1} << 32), 0},
       ValidationError::kUnexpectedStructHeader},
      {"into claimed memory", {8, 32 | (uint64_t{1} << 32), 8, 16, 0},
       ValidationError::kIllegalMemoryRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    words_ = c.words;
    EXPECT_EQ(Check(), c.error);
  }
}

// A version 1 struct may be longer than the 16 bytes known here; the same 24 bytes under version 0
// are refused above.
TEST_F(NestedStructTest, LaterVersionMayGrow) {
  words_ = {8, 24 | (uint64_t{1} << 32), 0, 0};
  EXPECT_EQ(Check(), ValidationError::kNone);
}

// Reporting needs no message data, so an empty context will do. The second report must change
// neither the error nor the text, which is why "later" is absent from it.
TEST_F(NestedStructTest, OnlyTheFirstFailureIsKept) {
  ValidationContext context(nullptr, 0);
  ReportValidationError(&context, ValidationError::kIllegalPointer);
  ReportValidationError(&context, ValidationError::kMaxRecursionDepth, "later");
  EXPECT_EQ(context.error(), ValidationError::kIllegalPointer);
  EXPECT_EQ(context.error_text(),
            "Invalid message: VALIDATION_ERROR_ILLEGAL_POINTER");
  EXPECT_STREQ(ValidationErrorName(static_cast<ValidationError>(19)),
               "Unknown error");
}

}  // namespace
}  // namespace mojo
