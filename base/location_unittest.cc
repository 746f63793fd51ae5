/*
 * Checks what a location records, how it prints and what a move leaves behind. Some tests use
 * `FROM_HERE` and compare with the real position, while others pass fixed names and lines. The
 * expected file name is this file's own path, so moving or renaming the file means changing it
 * here.
 */
#include "base/location.h"

#include <stdio.h>

#include <string>
#include <utility>

#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Kept out of line so that both calls run the same constructor call and record the same return
// address. Inlined into a test, the two copies would have different ones.
__attribute__((noinline)) Location MakeHere() {
  return FROM_HERE;
}

TEST(LocationTest, FromHereNamesFunctionFileAndLine) {
  // Must stay directly above the `FROM_HERE` line, as it counts one line ahead.
  const int line = __LINE__ + 1;
  Location here = FROM_HERE;
  EXPECT_STREQ(here.file_name(), "base/location_unittest.cc");
  EXPECT_EQ(here.line_number(), line);
  // gtest puts the body of a test into a method called `TestBody`.
  EXPECT_STREQ(here.function_name(), "TestBody");
  EXPECT_NE(here.program_counter(), nullptr);
  EXPECT_EQ(here.ToString(),
            "TestBody@base/location_unittest.cc:" + std::to_string(line));
}

TEST(LocationTest, SkipsOnlyTheBuildDirectoryPrefix) {
  EXPECT_STREQ(Location("..\\..\\base\\x.cc", 1).file_name(), "base\\x.cc");
  EXPECT_STREQ(Location("../../base/x.cc", 1).file_name(), "base/x.cc");
  EXPECT_STREQ(Location("x.cc", 1).file_name(), "x.cc");
}

TEST(LocationTest, ProgramCounterLiesInTheFunctionThatMadeIt) {
  Location first = MakeHere();
  Location second = MakeHere();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.program_counter(), second.program_counter());
  EXPECT_STREQ(first.function_name(), "MakeHere");
}

TEST(LocationTest, EmptyLocationHasNoNamesAndLineMinusOne) {
  Location empty;
  EXPECT_EQ(empty.function_name(), nullptr);
  EXPECT_EQ(empty.file_name(), nullptr);
  EXPECT_EQ(empty.line_number(), -1);
  EXPECT_EQ(empty.program_counter(), nullptr);
}

// The two-argument form leaves the function name null, and one missing name is enough to switch to
// the address form.
TEST(LocationTest, WithoutFunctionNamePrintsTheProgramCounter) {
  Location location("../../base/x.cc", 12);
  char expected[32];
  snprintf(expected, sizeof(expected), "pc:%p", location.program_counter());
  EXPECT_EQ(location.ToString(), expected);
}

TEST(LocationTest, MoveTakesTheProgramCounter) {
  Location source = FROM_HERE;
  // Read before the move, which clears it in the source.
  const void* pc = source.program_counter();
  Location target = std::move(source);
  EXPECT_EQ(target.program_counter(), pc);
  EXPECT_EQ(source.program_counter(), nullptr);
  EXPECT_EQ(source.line_number(), target.line_number());
  EXPECT_STREQ(source.file_name(), target.file_name());

  // Unlike the move above, a copy leaves the program counter in both objects.
  Location copy = target;
  EXPECT_EQ(copy.program_counter(), pc);
  EXPECT_EQ(target.program_counter(), pc);
}

TEST(LocationTest, WritesItsFieldsIntoATraceDictionary) {
  Location location("Run", "../../base/x.cc", 42);
  trace_event::TracedDictionary dictionary;
  location.WriteIntoTrace(dictionary);
  using Field = trace_event::TracedDictionary::FieldValue;
  const auto& fields = dictionary.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "function_name");
  EXPECT_EQ(fields[0].second, Field(std::string("Run")));
  EXPECT_EQ(fields[1].first, "file_name");
  EXPECT_EQ(fields[1].second, Field(std::string("base/x.cc")));
  EXPECT_EQ(fields[2].first, "line_number");
  // The dictionary holds the int line number as a 64-bit integer, so the expected value needs that
  // type to compare equal.
  EXPECT_EQ(fields[2].second, Field(int64_t{42}));
}

}  // namespace
}  // namespace base
