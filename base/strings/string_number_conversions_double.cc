// The texts of doubles and of byte counts, apart from the integer
// conversions: a program that writes only integers links no double
// converter.
#include "base/strings/string_number_conversions.h"

#include <string>

#include "base/check.h"
#include "double-conversion/double-conversion.h"

namespace base {

namespace {

const double_conversion::DoubleToStringConverter& DoubleConverter() {
  // No symbols for infinity and NaN, so both convert to nothing.
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr,
      /*exponent_character=*/'e', /*decimal_in_shortest_low=*/-6,
      /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0);
  return converter;
}

}  // namespace

std::string NumberToString(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  DoubleConverter().ToShortest(value, &builder);
  const int length = builder.position();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string NumberToStringWithFixedPrecision(double value, int digits) {
  // Room for the longest text the converter writes in fixed mode, so no
  // value it accepts can overrun the buffer.
  using Converter = double_conversion::DoubleToStringConverter;
  char buffer[1 + Converter::kMaxFixedDigitsBeforePoint + 1 +
              Converter::kMaxFixedDigitsAfterPoint + 1];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  if (!DoubleConverter().ToFixed(value, digits, &builder))
    return std::string();
  const int length = builder.position();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string ByteCountToString(int64_t count) {
  CHECK(count >= 0);
  if (count == 0)
    return "0B";
  std::string text;
  text.reserve(34);
  FormatByteCount(&text, count);
  return text;
}

void FormatByteCount(std::string* output, int64_t count) {
  CHECK(count > 0);
  static constexpr const char* kUnits[] = {"B",   "KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  const uint64_t n = static_cast<uint64_t>(count);
  constexpr int kLargestUnit = 6;
  if (n % (uint64_t{1} << 60) == 0) {
    output->append(NumberToString(n >> 60));
    output->append(kUnits[kLargestUnit]);
    return;
  }
  for (int unit = kLargestUnit - 1; unit >= 1; --unit) {
    const int shift = unit * 10;
    if (n % (uint64_t{1} << shift) == 0 && (n >> shift) <= 1023) {
      output->append(NumberToString(n >> shift));
      output->append(kUnits[unit]);
      return;
    }
  }
  output->append(NumberToString(n));
  output->append(kUnits[0]);
  if (n <= 1024)
    return;
  // The largest unit that the count strictly exceeds.
  int unit = kLargestUnit;
  while (n <= (uint64_t{1} << (unit * 10)))
    --unit;
  double approximation = static_cast<double>(n);
  for (int step = 0; step < unit; ++step)
    approximation /= 1024;
  output->append(" (");
  output->append(NumberToStringWithFixedPrecision(approximation, 3));
  output->append(kUnits[unit]);
  output->append(")");
}

}  // namespace base
