// Random and mutated texts: every one must get a verdict without crashing,
// and a valid URL must have self-consistent canonical text.
#include <stdint.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "url/url.h"

namespace url {
namespace {

constexpr std::string_view kSeeds[] = {
    "http://user:pass@Host.Example:8080/a/./b/../c?q=1&r#frag",
    "https://b\xC3\xBC"
    "cher.example/p%2e%2E/x",
    "file:///C:/dir/a%20b.txt",
    "\\\\server\\share\\x",
    "C|\\x\\..\\y",
    "filesystem:http://h/temporary/f?q#r",
    "filesystem:file:///persistent/x",
    "foo://Bar:99/a\\b/../c",
    "foo:/.//a",
    "mailto:A B",
    "pellick:Some Path",
    "http://[2001:db8::1]:443/",
    "http://0x7f.1/",
    "http://[::ffff:1.2.3.4]/",
    "data:text/plain,a\tb",
    "wss://h:443/x",
    "http://a%41b.%C3%A9/",
    "javascript:alert(1)",
};

// Bytes that steer the parsers: delimiters, escapes, dots, digits, letters
// of both cases, controls and non-ASCII lead and continuation bytes.
constexpr std::string_view kAlphabet =
    ":/\\?#@[]%.-+;|~ \t\n\r\x01\x7F"
    "0123456789xXabcdefABCDEFhtpsil"
    "\x80\xBF\xC3\xA9\xE2\x80\x8D\xF0\x9F\xFF";

constexpr std::string_view kTokens[] = {
    "http:", "https:", "file:",  "filesystem:",  "foo:",         "pellick:",
    "//",    "\\\\",   "::",     "%2e",          "%2E",          "%25",
    "%",     "..",     "xn--",   "0x",           "C:",           "[",
    "]",     "@",      ":65536", "\xE2\x80\x8D", "\xEF\xBC\xA1", "localhost",
};

class TextSource {
 public:
  explicit TextSource(uint32_t seed) : engine_(seed) {}

  std::string Next() {
    return Pick(3) == 0 ? Random()
                        : Mutate(std::string(kSeeds[Pick(std::size(kSeeds))]));
  }

 private:
  size_t Pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(engine_);
  }

  std::string Random() {
    std::string text;
    const size_t length = Pick(40);
    while (text.size() < length) {
      if (Pick(4) == 0)
        text += kTokens[Pick(std::size(kTokens))];
      else
        text += kAlphabet[Pick(kAlphabet.size())];
    }
    return text;
  }

  std::string Mutate(std::string text) {
    const size_t edits = 1 + Pick(6);
    for (size_t i = 0; i < edits; ++i) {
      const size_t at = text.empty() ? 0 : Pick(text.size() + 1);
      switch (Pick(4)) {
        case 0:
          text.insert(at, 1, kAlphabet[Pick(kAlphabet.size())]);
          break;
        case 1:
          text.insert(at, kTokens[Pick(std::size(kTokens))]);
          break;
        case 2:
          if (at < text.size())
            text.erase(at, 1 + Pick(4));
          break;
        default:
          if (at < text.size())
            text[at] = static_cast<char>(Pick(256));
          break;
      }
    }
    return text;
  }

  std::mt19937 engine_;
};

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

void ExpectConsistent(const Url& url, const std::string& input) {
  // Any text gets a verdict; these must all answer without crashing.
  url.EffectivePort();
  url.ExtractFileName();
  for (int i = 0; i < kUrlPartCount; ++i)
    url.ComponentText(static_cast<UrlPart>(i));
  if (!url.IsValid())
    return;

  const std::string& url_text = url.UrlSpec();
  ASSERT_TRUE(IsAscii(url_text)) << input;
  const UrlParts& parts = url.parts();
  const int32_t length = static_cast<int32_t>(url_text.size());
  int32_t previous_end = 0;
  for (int i = 0; i < kUrlPartCount; ++i) {
    const UrlComponent& c = parts.Get(static_cast<UrlPart>(i));
    if (!c.is_present())
      continue;
    ASSERT_GE(c.begin, previous_end) << input << " -> " << url_text;
    ASSERT_LE(c.end(), length) << input << " -> " << url_text;
    previous_end = c.end();
  }
  ASSERT_TRUE(parts.scheme.is_nonempty()) << input;
  ASSERT_EQ(url_text[parts.scheme.end()], ':') << input;
  for (int32_t i = parts.scheme.begin; i < parts.scheme.end(); ++i)
    ASSERT_FALSE(url_text[i] >= 'A' && url_text[i] <= 'Z') << input;
  ASSERT_EQ(parts.Length(), length) << input << " -> " << url_text;
  if (parts.path.is_present())
    url.RequestPath();

  // Canonical text is a fixed point of normalisation.
  const Url again(url_text);
  EXPECT_TRUE(again.IsValid()) << input << " -> " << url_text;
  EXPECT_EQ(again.UrlSpec(), url_text) << input;

  UrlReplacements replacements;
  replacements.Set(UrlPart::kQuery, url.ComponentText(UrlPart::kQuery) + "&x");
  url.ReplaceComponents(replacements);
}

TEST(UrlFuzzTest, EveryTextGetsAVerdictAndValidTextIsCanonical) {
  TextSource source(0x5EED);
  for (int i = 0; i < 30000; ++i) {
    const std::string input = source.Next();
    const Url url(input);
    ExpectConsistent(url, input);
    if (HasFatalFailure())
      return;
  }
}

TEST(UrlFuzzTest, LongTextsGetAVerdict) {
  TextSource source(7);
  std::string text = "http://h/";
  while (text.size() < 200000)
    text += source.Next();
  const Url url(text);
  ExpectConsistent(url, text.substr(0, 64));
  const Url host(std::string("http://") + std::string(5000, 'a') + "/");
  ExpectConsistent(host, "long host");
  EXPECT_TRUE(host.IsValid());
}

}  // namespace
}  // namespace url
