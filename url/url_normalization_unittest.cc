#include "url/url_normalization.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

struct Normalized {
  bool valid = false;
  std::string url_text;
  UrlParts parts;

  std::string Text(UrlComponent component) const {
    if (!component.is_present())
      return "<absent>";
    return url_text.substr(component.begin, component.len);
  }
};

Normalized Normalize(std::string_view text) {
  Normalized result;
  StringCanonicalOutput output(&result.url_text);
  result.valid = NormalizeUrl(text, /*trim_end=*/true, &output, &result.parts);
  output.Complete();
  return result;
}

Normalized Replace(std::string_view text, const UrlReplacements& replacements) {
  const Normalized base = Normalize(text);
  EXPECT_TRUE(base.valid) << text;
  Normalized result;
  StringCanonicalOutput output(&result.url_text);
  result.valid = NormalizeUrlWithReplacements(
      base.url_text, base.parts, replacements, &output, &result.parts);
  output.Complete();
  return result;
}

struct Case {
  std::string_view input;
  std::string_view url_text;
  bool valid;
};

void ExpectCases(const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    const Normalized result = Normalize(c.input);
    EXPECT_EQ(result.url_text, c.url_text) << c.input;
    EXPECT_EQ(result.valid, c.valid) << c.input;
  }
}

TEST(UrlNormalizationTest, NormalizesStandardUrls) {
  const Case cases[] = {
      {"HTTP://User:Pass@MyHost.Example:080/p",
       "http://User:Pass@myhost.example/p", true},
      {"  http://h/  ", "http://h/", true},
      {"ht\ttp://h/\n", "http://h/", true},
      {"http://h", "http://h/", true},
      {"http://h?q", "http://h/?q", true},
      {"http:/h/x", "http://h/x", true},
      {"http:///h/x", "http://h/x", true},
      {"http:\\h", "http://h/", true},
      {"http:\\\\h\\p", "http://h/p", true},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", true},
      {"http://a b@h/", "http://a%20b@h/", true},
      {"http://user:@h/", "http://user@h/", true},
      {"http://:pass@h/", "http://:pass@h/", true},
      {"http://@h/", "http://h/", true},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://b\xC3\xBC"
       "cher.example/",
       "http://xn--bcher-kva.example/", true},
      {"http://", "http:", false},
      {"http:", "http:", false},
      {"http://u@/x", "http://u@/x", false},
      {"http://:80/", "http:///", false},
      {"http:?x", "http:/?x", false},
      {"http://h<x/", "http://h%3Cx/", false},
      {"http://[::1/", "http://[::1/", false},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(UrlNormalizationTest, DropsDefaultPortsAndRefusesBadOnes) {
  const Case cases[] = {
      {"https://h:443", "https://h/", true},
      {"wss://h:443", "wss://h/", true},
      {"ws://h:80/", "ws://h/", true},
      {"ftp://h:21", "ftp://h/", true},
      {"http://h:0080/", "http://h/", true},
      {"https://h:80", "https://h:80/", true},
      {"http://h:0/", "http://h:0/", true},
      {"http://h:08080/", "http://h:8080/", true},
      {"http://h:/x", "http://h/x", true},
      {"https://h:65536/", "https://h:65536/", false},
      {"http://h:8a/", "http://h:8a/", false},
      {"http://h:\x01/", "http://h:%01/", false},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(UrlNormalizationTest, NormalizesFileUrls) {
  const Case cases[] = {
      {"file://Host/x", "file://host/x", true},
      {"file://localhost/C:/x", "file:///C:/x", true},
      {"file://LOCALHOST/C:/x", "file://localhost/C:/x", true},
      {"file://localhost/x", "file://localhost/x", true},
      {"file:///c|/x", "file:///C:/x", true},
      {"FILE:///x?q#f", "file:///x?q#f", true},
      {"C:\\dir\\a b.txt", "file:///C:/dir/a%20b.txt", true},
      {"c|/dir/", "file:///C:/dir/", true},
      {"\\\\server\\share", "file://server/share", true},
      {"//server/share/../x", "file://server/x", true},
      {"c:", "file:///C:", true},
      {"file:", "file:///", true},
      {"file:x", "file://x/", true},
      {"file://hh:8080/x", "file://hh:8080/x", false},
      {"file://h:8080/x", "file:///H:/8080/x", true},
      {"file://user@h/x", "file://user%40h/x", false},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(UrlNormalizationTest, NormalizesNonSpecialUrls) {
  const Case cases[] = {
      {"foo://Bar:8080/a/../b", "foo://Bar:8080/b", true},
      {"foo://h:/x", "foo://h/x", true},
      {"foo://h:0080/x", "foo://h:80/x", true},
      {"foo:/.//a", "foo:/.//a", true},
      {"foo:/..//a", "foo:/.//a", true},
      {"foo://", "foo://", true},
      {"foo:///x", "foo:///x", true},
      {"foo:////x", "foo:////x", true},
      {"foo://[::1]:99/", "foo://[::1]:99/", true},
      {"foo://u:p@h/", "foo://u:p@h/", true},
      {"foo://h/a\\..\\b", "foo://h/a\\..\\b", true},
      {"mailto:A B", "mailto:A B", true},
      {"foo:bar?q r#f g", "foo:bar?q%20r#f%20g", true},
      {"data:text/plain,a\tb", "data:text/plain,a%09b", true},
      {"javascript:alert(1)", "javascript:alert(1)", true},
      {"pellick:Some Path", "pellick:Some Path", true},
      {"pellick://h/a/../b", "pellick://h/a/../b", true},
      {"Norvane:/x/./y", "norvane:/x/./y", true},
      {"foo://u@/x", "foo:///x", false},
      {"foo://a b/", "foo://a/", false},
      {"foo://a:b/", "foo://a:b/", false},
      {"1http://h/", "%31http://h/", false},
      {":foo", ":foo", false},
      {"h\xC3\xA9:x", "h%C3%A9:x", false},
      {"a%b:x", "a%b:x", false},
      {"a b:x", "a%20b:x", false},
      {"not a url", "", false},
      {"", "", false},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(UrlNormalizationTest, MarksOpaquePaths) {
  EXPECT_TRUE(Normalize("foo:bar").parts.opaque_path);
  EXPECT_FALSE(Normalize("foo:/bar").parts.opaque_path);
  EXPECT_FALSE(Normalize("pellick:bar").parts.opaque_path);
}

TEST(UrlNormalizationTest, NormalizesFileSystemUrls) {
  const Case cases[] = {
      {"filesystem:http://h/temporary/f", "filesystem:http://h/temporary/f",
       true},
      {"filesystem:HTTP://u:p@H:80/temporary/f?q#r",
       "filesystem:http://h/temporary/f?q#r", true},
      {"filesystem:http://h:8080/temporary/",
       "filesystem:http://h:8080/temporary/", true},
      {"filesystem:http://h/temporary", "filesystem:http://h/temporary/", true},
      {"filesystem:file:///temporary/x", "filesystem:file:///temporary/x",
       true},
      {"filesystem:FILE://host/temporary/x", "filesystem:file:///temporary/x",
       true},
      {"filesystem:http://h/", "filesystem:http://h//", false},
      {"filesystem:foo://h/t/f", "filesystem:", false},
      {"filesystem:filesystem:http://h/t/", "filesystem:", false},
      {"filesystem:", "filesystem:", false},
  };
  ExpectCases(cases, std::size(cases));

  const Normalized result = Normalize("filesystem:https://h:99/temporary/a/b");
  ASSERT_TRUE(result.parts.inner);
  EXPECT_EQ(result.Text(result.parts.inner->scheme), "https");
  EXPECT_EQ(result.Text(result.parts.inner->host), "h");
  EXPECT_EQ(result.Text(result.parts.inner->port), "99");
  EXPECT_EQ(result.Text(result.parts.inner->path), "/temporary");
  EXPECT_EQ(result.Text(result.parts.path), "/a/b");
  EXPECT_FALSE(Normalize("filesystem:http://h/").parts.inner);
}

TEST(UrlNormalizationTest, RecordsComponentsInTheCanonicalText) {
  const Normalized result = Normalize(" HTTP://us%er:pw@Host:81/a/./b?q r#f ");
  ASSERT_TRUE(result.valid);
  EXPECT_EQ(result.url_text, "http://us%er:pw@host:81/a/b?q%20r#f");
  EXPECT_EQ(result.Text(result.parts.scheme), "http");
  EXPECT_EQ(result.Text(result.parts.username), "us%er");
  EXPECT_EQ(result.Text(result.parts.password), "pw");
  EXPECT_EQ(result.Text(result.parts.host), "host");
  EXPECT_EQ(result.Text(result.parts.port), "81");
  EXPECT_EQ(result.Text(result.parts.path), "/a/b");
  EXPECT_EQ(result.Text(result.parts.query), "q%20r");
  EXPECT_EQ(result.Text(result.parts.fragment), "f");
  EXPECT_EQ(result.parts.Length(), static_cast<int32_t>(result.url_text.size()));
}

TEST(UrlNormalizationTest, CarriesTheDanglingMarkupHint) {
  EXPECT_TRUE(Normalize("http://a/<\nb").parts.may_have_dangling_markup);
  EXPECT_FALSE(Normalize("http://a/<b").parts.may_have_dangling_markup);
  EXPECT_TRUE(Normalize("foo:<\tb").parts.may_have_dangling_markup);
}

TEST(UrlNormalizationTest, KeepsTrailingSpacesOfOpaquePathsWithoutTrimming) {
  Normalized result;
  StringCanonicalOutput output(&result.url_text);
  result.valid =
      NormalizeUrl("foo:a ", /*trim_end=*/false, &output, &result.parts);
  output.Complete();
  EXPECT_EQ(result.url_text, "foo:a ");
}

TEST(UrlNormalizationTest, NormalizesSchemesAlone) {
  InlineCanonicalOutput<char, 8> output;
  UrlComponent out;
  EXPECT_TRUE(NormalizeScheme("A+b-C.9", UrlComponent(0, 7), &output, &out));
  EXPECT_EQ(output.view(), "a+b-c.9:");
  EXPECT_EQ(out, UrlComponent(0, 7));

  InlineCanonicalOutput<char, 8> empty;
  EXPECT_FALSE(NormalizeScheme("x", UrlComponent(), &empty, &out));
  EXPECT_EQ(empty.view(), ":");
  EXPECT_EQ(out, UrlComponent(0, 0));

  InlineCanonicalOutput<char, 8> digit_first;
  EXPECT_FALSE(NormalizeScheme("+a", UrlComponent(0, 2), &digit_first, &out));
  EXPECT_EQ(digit_first.view(), "%2Ba:");
}

TEST(UrlReplacementsTest, ReplacesOnlyTheQuery) {
  UrlReplacements replacements;
  replacements.Set(UrlPart::kQuery, "a&b=1");
  const Normalized result = Replace("http://h/p?a", replacements);
  EXPECT_EQ(result.url_text, "http://h/p?a&b=1");
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.Text(result.parts.query), "a&b=1");

  replacements.Set(UrlPart::kQuery, "x y");
  EXPECT_EQ(Replace("http://h/p#f", replacements).url_text, "http://h/p?x%20y#f");
}

TEST(UrlReplacementsTest, ReplacesAndClearsComponents) {
  struct ReplaceCase {
    std::string_view base;
    UrlPart part;
    std::string_view text;  // "<clear>" removes the component.
    std::string_view url_text;
    bool valid;
  } cases[] = {
      {"http://h/p?a#f", UrlPart::kQuery, "<clear>", "http://h/p#f", true},
      {"http://h/p?a#f", UrlPart::kFragment, "<clear>", "http://h/p?a", true},
      {"http://h/p?a", UrlPart::kPath, "x y", "http://h/x%20y?a", true},
      {"http://h/p", UrlPart::kHost, "Other.Example", "http://other.example/p",
       true},
      {"http://h/p", UrlPart::kPort, "8080", "http://h:8080/p", true},
      {"http://h:8080/p", UrlPart::kPort, "80", "http://h/p", true},
      {"http://h:8080/p", UrlPart::kPort, "<clear>", "http://h/p", true},
      {"http://h/p", UrlPart::kUsername, "me", "http://me@h/p", true},
      {"http://h/p", UrlPart::kHost, "<clear>", "http:/p", false},
      {"file:///C:/x", UrlPart::kQuery, "v=1", "file:///C:/x?v=1", true},
      {"foo:bar", UrlPart::kQuery, "q", "foo:bar?q", true},
      {"foo://h/p", UrlPart::kHost, "H", "foo://H/p", true},
      {"filesystem:http://h/temporary/f", UrlPart::kFragment, "x",
       "filesystem:http://h/temporary/f#x", true},
      {"filesystem:http://h/temporary/f", UrlPart::kPath, "/g/h",
       "filesystem:http://h/temporary/g/h", true},
  };
  for (const ReplaceCase& c : cases) {
    UrlReplacements replacements;
    if (c.text == "<clear>")
      replacements.Clear(c.part);
    else
      replacements.Set(c.part, c.text);
    const Normalized result = Replace(c.base, replacements);
    EXPECT_EQ(result.url_text, c.url_text) << c.base << " / " << c.text;
    EXPECT_EQ(result.valid, c.valid) << c.base << " / " << c.text;
  }
}

TEST(UrlReplacementsTest, ReparsesTheUrlForANewScheme) {
  UrlReplacements to_file;
  to_file.Set(UrlPart::kScheme, "file");
  // The port becomes part of a file URL's host, which a ':' breaks.
  const Normalized file = Replace("http://hh:8080/x", to_file);
  EXPECT_EQ(file.url_text, "file://hh:8080/x");
  EXPECT_FALSE(file.valid);

  UrlReplacements to_https;
  to_https.Set(UrlPart::kScheme, "HTTPS");
  EXPECT_EQ(Replace("http://h:443/x", to_https).url_text, "https://h/x");

  UrlReplacements to_foo;
  to_foo.Set(UrlPart::kScheme, "foo");
  to_foo.Set(UrlPart::kQuery, "q");
  const Normalized foo = Replace("http://H/x?old", to_foo);
  EXPECT_EQ(foo.url_text, "foo://h/x?q");
  EXPECT_TRUE(foo.valid);
}

}  // namespace
}  // namespace url
