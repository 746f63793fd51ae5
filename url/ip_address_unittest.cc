/*
 * Checks the IPv4 and IPv6 readers mostly through tables that pair a written host with its
 * canonical text. ReadIpv4 and Ipv6Text each join a parser with the matching writer, so a wrong
 * byte and a wrong spelling both show up as a text mismatch. Two tests run the same helpers over
 * longer case lists, which are included straight into an array initialiser. SplitIpv6 and
 * IsLoopbackAddress are called directly, since their results are positions and a flag rather than
 * text.
 */
#include "url/ip_address.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

// `text` stays empty and `count` stays 0 unless the family is kIPv4, so a comparison against them
// also fails when the host was not read as an address.
struct Ipv4Result {
  HostFamily family;
  std::string text;
  int count = 0;
};

// Fills the address and the count with marker values before parsing. For a host that is no address
// the markers must still be there, which checks the promise that nothing is stored in that case.
Ipv4Result ReadIpv4(std::string_view host) {
  uint8_t address[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  int count = -7;
  Ipv4Result result;
  result.family = ParseIpv4(host, address, &count);
  if (result.family == HostFamily::kIPv4) {
    InlineCanonicalOutput<char, 16> output;
    AppendIpv4Text(address, &output);
    result.text = std::string(output.view());
    result.count = count;
  } else {
    // Nothing is stored unless the host is an address.
    EXPECT_EQ(count, -7) << host;
    EXPECT_EQ(address[0], 0xDE) << host;
  }
  return result;
}

// Returns "<invalid>" for a refused literal. No canonical text can equal it, because those hold
// just hex digits and colons, so valid and refused cases can share one string comparison.
std::string Ipv6Text(std::string_view literal) {
  uint8_t address[16];
  if (!ParseIpv6(literal, address))
    return "<invalid>";
  // Several expected texts are longer than 8 characters, "1:2:3:4:5:6:102:304" has 19, so the
  // output also has to cope with more than its inline size.
  InlineCanonicalOutput<char, 8> output;
  AppendIpv6Text(address, &output);
  return std::string(output.view());
}

// A leading 0 means octal (0300 is 192, 0250 is 168) and 0x means hex, with a bare "0x" read as
// zero. The last part fills all bytes that are left: in "10.65535" it covers three, giving
// 0.255.255, and in "10.1.65535" two. A single trailing dot adds nothing to the count, and long
// runs of leading zeros must not count as overflow.
TEST(Ipv4Test, ReadsEveryWrittenForm) {
  struct Case {
    std::string_view host;
    std::string_view text;
    int count;
  } cases[] = {
      {"192.168.0.1", "192.168.0.1", 4},
      {"0x7f.1", "127.0.0.1", 2},
      {"0X7F.0.0.1", "127.0.0.1", 4},
      {"0300.0250.0.1", "192.168.0.1", 4},
      {"4294967295", "255.255.255.255", 1},
      {"0xffffffff", "255.255.255.255", 1},
      {"037777777777", "255.255.255.255", 1},
      {"1.2.3.4.", "1.2.3.4", 4},
      {"10.65535", "10.0.255.255", 2},
      {"10.1.65535", "10.1.255.255", 3},
      {"0", "0.0.0.0", 1},
      {"0x", "0.0.0.0", 1},
      {"00.0x.000", "0.0.0.0", 3},
      {"0x00000000000000000001.1", "1.0.0.1", 2},
      {"1.0000000000000000000000000000000000001", "1.0.0.1", 2},
  };
  for (const auto& c : cases) {
    const Ipv4Result result = ReadIpv4(c.host);
    EXPECT_EQ(result.family, HostFamily::kIPv4) << c.host;
    EXPECT_EQ(result.text, c.text) << c.host;
    EXPECT_EQ(result.count, c.count) << c.host;
  }
}

// The last part decides between the two outcomes. If it looks like a number the host must be a
// valid address, so "a.1" and "1.09" are broken, while "1.2.3.a" and "08a" are plain names. One
// trailing dot is ignored, but "1.2.3.4.." still ends in an empty part and is therefore neutral.
// Range errors depend on the bytes left: 65536 is one too many for the two bytes of "1.2.65536".
TEST(Ipv4Test, TellsBrokenAddressesFromNames) {
  struct Case {
    std::string_view host;
    HostFamily family;
  } cases[] = {
      {"4294967296", HostFamily::kBroken},
      {"1.2.3.256", HostFamily::kBroken},
      {"256.1.1.1", HostFamily::kBroken},
      {"1.2.65536", HostFamily::kBroken},
      {"1.2.3.4.5", HostFamily::kBroken},
      {"08.1.1.1", HostFamily::kBroken},
      {"08.1", HostFamily::kBroken},
      {"1.09", HostFamily::kBroken},
      {"a.1", HostFamily::kBroken},
      {"host.123", HostFamily::kBroken},
      {"1..2", HostFamily::kBroken},
      {".1", HostFamily::kBroken},
      {"1.2.3.4..", HostFamily::kNeutral},
      {"0x100000000", HostFamily::kBroken},
      {"99999999999999999999", HostFamily::kBroken},
      {"myhost", HostFamily::kNeutral},
      {"example.com", HostFamily::kNeutral},
      {"1.2.3.a", HostFamily::kNeutral},
      {"1.2.3.0xg", HostFamily::kNeutral},
      {"1.2.3.4.a", HostFamily::kNeutral},
      {"a.b.c.d.e.f", HostFamily::kNeutral},
      {"1.2.3.\xC3\xA9", HostFamily::kNeutral},
      {"\xC3\xA9.1", HostFamily::kBroken},
      {"", HostFamily::kNeutral},
      {".", HostFamily::kNeutral},
      {"08a", HostFamily::kNeutral},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadIpv4(c.host).family, c.family) << c.host;
}

// A refused form has to come out as kBroken, not kNeutral, so a row with an empty `expected` must
// still end in something that looks like a number. The part count is not compared here.
TEST(Ipv4Test, AgreesWithInetAton) {
  struct Case {
    const char* written;
    const char* expected;  // Empty when inet_aton refuses the form.
  } cases[] = {
#include "url/test/data/ipv4_cases.inc"
  };
  for (const Case& c : cases) {
    const Ipv4Result result = ReadIpv4(c.written);
    if (*c.expected == '\0') {
      EXPECT_EQ(result.family, HostFamily::kBroken) << c.written;
    } else {
      EXPECT_EQ(result.family, HostFamily::kIPv4) << c.written;
      EXPECT_EQ(result.text, c.expected) << c.written;
    }
  }
}

TEST(Ipv6Test, CompressesTheLongestRunOfZeroGroups) {
  struct Case {
    std::string_view literal;
    std::string_view text;
  } cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"0001:002:03:4::", "1:2:3:4::"},
      {"a::b", "a::b"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ipv6Text(c.literal), c.text) << c.literal;
}

TEST(Ipv6Test, RefusesMalformedLiterals) {
  for (std::string_view literal : {"",
                                   ":",
                                   ":1",
                                   "1:",
                                   "1::2:",
                                   ":::",
                                   "1:::2",
                                   "1::2::3",
                                   "12345::",
                                   "1:2:3:4:5:6:7:8:9",
                                   "1:2:3:4:5:6:7",
                                   "1:2:3:4:5:6:7:8::",
                                   "::1.2.3",
                                   "::1.2.3.4.",
                                   "::1.2.3.4.5",
                                   "::256.1.1.1",
                                   "::0x1.2.3.4.5",
                                   "::1.2.3.4:1",
                                   "1:2:3:4:5:6:7:1.2.3.4",
                                   "g::",
                                   "::\xC3\xA9",
                                   "1.2.3.4",
                                   "1:2:3:4:5:6::1.2.3.4:"}) {
    EXPECT_EQ(Ipv6Text(literal), "<invalid>") << literal;
  }
}

TEST(Ipv6Test, SplitsIntoHexComponentsContractionAndIpv4Tail) {
  Ipv6Pieces pieces;
  ASSERT_TRUE(SplitIpv6("1:ab::c:1.2.3.4", &pieces));
  EXPECT_EQ(pieces.hex_component_count, 3);
  EXPECT_EQ(pieces.hex_components[1], UrlComponent(2, 2));
  EXPECT_EQ(pieces.contraction_index, 2);
  EXPECT_EQ(pieces.ipv4_component, UrlComponent(8, 7));

  // `pieces` still holds the first result, so this call also checks that the old count and IPv4
  // part are cleared. A contraction index of 0 means "::" comes first; -1 would mean there is
  // none.
  ASSERT_TRUE(SplitIpv6("::", &pieces));
  EXPECT_EQ(pieces.hex_component_count, 0);
  EXPECT_EQ(pieces.contraction_index, 0);
  EXPECT_FALSE(pieces.ipv4_component.is_present());
}

TEST(Ipv6Test, AgreesWithPythonIpaddress) {
  struct Case {
    const char* written;
    const char* expected;
  } cases[] = {
#include "url/test/data/ipv6_cases.inc"
  };
  for (const Case& c : cases) {
    std::string_view written(c.written);
    // Without two characters, size() - 2 below would wrap around to a huge length. The outer
    // characters are cut off because ParseIpv6 takes literals without brackets.
    ASSERT_GE(written.size(), 2u);
    std::string_view expected(c.expected);
    EXPECT_EQ(Ipv6Text(written.substr(1, written.size() - 2)),
              expected.substr(1, expected.size() - 2))
        << c.written;
  }
}

// The bytes start out as zeros, so setting the last one to 1 is enough to make ::1. Changing
// either end of it must turn the answer to false.
TEST(IpAddressTest, RecognisesLoopbackAddresses) {
  IpAddress v4;
  v4.size = 4;
  v4.bytes = {127, 9, 8, 7};
  EXPECT_TRUE(IsLoopbackAddress(v4));
  v4.bytes[0] = 128;
  EXPECT_FALSE(IsLoopbackAddress(v4));

  IpAddress v6;
  v6.size = 16;
  v6.bytes[15] = 1;
  EXPECT_TRUE(IsLoopbackAddress(v6));
  v6.bytes[0] = 1;
  EXPECT_FALSE(IsLoopbackAddress(v6));
  v6.bytes[0] = 0;
  v6.bytes[15] = 2;
  EXPECT_FALSE(IsLoopbackAddress(v6));

  IpAddress odd;
  // The size decides, not the bytes: a leading 127 does not count while the size is 0 or 5.
  odd.bytes[0] = 127;
  EXPECT_FALSE(IsLoopbackAddress(odd));
  odd.size = 5;
  EXPECT_FALSE(IsLoopbackAddress(odd));
}

}  // namespace
}  // namespace url
