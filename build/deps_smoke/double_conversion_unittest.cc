// double-conversion: the shortest text that reads back to the same double.
#include <string>

#include "double-conversion/double-conversion.h"
#include "gtest/gtest.h"

namespace {

std::string Shortest(double value) {
  char buffer[64];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  EXPECT_TRUE(double_conversion::DoubleToStringConverter::EcmaScriptConverter()
                  .ToShortest(value, &builder));
  // Finalize terminates the text inside `buffer`; the returned std::string copies it before the
  // buffer goes away.
  return builder.Finalize();
}

TEST(DoubleConversionTest, ShortestTextReadsBackExactly) {
  EXPECT_EQ(Shortest(0.1), "0.1");
  // The sum is not the double nearest 0.3, so it takes 17 digits.
  EXPECT_EQ(Shortest(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(Shortest(1e21), "1e+21");
  // This converter drops the sign of negative zero.
  EXPECT_EQ(Shortest(-0.0), "0");
}

}  // namespace
