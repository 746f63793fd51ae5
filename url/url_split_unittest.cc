/*
 * Tests the splitters mainly by turning each component back into text and comparing it with a
 * table row. Text() maps an absent component to a marker, so the tables can tell absent from
 * empty, and ExpectParts() compares the eight components of one record. Positions, `opaque_path`
 * and the inner record lie outside that comparison and are checked separately where they matter.
 * The last two tests use UrlParts directly, for its length and for how it copies nested records.
 */
#include "url/url_split.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

// The component's text, or "<absent>".
std::string Text(std::string_view text, UrlComponent component) {
  // An empty component falls through and gives "", which the expectations treat as different from
  // an absent one.
  if (!component.is_present())
    return "<absent>";
  return std::string(text.substr(component.begin, component.len));
}

// The rows are brace-initialised by position, so reordering these fields would silently change the
// meaning of every table.
struct Expected {
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
};

void ExpectParts(std::string_view text,
                 const UrlParts& parts,
                 const Expected& e) {
  // The whole URL is streamed into each check because the tables run in a loop, and a failure
  // would otherwise not show which row it came from.
  EXPECT_EQ(Text(text, parts.scheme), e.scheme) << text;
  EXPECT_EQ(Text(text, parts.username), e.username) << text;
  EXPECT_EQ(Text(text, parts.password), e.password) << text;
  EXPECT_EQ(Text(text, parts.host), e.host) << text;
  EXPECT_EQ(Text(text, parts.port), e.port) << text;
  EXPECT_EQ(Text(text, parts.path), e.path) << text;
  EXPECT_EQ(Text(text, parts.query), e.query) << text;
  EXPECT_EQ(Text(text, parts.fragment), e.fragment) << text;
}

// Must be spelled exactly like the marker that Text() returns.
constexpr const char* kNo = "<absent>";

TEST(UrlSplitTest, FindsSchemeUpToFirstColonAfterLeadingSpace) {
  // The space after \x01 also ends the escape; with "ab" directly behind it, the hex digits would
  // be read as part of it.
  const std::string_view text = " \x01 ab+c:d:e";
  std::optional<UrlComponent> scheme = FindScheme(text);
  ASSERT_TRUE(scheme);
  // Three blanks are skipped (space, control, space), and "ab+c" is four characters long. The
  // second ':' plays no part.
  EXPECT_EQ(*scheme, UrlComponent(3, 4));
  // A leading ':' is an empty scheme, not a missing one.
  EXPECT_EQ(FindScheme(":x"), UrlComponent(0, 0));
  EXPECT_FALSE(FindScheme("no colon"));
  EXPECT_FALSE(FindScheme("   "));
  EXPECT_FALSE(FindScheme(""));
}

TEST(UrlSplitTest, SplitsEveryStandardComponentAtItsUntrimmedPosition) {
  const std::string_view text =
      "  http://us:er:pw@x@Host.Example:8080/a/b?q=1?r#frag#x  ";
  UrlParts parts = SplitStandardUrl(text);
  // The text repeats '@', ':', '?' and '#' to show which one divides: the last '@', the first ':'
  // of the user information, the first '?' and the first '#'.
  ExpectParts(text, parts,
              {"http", "us", "er:pw@x", "Host.Example", "8080", "/a/b", "q=1?r",
               "frag#x"});
  // Positions count the two leading spaces: the scheme is at 2, and 2 + 4 + 3 for "http" and "://"
  // puts the username at 9. The fragment stops before the two trailing spaces.
  EXPECT_EQ(parts.scheme.begin, 2);
  EXPECT_EQ(parts.username.begin, 9);
  EXPECT_EQ(parts.fragment.end(), static_cast<int32_t>(text.size()) - 2);
}

TEST(UrlSplitTest, SplitsStandardUrls) {
  struct Case {
    std::string_view text;
    Expected expected;
  } cases[] = {
      {"http:\\\\h\\p", {"http", kNo, kNo, "h", kNo, "\\p", kNo, kNo}},
      {"http:/h/x", {"http", kNo, kNo, "h", kNo, "/x", kNo, kNo}},
      {"http:///h/x", {"http", kNo, kNo, "h", kNo, "/x", kNo, kNo}},
      {"http://a@b@c/", {"http", "a@b", kNo, "c", kNo, "/", kNo, kNo}},
      {"http://[::1]:80/", {"http", kNo, kNo, "[::1]", "80", "/", kNo, kNo}},
      {"http://[::1]/", {"http", kNo, kNo, "[::1]", kNo, "/", kNo, kNo}},
      {"http://[::1/", {"http", kNo, kNo, "[::1", kNo, "/", kNo, kNo}},
      {"http://h:/", {"http", kNo, kNo, "h", "", "/", kNo, kNo}},
      {"http://:80/", {"http", kNo, kNo, kNo, "80", "/", kNo, kNo}},
      {"http://u@/x", {"http", "u", kNo, kNo, kNo, "/x", kNo, kNo}},
      {"http://u:@h", {"http", "u", "", "h", kNo, kNo, kNo, kNo}},
      {"http://", {"http", kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
      {"http://h?q", {"http", kNo, kNo, "h", kNo, kNo, "q", kNo}},
      {"http://h#", {"http", kNo, kNo, "h", kNo, kNo, kNo, ""}},
      {"http://h?#", {"http", kNo, kNo, "h", kNo, kNo, "", ""}},
      {"//h/p", {kNo, kNo, kNo, "h", kNo, "/p", kNo, kNo}},
  };
  for (const Case& c : cases)
    ExpectParts(c.text, SplitStandardUrl(c.text), c.expected);
}

TEST(UrlSplitTest, SplitsNonSpecialUrls) {
  UrlParts parts = SplitNonSpecialUrl("foo:bar", true);
  ExpectParts("foo:bar", parts, {"foo", kNo, kNo, kNo, kNo, "bar", kNo, kNo});
  EXPECT_TRUE(parts.opaque_path);

  // The path is opaque because no slash follows the ':', although there is no path at all.
  parts = SplitNonSpecialUrl("foo:", true);
  EXPECT_TRUE(parts.opaque_path);
  EXPECT_FALSE(parts.path.is_present());

  parts = SplitNonSpecialUrl("foo:/bar", true);
  ExpectParts("foo:/bar", parts, {"foo", kNo, kNo, kNo, kNo, "/bar", kNo, kNo});
  EXPECT_FALSE(parts.opaque_path);

  parts = SplitNonSpecialUrl("foo://", true);
  ExpectParts("foo://", parts, {"foo", kNo, kNo, "", kNo, kNo, kNo, kNo});
  EXPECT_FALSE(parts.opaque_path);

  // Only forward slashes start an authority, and a backslash does not end it.
  const std::string_view backslashes = "foo:\\\\h\\p";
  parts = SplitNonSpecialUrl(backslashes, true);
  ExpectParts(backslashes, parts,
              {"foo", kNo, kNo, kNo, kNo, "\\\\h\\p", kNo, kNo});
  EXPECT_TRUE(parts.opaque_path);
  // The authority runs to the first '/', so the backslash ends up inside the host and the ':'
  // after it still starts the port.
  const std::string_view inner_backslash = "foo://u:p@h\\x:9/p?q#f";
  ExpectParts(inner_backslash, SplitNonSpecialUrl(inner_backslash, true),
              {"foo", "u", "p", "h\\x", "9", "/p", "q", "f"});
}

TEST(UrlSplitTest, TrimsTheEndOfNonSpecialUrlsOnlyWhenAsked) {
  // The inner space is kept in each case; the flag affects just the one at the end.
  const std::string_view text = "foo:a b ";
  EXPECT_EQ(Text(text, SplitNonSpecialUrl(text, true).path), "a b");
  EXPECT_EQ(Text(text, SplitNonSpecialUrl(text, false).path), "a b ");
  EXPECT_EQ(Text(text, SplitOpaqueUrl(text, true).path), "a b");
  EXPECT_EQ(Text(text, SplitOpaqueUrl(text, false).path), "a b ");
}

TEST(UrlSplitTest, KeepsEverythingAfterAnOpaqueSchemeAsPath) {
  const std::string_view text = "pellick://h/p?q#f";
  UrlParts parts = SplitOpaqueUrl(text, true);
  // The slashes and the "h" stay in the path, where SplitNonSpecialUrl would have found a host.
  ExpectParts(text, parts, {"pellick", kNo, kNo, kNo, kNo, "//h/p", "q", "f"});
  // Blank text is trimmed to nothing even when it is the start that consumes it, and every
  // component stays absent.
  UrlParts empty = SplitOpaqueUrl("  ", true);
  EXPECT_FALSE(empty.scheme.is_present());
  EXPECT_FALSE(empty.path.is_present());
}

TEST(UrlSplitTest, SplitsFileUrlsByWindowsConventions) {
  struct Case {
    std::string_view text;
    Expected expected;
  } cases[] = {
      {"file:///C:/x", {"file", kNo, kNo, kNo, kNo, "/C:/x", kNo, kNo}},
      {"file://server/share",
       {"file", kNo, kNo, "server", kNo, "/share", kNo, kNo}},
      {"\\\\server\\share",
       {kNo, kNo, kNo, "server", kNo, "\\share", kNo, kNo}},
      {"C:\\dir", {kNo, kNo, kNo, kNo, kNo, "C:\\dir", kNo, kNo}},
      {"c|/dir", {kNo, kNo, kNo, kNo, kNo, "c|/dir", kNo, kNo}},
      {"/C:/x", {kNo, kNo, kNo, kNo, kNo, "C:/x", kNo, kNo}},
      {"file:/x", {"file", kNo, kNo, "x", kNo, kNo, kNo, kNo}},
      {"file:x", {"file", kNo, kNo, "x", kNo, kNo, kNo, kNo}},
      {"file:///x?q#f", {"file", kNo, kNo, kNo, kNo, "/x", "q", "f"}},
      {"file:c:/x", {"file", kNo, kNo, kNo, kNo, "c:/x", kNo, kNo}},
      {"file:////h/x", {"file", kNo, kNo, "h", kNo, "/x", kNo, kNo}},
      {"file://hh:8080/x", {"file", kNo, kNo, "hh:8080", kNo, "/x", kNo, kNo}},
      // A one-letter host followed by ':' is a drive letter.
      {"file://h:8080/x", {"file", kNo, kNo, kNo, kNo, "/h:8080/x", kNo, kNo}},
      {"file://", {"file", kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
      {"file:", {"file", kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
      {"/x/y", {kNo, kNo, kNo, "x", kNo, "/y", kNo, kNo}},
  };
  for (const Case& c : cases)
    ExpectParts(c.text, SplitFileUrl(c.text), c.expected);
}

TEST(UrlSplitTest, SplitsFileSystemUrlsIntoInnerAndOuterParts) {
  const std::string_view text = "filesystem:http://h/temporary/a/b?q#f";
  UrlParts parts = SplitFileSystemUrl(text);
  ExpectParts(text, parts,
              {"filesystem", kNo, kNo, kNo, kNo, "/a/b", "q", "f"});
  ASSERT_TRUE(parts.inner);
  // Reading the inner components out of the full text, and not out of the part after
  // "filesystem:", proves that their positions were shifted.
  ExpectParts(text, *parts.inner,
              {"http", kNo, kNo, "h", kNo, "/temporary", kNo, kNo});
  EXPECT_FALSE(parts.inner->inner);

  const std::string_view file = "filesystem:file:///persistent/x";
  // The inner file URL has three slashes, so it has no host and its path "/persistent/x" is
  // divided like that of the http case.
  parts = SplitFileSystemUrl(file);
  ExpectParts(file, parts, {"filesystem", kNo, kNo, kNo, kNo, "/x", kNo, kNo});
  ASSERT_TRUE(parts.inner);
  EXPECT_EQ(Text(file, parts.inner->scheme), "file");
  EXPECT_EQ(Text(file, parts.inner->path), "/persistent");

  // Nothing follows the first segment, so the inner record has the entire path and the outer one
  // has none.
  const std::string_view one_segment = "filesystem:http://h/temporary";
  parts = SplitFileSystemUrl(one_segment);
  EXPECT_FALSE(parts.path.is_present());
  ASSERT_TRUE(parts.inner);
  EXPECT_EQ(Text(one_segment, parts.inner->path), "/temporary");
}

TEST(UrlSplitTest, RefusesNestedAndUnknownInnerSchemes) {
  // Each text stops the split at a different point: a nested filesystem scheme, an unregistered
  // one, nothing after the inner ':', nothing after the outer ':', and no inner ':'. The outer
  // scheme is still reported.
  for (std::string_view text :
       {"filesystem:filesystem:http://h/t/", "filesystem:foo:bar",
        "filesystem:http:", "filesystem:", "filesystem:nocolon"}) {
    UrlParts parts = SplitFileSystemUrl(text);
    EXPECT_EQ(Text(text, parts.scheme), "filesystem") << text;
    EXPECT_FALSE(parts.inner) << text;
    EXPECT_FALSE(parts.path.is_present()) << text;
  }
}

TEST(UrlSplitTest, ReadsPorts) {
  // "65535" and "65536" sit on either side of the limit, "123456" fails on its length, and the
  // long run of zeros shows that leading zeros do not count towards that length.
  struct Case {
    std::string_view port;
    int32_t value;
  } cases[] = {
      {"", kPortUnspecified},
      {"000", 0},
      {"0080", 80},
      {"65535", 65535},
      {"65536", kPortInvalid},
      {"123456", kPortInvalid},
      {"8a", kPortInvalid},
      {"00000000000000080", 80},
      {"-1", kPortInvalid},
      {" 80", kPortInvalid},
  };
  for (const Case& c : cases) {
    // The extra 'x' puts the port at position 1, so a reader that ignored the component's begin
    // would fail.
    std::string text(1, 'x');
    text.append(c.port);
    EXPECT_EQ(
        ReadPort(text, UrlComponent(1, static_cast<int32_t>(c.port.size()))),
        c.value)
        << c.port;
  }
  // The text holds digits, but the absent component decides.
  EXPECT_EQ(ReadPort("80", UrlComponent()), kPortUnspecified);
}

TEST(UrlPartsTest, LengthIsTheEndOfTheLastPresentComponent) {
  UrlParts parts;
  EXPECT_EQ(parts.Length(), 0);
  parts.scheme = UrlComponent(0, 4);
  // The scheme ends at 4 and its ':' is counted, giving 5. In the same way the username ends at 8
  // and gives 9 with its delimiter, while a host adds nothing after its end.
  EXPECT_EQ(parts.Length(), 5);
  parts.username = UrlComponent(7, 1);
  EXPECT_EQ(parts.Length(), 9);
  parts.host = UrlComponent(9, 1);
  EXPECT_EQ(parts.Length(), 10);
  // An empty component still counts as present, so the length becomes its position, 12.
  parts.query = UrlComponent(12, 0);
  EXPECT_EQ(parts.Length(), 12);
}

TEST(UrlPartsTest, CopiesInnerRecordsDeeply) {
  UrlParts parts;
  parts.inner = std::make_unique<UrlParts>();
  parts.inner->host = UrlComponent(3, 2);
  UrlParts copy(parts);
  ASSERT_TRUE(copy.inner);
  // The copy must have its own record with equal contents; sharing one would let a change to
  // either show in both.
  EXPECT_NE(copy.inner.get(), parts.inner.get());
  EXPECT_EQ(copy.inner->host, UrlComponent(3, 2));

  UrlParts target;
  target.inner = std::make_unique<UrlParts>();
  // Kept to show that copy assignment writes into an existing inner record and does not replace
  // it.
  UrlParts* reused = target.inner.get();
  target = parts;
  EXPECT_EQ(target.inner.get(), reused);
  EXPECT_EQ(target.inner->host, UrlComponent(3, 2));

  // Assigning a record without an inner one drops the old one, so `reused` must not be used from
  // here on.
  target = UrlParts();
  EXPECT_FALSE(target.inner);
}

}  // namespace
}  // namespace url
