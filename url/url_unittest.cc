/*
 * Tests Url through its public methods: text goes into the constructor, and the canonical text,
 * components, port and validity are read back. Several tests turn on the difference between an
 * empty Url and one that is invalid but still holds text, since UrlSpec() returns "" for both and
 * reports just the second. Others cover the inner Url of a filesystem URL through copying, moving
 * and replacing, and one builds URLs on several threads at once.
 */
#include "url/url.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/feature_list.h"
#include "base/features.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace url {
namespace {

using base::test::ScopedLogCapture;

// Each URL takes a path that one feature guards; the features read their
// defaults, and the query is recorded the first time.
TEST(UrlTest, NormalisationQueriesTheUrlFeaturesAtTheirDefaults) {
  // `canonical` is null where the URL is expected to be invalid; UrlSpec() is then not called, as
  // it would give no text to compare.
  const struct {
    const base::Feature* feature;
    const char* text;
    bool valid;
    const char* canonical;
  } kCases[] = {
      {&base::features::kDisallowSpaceCharacterInURLHostParsing, "http://a b/",
       true, "http://a%20b/"},
      {&base::features::kNonSpecialLeadingSlashHandling, "foo:/.//a", true,
       "foo:/.//a"},
      {&base::features::kPreservePercentEncodedDotInPath, "http://h/a%2Eb",
       true, "http://h/a%2Eb"},
      {&base::features::kUseIDNAContextJRules, "http://a\xE2\x80\x8D.example/",
       false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Building the Url is what queries the feature, so this has to come before the flag is read.
    const Url url(c.text);
    EXPECT_EQ(url.IsValid(), c.valid);
    if (c.canonical) {
      EXPECT_EQ(url.UrlSpec(), c.canonical);
    }
    // The flags are a bit set, and only the queried bit is tested, so other recorded bits do not
    // disturb the check.
    EXPECT_NE(c.feature->access_flags.load() & base::Feature::kQueriedFlag, 0u)
        << c.feature->name;
  }
}

TEST(UrlTest, EmptyUrlIsInvalidWithEmptyText) {
  const Url empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.UrlSpec(), "");
  EXPECT_FALSE(empty.parts().scheme.is_present());
  EXPECT_FALSE(empty.inner_url());

  // Empty text must end in the same state as default construction.
  const Url from_empty_text("");
  EXPECT_FALSE(from_empty_text.IsValid());
  EXPECT_EQ(from_empty_text.UrlSpec(), "");
}

TEST(UrlTest, StoresTheCanonicalFormAndItsComponents) {
  const Url url("http://HostA:80/a/../b?x#y");
  ASSERT_TRUE(url.IsValid());
  // Three changes meet here: the host is lowercased, port 80 is dropped as the default for http,
  // and "a/.." cancels out.
  EXPECT_EQ(url.UrlSpec(), "http://hosta/b?x#y");
  // The port still comes out as 80 although its component below is empty; the scheme supplies it.
  EXPECT_EQ(url.EffectivePort(), 80);
  EXPECT_EQ(url.RequestPath(), "/b?x");
  EXPECT_EQ(url.ComponentText(UrlPart::kScheme), "http");
  EXPECT_EQ(url.ComponentText(UrlPart::kHost), "hosta");
  EXPECT_EQ(url.ComponentText(UrlPart::kPort), "");
  EXPECT_EQ(url.ComponentText(UrlPart::kPath), "/b");
  EXPECT_EQ(url.ComponentText(UrlPart::kQuery), "x");
  EXPECT_EQ(url.ComponentText(UrlPart::kFragment), "y");
}

TEST(UrlTest, GivesTheEffectivePort) {
  EXPECT_EQ(Url("https://host:8443/").EffectivePort(), 8443);
  // The default port disappears from the text, yet EffectivePort() still returns it.
  const Url default_port("https://host:443/");
  EXPECT_EQ(default_port.UrlSpec(), "https://host/");
  EXPECT_EQ(default_port.EffectivePort(), 443);
  EXPECT_EQ(Url("ftp://h/").EffectivePort(), 21);
  EXPECT_EQ(Url("ws://h/").EffectivePort(), 80);
  // -1 means that neither the text nor the scheme gives a port. An unregistered scheme such as
  // "foo" has no default, but a port written in the URL is still used.
  EXPECT_EQ(Url("file:///x").EffectivePort(), -1);
  EXPECT_EQ(Url("foo://bar/").EffectivePort(), -1);
  EXPECT_EQ(Url("foo://bar:7/").EffectivePort(), 7);
  EXPECT_EQ(Url().EffectivePort(), -1);
}

TEST(UrlTest, GivesRequestPathsWithoutFragments) {
  EXPECT_EQ(Url("http://h/p?q#f").RequestPath(), "/p?q");
  EXPECT_EQ(Url("http://h/p#f").RequestPath(), "/p");
  // The "/" comes from canonicalisation, so a request path is not empty here even though the input
  // has no path.
  EXPECT_EQ(Url("http://h").RequestPath(), "/");
  // An empty query is kept as a bare "?".
  EXPECT_EQ(Url("http://h?").RequestPath(), "/?");
}

TEST(UrlTest, ExtractsTheLastPathSegment) {
  // The name ends at the first ';' of the segment, as the next case with two of them confirms.
  EXPECT_EQ(Url("http://h/dir/file.exe;v=1").ExtractFileName(), "file.exe");
  EXPECT_EQ(Url("http://h/dir/file.exe;a;b?q").ExtractFileName(), "file.exe");
  EXPECT_EQ(Url("http://h/dir/file.crx3").ExtractFileName(), "file.crx3");
  EXPECT_EQ(Url("http://h/dir/").ExtractFileName(), "");
  EXPECT_EQ(Url("http://h/").ExtractFileName(), "");
  // A path without any slash is taken from its start.
  EXPECT_EQ(Url("foo:name;x").ExtractFileName(), "name");
  // A backslash separates segments as well; it is still there to be found because the opaque path
  // of "foo:" is not rewritten with '/'.
  EXPECT_EQ(Url("foo:a\\b").ExtractFileName(), "b");
  EXPECT_EQ(Url("foo://h").ExtractFileName(), "");
}

TEST(UrlTest, InvalidUrlsKeepTheirTextButHandOutNone) {
  // There is no ':' and so no scheme, and no text is stored either: the last block below shows
  // that asking for it files no report.
  const Url no_scheme("not a url");
  EXPECT_FALSE(no_scheme.IsValid());
  EXPECT_EQ(no_scheme.UrlSpec(), "");

  // The stored text survives, but asking for it files a non-fatal report.
  const Url no_host("http://");
  EXPECT_FALSE(no_host.IsValid());
  // Components of an invalid URL can still be read; only the full text is withheld.
  EXPECT_EQ(no_host.ComponentText(UrlPart::kScheme), "http");
  {
    // The capture must exist before UrlSpec() is called. Its own block ends it before the next one
    // starts, so the two counts do not mix.
    ScopedLogCapture capture;
    EXPECT_EQ(no_host.UrlSpec(), "");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].first, logging::LOGGING_ERROR);
    // A result of 0 from rfind() with start position 0 means the line begins with this message;
    // whatever follows it may vary.
    EXPECT_EQ(
        capture.lines[0].second.rfind(
            "NOTREACHED hit. Trying to get the spec of an invalid URL!", 0),
        0u)
        << capture.lines[0].second;
  }
  {
    // Empty text is handed out without a report.
    ScopedLogCapture capture;
    EXPECT_EQ(no_scheme.UrlSpec(), "");
    EXPECT_EQ(Url().UrlSpec(), "");
    EXPECT_TRUE(capture.lines.empty());
  }

  // Equality looks at the stored text, so two invalid URLs with the same text are equal.
  EXPECT_TRUE(Url("http://").UrlEquals(no_host));
  EXPECT_FALSE(Url("http:").UrlEquals(Url("https:")));
}

TEST(UrlTest, ComparesByTextOnly) {
  // The texts match because both were canonicalised: scheme and host in lower case, and a "/"
  // added.
  EXPECT_TRUE(Url("HTTP://H/").UrlEquals(Url("http://h")));
  // An empty fragment leaves its "#" in the text, which is enough to make the two differ.
  EXPECT_FALSE(Url("http://h/").UrlEquals(Url("http://h/#")));
  EXPECT_TRUE(Url("http://h:1/bad%").UrlEquals(Url("http://h:1/bad%")));
}

TEST(UrlTest, TestsSchemes) {
  const Url https("https://h/");
  EXPECT_TRUE(https.SchemeIs("https"));
  // The stored scheme is lower case and the comparison is exact, so callers must pass lower case.
  EXPECT_FALSE(https.SchemeIs("HTTPS"));
  EXPECT_FALSE(https.SchemeIs(""));
  EXPECT_TRUE(https.SchemeIsHttpOrHttps());
  EXPECT_TRUE(https.SchemeIsCryptographic());
  EXPECT_TRUE(Url("http://h/").SchemeIsHttpOrHttps());
  EXPECT_FALSE(Url("http://h/").SchemeIsCryptographic());
  EXPECT_TRUE(Url("wss://h/").SchemeIsCryptographic());
  EXPECT_FALSE(Url("wss://h/").SchemeIsHttpOrHttps());
  EXPECT_FALSE(Url("ftp://h/").SchemeIsHttpOrHttps());

  // The empty string matches a Url that has no scheme, and does not act as a wildcard for others.
  EXPECT_TRUE(Url().SchemeIs(""));
  EXPECT_FALSE(Url().SchemeIs("http"));
  // An empty scheme component counts as no scheme.
  EXPECT_TRUE(Url(":x").SchemeIs(""));
}

TEST(UrlTest, MovingLeavesTheSourceEmpty) {
  Url source("https://h/p");
  Url moved(std::move(source));
  EXPECT_EQ(moved.UrlSpec(), "https://h/p");
  EXPECT_TRUE(moved.IsValid());
  // Reading the source after the move is intended: Url promises an empty, usable state, not just a
  // valid but unspecified one.
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(source.UrlSpec(), "");
  EXPECT_FALSE(source.parts().host.is_present());

  Url target("http://old/");
  // The target already holds a URL, whose text must be gone afterwards.
  target = std::move(moved);
  EXPECT_EQ(target.UrlSpec(), "https://h/p");
  EXPECT_FALSE(moved.IsValid());
  EXPECT_TRUE(moved.UrlEquals(Url()));
}

TEST(UrlTest, HasAnInnerUrlForFileSystemUrls) {
  const Url url("filesystem:http://h/temporary/f.txt");
  ASSERT_TRUE(url.IsValid());
  const Url* inner = url.inner_url();
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->IsValid());
  EXPECT_TRUE(inner->SchemeIs("http"));
  EXPECT_EQ(inner->ComponentText(UrlPart::kHost), "h");
  // The first path segment belongs to the inner URL and the rest to the outer one, so the path is
  // shared out and not repeated.
  EXPECT_EQ(inner->ComponentText(UrlPart::kPath), "/temporary");
  EXPECT_EQ(inner->EffectivePort(), 80);
  EXPECT_FALSE(inner->inner_url());
  EXPECT_EQ(url.ComponentText(UrlPart::kPath), "/f.txt");

  // The path "/" has no segment after its slash. SplitFileSystemUrl still produces an inner record
  // for such text, but the Url exposes none.
  EXPECT_FALSE(Url("filesystem:http://h/").inner_url());
  EXPECT_FALSE(Url("http://h/").inner_url());
}

TEST(UrlTest, CopiesInnerUrlsDeeply) {
  const Url url("filesystem:https://h/persistent/f");
  const Url copy(url);
  ASSERT_TRUE(copy.inner_url());
  EXPECT_NE(copy.inner_url(), url.inner_url());
  EXPECT_TRUE(copy.inner_url()->SchemeIs("https"));
  EXPECT_TRUE(copy.UrlEquals(url));

  Url assigned("filesystem:http://other/temporary/x");
  // Copy assignment fills the existing inner Url in place, so a pointer obtained earlier stays
  // usable but now describes the new URL.
  const Url* reused = assigned.inner_url();
  assigned = url;
  EXPECT_EQ(assigned.inner_url(), reused);
  EXPECT_TRUE(assigned.inner_url()->SchemeIs("https"));

  // The new value has no inner Url, so the old one goes and `reused` must not be followed any
  // more.
  assigned = Url("http://h/");
  EXPECT_FALSE(assigned.inner_url());
}

TEST(UrlTest, ReplacesComponentsIntoANewUrl) {
  const Url url("http://h/p?a");
  UrlReplacements replacements;
  // Set() replaces the whole query, so the old text has to be put in front to append a parameter.
  // The '?' is not part of the component.
  replacements.Set(UrlPart::kQuery,
                   url.ComponentText(UrlPart::kQuery) + "&b=1");
  const Url replaced = url.ReplaceComponents(replacements);
  EXPECT_EQ(replaced.UrlSpec(), "http://h/p?a&b=1");
  EXPECT_EQ(url.UrlSpec(), "http://h/p?a");

  UrlReplacements scheme;
  // Only the scheme is replaced, so host and port 8080 are carried over, and the combination is
  // not valid for "file".
  scheme.Set(UrlPart::kScheme, "file");
  const Url file = Url("http://hh:8080/x").ReplaceComponents(scheme);
  EXPECT_FALSE(file.IsValid());

  const Url invalid("http://");
  const Url from_invalid = invalid.ReplaceComponents(replacements);
  EXPECT_FALSE(from_invalid.IsValid());
  EXPECT_TRUE(from_invalid.UrlEquals(Url()));

  UrlReplacements fragment;
  fragment.Set(UrlPart::kFragment, "top");
  // The fragment goes to the outer URL, while the inner one is carried over with its path intact.
  const Url fs =
      Url("filesystem:http://h/temporary/f").ReplaceComponents(fragment);
  ASSERT_TRUE(fs.inner_url());
  EXPECT_EQ(fs.UrlSpec(), "filesystem:http://h/temporary/f#top");
  EXPECT_EQ(fs.inner_url()->ComponentText(UrlPart::kPath), "/temporary");
}

TEST(UrlTest, BuildsUrlsOnManyThreadsAtOnce) {
  // The scheme registry and the IDNA converter are shared by every thread.
  constexpr int kThreads = 4;
  // Sized before any thread starts and never resized; each thread writes just its own element, so
  // no lock is needed.
  std::vector<std::string> specs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&specs, t] {
      for (int i = 0; i < 200; ++i) {
        // The literal is split because the 'c' of "cher" is a hex digit and would otherwise be
        // read as part of the \xBC escape.
        const Url url(
            "https://B\xC3\xBC"
            "cher.example:" +
            std::to_string(t) + "/" + std::to_string(i));
        if (i == 199)
          specs[t] = url.UrlSpec();
      }
    });
  }
  // Joining makes the writes to `specs` visible here, and a thread destroyed while still joinable
  // would end the program.
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // The thread number serves as the port, so a mix-up between threads would show; 199 is the
    // last value of the inner loop.
    EXPECT_EQ(specs[t],
              "https://xn--bcher-kva.example:" + std::to_string(t) + "/199");
  }
}

TEST(UrlTest, CanonicalisesTypicalUpdateUrls) {
  // A default port is dropped, but port 0 is written out and kept. In a query the space becomes
  // "%20", while ':', '=' and '&' stay as they are.
  struct Case {
    const char* input;
    const char* url_text;
  } cases[] = {
      {"https://update.example.com/service/update/json",
       "https://update.example.com/service/update/json"},
      {"HTTPS://Dl.Example.COM:443/packages/stable/x/1.2.3.4_setup.exe",
       "https://dl.example.com/packages/stable/x/1.2.3.4_setup.exe"},
      {"http://127.0.0.1:8080/update?cup2key=9:abc&cup2hreq=de f",
       "http://127.0.0.1:8080/update?cup2key=9:abc&cup2hreq=de%20f"},
      {"http://[::1]:0/ping", "http://[::1]:0/ping"},
  };
  for (const Case& c : cases) {
    const Url url(c.input);
    EXPECT_TRUE(url.IsValid()) << c.input;
    EXPECT_EQ(url.UrlSpec(), c.url_text) << c.input;
  }
}

}  // namespace
}  // namespace url
