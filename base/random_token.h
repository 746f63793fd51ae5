// RandomToken: a 128-bit random identifier (two unsigned 64-bit halves) that
// names shared-memory regions, IPC peers and processes. An all-zero pair
// means "no token" wherever a token is read from elsewhere.
#ifndef BASE_RANDOM_TOKEN_H_
#define BASE_RANDOM_TOKEN_H_

#include <stdint.h>

#include <compare>
#include <optional>
#include <string>

namespace base {

class RandomToken {
 public:
  // 16 bytes from one random draw; never all zero (the process ends first).
  static RandomToken Create();
  // High then low from two RandomUint64 draws.
  static RandomToken CreateFromRandomUint64s();
  // No token when both halves are zero.
  static std::optional<RandomToken> FromHalves(uint64_t high, uint64_t low);

  constexpr uint64_t high() const { return high_; }
  constexpr uint64_t low() const { return low_; }

  // 32 upper-case hexadecimal digits, high half first.
  std::string ToString() const;

  friend constexpr bool operator==(const RandomToken&,
                                   const RandomToken&) = default;
  friend constexpr auto operator<=>(const RandomToken&,
                                    const RandomToken&) = default;

 private:
  constexpr RandomToken(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  uint64_t high_;
  uint64_t low_;
};

}  // namespace base

#endif  // BASE_RANDOM_TOKEN_H_
