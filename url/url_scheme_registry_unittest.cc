#include "url/url_scheme_registry.h"

#include <optional>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

TEST(UrlSchemeRegistryTest, StandardSchemesMatchIgnoringAsciiCase) {
  for (std::string_view scheme : {"HTTPS", "Https", "https"}) {
    SchemeKind kind = SchemeKind::kNoAuthority;
    EXPECT_TRUE(LookupUrlSchemeRegistry(scheme, &kind)) << scheme;
    EXPECT_EQ(kind, SchemeKind::kHostPortUserInfo) << scheme;
  }
}

TEST(UrlSchemeRegistryTest, GivesEachStandardSchemeItsKind) {
  struct Case {
    std::string_view scheme;
    SchemeKind kind;
  } cases[] = {
      {"http", SchemeKind::kHostPortUserInfo},
      {"ftp", SchemeKind::kHostPortUserInfo},
      {"ws", SchemeKind::kHostPortUserInfo},
      {"WSS", SchemeKind::kHostPortUserInfo},
      {"file", SchemeKind::kHostOnly},
      {"filesystem", SchemeKind::kNoAuthority},
  };
  for (const Case& c : cases) {
    SchemeKind kind = SchemeKind::kHostPort;
    ASSERT_TRUE(LookupUrlSchemeRegistry(c.scheme, &kind)) << c.scheme;
    EXPECT_EQ(kind, c.kind) << c.scheme;
  }
}

TEST(UrlSchemeRegistryTest, RejectsNearMissesAbsentAndEmptySchemes) {
  for (std::string_view scheme : {"http ", " http", "htt", "httpss", "fil",
                                  "data", "about", "javascript", "h\xC3\xA9"}) {
    SchemeKind kind = SchemeKind::kHostPort;
    EXPECT_FALSE(LookupUrlSchemeRegistry(scheme, &kind)) << scheme;
    EXPECT_EQ(kind, SchemeKind::kHostPort) << "kind left alone for " << scheme;
  }
  EXPECT_FALSE(LookupUrlSchemeRegistry(std::nullopt));
  EXPECT_FALSE(LookupUrlSchemeRegistry(std::string_view()));
}

TEST(UrlSchemeRegistryTest, FoldsOnlyAsciiLetters) {
  // '@' is 'A' - 1 and '`' is 'a' - 1: folding must not map one onto the
  // other, nor touch bytes outside A-Z.
  EXPECT_FALSE(LookupUrlSchemeRegistry(std::string_view("@ttp")));
  EXPECT_FALSE(LookupUrlSchemeRegistry(std::string_view("\x08ttp")));
}

TEST(UrlSchemeRegistryTest, KnowsTheOpaqueNonSpecialSchemes) {
  for (std::string_view scheme : {"norvane", "tollwick", "briselos-pellick",
                                  "pellick", "Pellick", "ORVENNA"}) {
    EXPECT_TRUE(IsOpaqueNonSpecialScheme(scheme)) << scheme;
    EXPECT_FALSE(LookupUrlSchemeRegistry(scheme)) << scheme;
  }
  for (std::string_view scheme :
       {"data", "about", "javascript", "briselos", "pellick-", "http"}) {
    EXPECT_FALSE(IsOpaqueNonSpecialScheme(scheme)) << scheme;
  }
  EXPECT_FALSE(IsOpaqueNonSpecialScheme(std::nullopt));
  EXPECT_FALSE(IsOpaqueNonSpecialScheme(std::string_view()));
}

TEST(UrlSchemeRegistryTest, HasDefaultPortsOnlyForCanonicalSchemes) {
  EXPECT_EQ(DefaultPortForScheme("http"), 80);
  EXPECT_EQ(DefaultPortForScheme("ws"), 80);
  EXPECT_EQ(DefaultPortForScheme("https"), 443);
  EXPECT_EQ(DefaultPortForScheme("wss"), 443);
  EXPECT_EQ(DefaultPortForScheme("ftp"), 21);
  EXPECT_EQ(DefaultPortForScheme("HTTP"), -1);
  EXPECT_EQ(DefaultPortForScheme("file"), -1);
  EXPECT_EQ(DefaultPortForScheme("foo"), -1);
}

}  // namespace
}  // namespace url
