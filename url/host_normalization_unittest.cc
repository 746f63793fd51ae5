#include "url/host_normalization.h"

#include <string>
#include <string_view>

#include "base/strings/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace url {
namespace {

struct HostResult {
  bool valid;
  std::string text;
  HostInfo info;
};

// Normalises all of `host` written behind "x", so positions are checked too.
HostResult Run(bool opaque, std::string_view host) {
  std::string text(1, 'x');
  text.append(host);
  InlineCanonicalOutput<char, 8> output;
  output.Append('>');
  HostResult result;
  const UrlComponent component(1, static_cast<int32_t>(host.size()));
  result.valid =
      opaque ? NormalizeOpaqueHost(text, component, &output, &result.info)
             : NormalizeHost(text, component, &output, &result.info);
  result.text = std::string(output.view().substr(1));
  EXPECT_EQ(result.info.out_host,
            UrlComponent(1, static_cast<int32_t>(result.text.size())))
      << host;
  EXPECT_EQ(result.valid, result.info.family != HostFamily::kBroken) << host;
  return result;
}

HostResult Host(std::string_view host) {
  return Run(false, host);
}
HostResult OpaqueHost(std::string_view host) {
  return Run(true, host);
}

std::string Ascii(std::u16string_view host, bool* ok) {
  InlineCanonicalOutput<char16_t, 4> output;
  *ok = HostToAscii(host, &output);
  return *ok ? base::ConvertUTF16ToUTF8(output.view()) : std::string();
}

struct Case {
  std::string_view host;
  std::string_view text;
  bool valid;
};

TEST(HostNormalizationTest, MapsPlainAsciiHosts) {
  const Case cases[] = {
      {"MyHost", "myhost", true},
      {"my host", "my%20host", true},
      {"a*b", "a%2Ab", true},
      {"my<host", "my%3Chost", false},
      {"a^b", "a%5Eb", false},
      {"a|b", "a%7Cb", false},
      {"a\x7F", "a%7F", false},
      {"a@b", "a%40b", false},
      {"!$&'()+,-.;=_`{}~\"", "!$&'()+,-.;=_`{}~\"", true},
      {"a:b", "a:b", false},
      {"[a]", "[a]", false},
  };
  for (const Case& c : cases) {
    const HostResult result = Host(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.valid, c.valid) << c.host;
  }
}

TEST(HostNormalizationTest, UnescapesHosts) {
  const Case cases[] = {
      {"%41%42", "ab", true},       {"a%zz", "a%25zz", false},
      {"a%", "a%25", false},        {"a%2", "a%252", false},
      {"a%20b", "a%20b", true},     {"a%2Fb", "a%2Fb", false},
      {"a%25b", "a%25b", false},    {"%31%32%37.0.0.1", "127.0.0.1", true},
      {"%5B::1%5D", "[::1]", true},
  };
  for (const Case& c : cases) {
    const HostResult result = Host(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.valid, c.valid) << c.host;
  }
}

TEST(HostNormalizationTest, ConvertsInternationalHostsToAscii) {
  const Case cases[] = {
      {"b\xC3\xBC"
       "cher",
       "xn--bcher-kva", true},
      {"B%C3%BCcher", "xn--bcher-kva", true},
      {"B\xC3\x9C"
       "CHER.Example",
       "xn--bcher-kva.example", true},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "ab", true},  // Full-width letters.
      {"a\xE3\x80\x82"
       "b",
       "a.b", true},  // Ideographic full stop.
      // A label longer than 63 characters and one starting with "-" pass.
      {"-\xC3\xA9", "xn----bga", true},
      {"\xC3\xA9-", "xn----9fa", true},
  };
  for (const Case& c : cases) {
    const HostResult result = Host(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.valid, c.valid) << c.host;
  }
  const std::string long_label = "\xC3\xA9" + std::string(70, 'a');
  const HostResult result = Host(long_label);
  EXPECT_EQ(result.text, "xn--" + std::string(70, 'a') + "-9cg");
  EXPECT_TRUE(result.valid);
}

TEST(HostNormalizationTest, RefusesHostsThatIdnaRefuses) {
  const Case cases[] = {
      // A zero width joiner with no virama before it breaks ContextJ.
      {"a\xE2\x80\x8D"
       "b",
       "a%E2%80%8Db", false},
      // A left-to-right letter in a right-to-left label breaks the bidi rule.
      {"\xD7\xA2"
       "a.com",
       "%D7%A2a.com", false},
      // Invalid UTF-8 is written with U+FFFD in its place.
      {"\xC3(", "%EF%BF%BD(", false},
      {"a%C3(", "a%EF%BF%BD(", false},
  };
  for (const Case& c : cases) {
    const HostResult result = Host(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.valid, c.valid) << c.host;
  }
}

TEST(HostNormalizationTest, BoundsTheHostHandedToIdna) {
  // U+00E9 is two bytes but one UTF-16 unit.
  std::string at_limit;
  for (int i = 0; i < kMaxUnescapedHostUnits; ++i)
    at_limit += i % 60 == 59 ? "." : "\xC3\xA9";
  EXPECT_TRUE(Host(at_limit).valid);

  // One unit more is refused and written escaped.
  const std::string over_limit = at_limit + "\xC3\xA9";
  std::string escaped;
  for (int i = 0; i <= kMaxUnescapedHostUnits; ++i)
    escaped += i % 60 == 59 ? "." : "%C3%A9";
  const HostResult result = Host(over_limit);
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(result.text, escaped);
}

TEST(HostNormalizationTest, UnescapesAgainAfterIdna) {
  // IDNA lets "%" through; the last pass decodes "%3c" to "<" and refuses it.
  const HostResult result = Host("\xC3\xA9%3C");
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(result.text, "xn--%3C-9la");
}

TEST(HostNormalizationTest, RecognisesAddresses) {
  struct AddressCase {
    std::string_view host;
    std::string_view text;
    HostFamily family;
  } cases[] = {
      {"0x7f.1", "127.0.0.1", HostFamily::kIPv4},
      {"0300.0250.0.1", "192.168.0.1", HostFamily::kIPv4},
      {"1.2.3.4.", "1.2.3.4", HostFamily::kIPv4},
      {"4294967296", "4294967296", HostFamily::kBroken},
      {"host.123", "host.123", HostFamily::kBroken},
      {"myhost", "myhost", HostFamily::kNeutral},
      {"[0:0:0:0:0:0:0:1]", "[::1]", HostFamily::kIPv6},
      {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]", HostFamily::kIPv6},
      {"[::FFFF:1.2.3.4]", "[::ffff:102:304]", HostFamily::kIPv6},
      {"[::1.2.3]", "[::1.2.3]", HostFamily::kBroken},
      {"[::1", "[::1", HostFamily::kBroken},
      {"::1]", "::1]", HostFamily::kBroken},
      {"[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7:8:9]", HostFamily::kBroken},
      {"\xEF\xBC\x91.2.3.4", "1.2.3.4", HostFamily::kIPv4},
  };
  for (const auto& c : cases) {
    const HostResult result = Host(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.info.family, c.family) << c.host;
  }
  const HostResult v4 = Host("0x7f.1");
  EXPECT_EQ(v4.info.ipv4_component_count, 2);
  EXPECT_EQ(v4.info.address[0], 127);
  EXPECT_EQ(v4.info.address[3], 1);
  const HostResult v6 = Host("[::1]");
  EXPECT_EQ(v6.info.address[15], 1);
}

TEST(HostNormalizationTest, GivesEmptyHostsNoOutput) {
  InlineCanonicalOutput<char, 8> output;
  output.Append(std::string_view("ab"));
  HostInfo info;
  info.family = HostFamily::kBroken;
  EXPECT_TRUE(NormalizeHost("x//", UrlComponent(3, 0), &output, &info));
  EXPECT_EQ(info.family, HostFamily::kNeutral);
  EXPECT_EQ(info.out_host, UrlComponent(2, 0));
  EXPECT_EQ(output.length(), 2);

  EXPECT_TRUE(NormalizeHost("", UrlComponent(0, 0), &output, &info));
  EXPECT_FALSE(info.out_host.is_present());
  EXPECT_TRUE(NormalizeOpaqueHost("x", UrlComponent(), &output, &info));
  EXPECT_FALSE(info.out_host.is_present());
}

TEST(HostNormalizationTest, KeepsOpaqueHostsAsWritten) {
  const Case cases[] = {
      {"Ex%41mple", "Ex%41mple", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"a!$&'()*+,;=b", "a!$&'()*+,;=b", true},
      {"h\xC3\xA9\x01\x7F", "h%C3%A9%01%7F", true},
      {"h\xFF", "h%EF%BF%BD", true},
      {"[::1]", "[::1]", true},
      {"[0:0::1]", "[::1]", true},
      {"a:b", "a:b", false},
      {"[a]", "[a]", false},
      {"a b", "a", false},
      {"ab<c", "ab", false},
      {"ab/c", "ab", false},
  };
  for (const Case& c : cases) {
    const HostResult result = OpaqueHost(c.host);
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.valid, c.valid) << c.host;
  }
  EXPECT_EQ(OpaqueHost("[0:0::1]").info.family, HostFamily::kIPv6);
  EXPECT_EQ(OpaqueHost("1.2.3.4").info.family, HostFamily::kNeutral);
}

TEST(HostToAsciiTest, IgnoresOnlyLengthAndHyphenErrors) {
  bool ok;
  EXPECT_EQ(Ascii(u"a..b", &ok), "a..b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Ascii(u"ab--c", &ok), "ab--c");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Ascii(u"-ab-", &ok), "-ab-");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Ascii(std::u16string(300, u'a'), &ok), std::string(300, 'a'));
  EXPECT_TRUE(ok);
  Ascii(u"a\u200Db", &ok);
  EXPECT_FALSE(ok);
  Ascii(u"xn--a", &ok);
  EXPECT_FALSE(ok);
  Ascii(u"", &ok);
  EXPECT_FALSE(ok);
}

TEST(HostToAsciiTest, AgreesWithLibidn2) {
  struct IdnaCase {
    const char* host;
    const char* expected;  // Empty when idn2 refuses the host.
  } cases[] = {
#include "url/test/data/idna_cases.inc"
  };
  for (const IdnaCase& c : cases) {
    bool ok;
    const std::string ascii = Ascii(base::ConvertUTF8ToUTF16(c.host), &ok);
    EXPECT_EQ(ok, *c.expected != '\0') << c.host;
    EXPECT_EQ(ascii, c.expected) << c.host;
  }
}

}  // namespace
}  // namespace url
