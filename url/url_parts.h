// Where each component of a URL lies inside its text: the splitter's result
// and the record a finished Url keeps, with positions in its canonical text.
#ifndef URL_URL_PARTS_H_
#define URL_URL_PARTS_H_

#include <stdint.h>

#include <memory>

namespace url {

// A slice of a text; length -1 means absent, 0 present and empty.
struct UrlComponent {
  constexpr UrlComponent() = default;
  constexpr UrlComponent(int32_t b, int32_t l) : begin(b), len(l) {}

  // The slice [begin, end). Callers pass end >= begin, both below 2^31.
  static UrlComponent FromRange(int32_t begin, int32_t end);

  constexpr int32_t end() const { return begin + len; }
  constexpr bool is_present() const { return len != -1; }
  constexpr bool is_nonempty() const { return len > 0; }
  void reset() { *this = UrlComponent(); }

  friend constexpr bool operator==(const UrlComponent&,
                                   const UrlComponent&) = default;

  int32_t begin = 0;
  int32_t len = -1;
};

enum class UrlPart {
  kScheme,
  kUsername,
  kPassword,
  kHost,
  kPort,
  kPath,
  kQuery,
  kFragment,
};
inline constexpr int kUrlPartCount = 8;

inline constexpr int32_t kPortUnspecified = -1;
inline constexpr int32_t kPortInvalid = -2;

struct UrlParts {
  UrlParts();
  UrlParts(const UrlParts& other);
  UrlParts(UrlParts&& other) noexcept;
  UrlParts& operator=(const UrlParts& other);
  UrlParts& operator=(UrlParts&& other) noexcept;
  ~UrlParts();

  UrlComponent& Get(UrlPart part);
  const UrlComponent& Get(UrlPart part) const;

  // The end of the last present component; the scheme, the username and the
  // password count the ':' or '@' that follows them.
  int32_t Length() const;

  UrlComponent scheme;
  UrlComponent username;
  UrlComponent password;
  UrlComponent host;
  UrlComponent port;
  UrlComponent path;
  UrlComponent query;
  UrlComponent fragment;

  // Tabs or newlines were removed from a text that contains '<'.
  bool may_have_dangling_markup = false;
  // No '/' followed the scheme of a non-special URL.
  bool opaque_path = false;
  // The inner URL of a "filesystem" URL, in positions of the same text.
  std::unique_ptr<UrlParts> inner;
};

}  // namespace url

#endif  // URL_URL_PARTS_H_
