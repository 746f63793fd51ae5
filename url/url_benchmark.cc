// Canonicalising the URLs the updater meets most: update checks, pings and
// package downloads. Run under Wine: url_benchmark.exe
#include <string>
#include <string_view>

#include "benchmark/benchmark.h"
#include "url/url.h"

namespace url {
namespace {

constexpr std::string_view kTypicalUrls[] = {
    "https://update.example.com/service/update/json",
    "https://update.example.com/service/update/json?cup2key=13:3452887519&"
    "cup2hreq=0b3a0e2d6e8f6ac2f5c5d7d6d2a3e2c2a1a0a9a8a7a6a5a4a3a2a1a0a9a8a7a6",
    "http://dl.example.com/packages/stable/browser/k3v9q2m8z4w7h1n5p6r0t2y8u_"
    "121.0.6167.140/121.0.6167.140_browser_installer.exe",
    "HTTPS://Dl.Example.COM:443/packages/stable/x/../y/1.2.3.4_setup.crx3",
    "https://downloads.example.net/stable/updater/130.0.6679.0/"
    "updater_setup.exe?ping=1#frag",
    "http://127.0.0.1:56789/update",
    "https://b\xC3\xBC"
    "cher.example/download/app.msi",
};

void BM_CanonicaliseTypicalUrls(benchmark::State& state) {
  size_t bytes = 0;
  for (std::string_view text : kTypicalUrls)
    bytes += text.size();
  for (auto _ : state) {
    for (std::string_view text : kTypicalUrls) {
      Url url(text);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kTypicalUrls));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CanonicaliseTypicalUrls);

void BM_AppendQueryParameter(benchmark::State& state) {
  const Url base(kTypicalUrls[1]);
  for (auto _ : state) {
    UrlReplacements replacements;
    const std::string query = base.ComponentText(UrlPart::kQuery) + "&extra=1";
    replacements.Set(UrlPart::kQuery, query);
    Url url = base.ReplaceComponents(replacements);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendQueryParameter);

}  // namespace
}  // namespace url
