/*
 * Runs the downloader against a test server and checks the result, the metrics, the progress
 * reports and the directories that remain. Each test gets a downloader from the factory and hands
 * it to the fixture's Download, which spins a run loop until the completion callback fires.
 * Progress gathers in a member that tests clear when they download more than once. Directories are
 * found by a product id unique to the test.
 */
#include "components/update_client/url_fetcher_downloader.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

// What the server's /bytes sends: byte i is i % 251.
std::string Pattern(int n) {
  std::string bytes(n, '\0');
  for (int i = 0; i < n; ++i) {
    // As 251 does not divide a power of two, blocks of such a size differ from their neighbours:
    // byte 0 is 0 but byte 256 is 5. A block written twice or in the wrong place therefore changes
    // the contents.
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

class UrlFetcherDownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    // A product id of this test alone, so that its directories can be
    // counted.
    product_id_ = "CrxTest" + winhttp::test::UniqueToken();
    factory_ = MakeCrxDownloaderFactory(
        base::MakeSharedRef<updater::NetworkFetcherFactory>(std::nullopt,
                                                            nullptr));
  }

  void TearDown() override {
    // A successful download keeps its directory, so tests that do not delete it themselves rely on
    // this loop.
    for (const base::FilePath& dir : Directories()) {
      base::DeletePathRecursively(dir);
    }
  }

  // Looks only at the top level of the temporary directory and returns the full list, so callers
  // can delete the entries after the enumeration has ended.
  std::vector<base::FilePath> Directories() const {
    base::FilePath temp;
    EXPECT_TRUE(base::GetSecureTempDirectory(&temp));
    std::vector<base::FilePath> dirs;
    base::FileEnumerator it(temp, false, base::FileEnumerator::kDirectories,
                            base::ConvertUTF8ToWide(product_id_) + L"*");
    for (base::FilePath path = it.Next(); !path.empty(); path = it.Next()) {
      dirs.push_back(path);
    }
    return dirs;
  }

  // Runs a download; `cancel_after_progress` cancels it at the first
  // progress report.
  DownloadResult Download(const base::SharedRef<CrxDownloader>& downloader,
                          const std::vector<std::string>& urls,
                          const std::string& hash,
                          bool cancel_after_progress = false) {
    std::vector<url::Url> parsed;
    for (const std::string& url : urls) {
      parsed.emplace_back(url);
    }
    DownloadResult out;
    base::RunLoop run_loop;
    // Declared before the progress callback that takes its address, and filled only when
    // StartDownload returns. Until then it is null, which the callback checks.
    base::OnceClosure cancel;
    downloader->SetProgressCallback(base::BindRepeating(
        [](std::vector<std::pair<int64_t, int64_t>>* progress,
           base::OnceClosure* cancel, bool cancel_now, int64_t downloaded,
           int64_t total) {
          progress->emplace_back(downloaded, total);
          // Running the closure moves it out and leaves it null, so later progress reports do not
          // cancel a second time.
          if (cancel_now && *cancel) {
            std::move(*cancel).Run();
          }
        },
        &progress_, &cancel, cancel_after_progress));
    cancel = downloader->StartDownload(
        parsed, hash,
        base::BindOnce(
            [](DownloadResult* out, base::RepeatingClosure quit,
               const DownloadResult& result) {
              *out = result;
              quit.Run();
            },
            &out, run_loop.MakeQuitCallback()));
    // The time limit turns a download that never completes into a test failure instead of a hang.
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
    // The downloader posts its directory deletions to the pool before it posts the completion.
    // Without this flush, Directories() could still see a directory that is about to go.
    base::ThreadPool::Get()->FlushForTesting();
    return out;
  }

  std::string Hash(const std::string& bytes) {
    return base::HexEncode(crypto::Sha256HashString(bytes));
  }

  // Members are destroyed in reverse order, so the factory goes before the thread pool and the
  // executor that its downloads use.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  std::string product_id_;
  base::SharedRef<CrxDownloaderFactory> factory_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(UrlFetcherDownloaderTest, FallsBackToSecondUrl) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  const std::string first = server_->HttpUrl("/respond?status=404");
  const std::string second = server_->HttpUrl("/bytes?n=5000");
  // The hash is that of the second URL's body; the first attempt fails on its status.
  const DownloadResult result =
      Download(downloader, {first, second}, Hash(Pattern(5000)));
  EXPECT_EQ(result.error, 0);
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(result.response, &contents));
  EXPECT_EQ(contents, Pattern(5000));
  // The file is named after the URL's last segment.
  EXPECT_EQ(result.response.BaseName().value(), L"bytes");

  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].error, 404);
  EXPECT_EQ(metrics[0].downloader, DownloadMetrics::kUrlFetcher);
  // A failed attempt reports -1 and not 0, which keeps it apart from a body of no bytes.
  EXPECT_EQ(metrics[0].downloaded_bytes, -1);
  EXPECT_EQ(metrics[1].error, 0);
  EXPECT_EQ(metrics[1].url.UrlSpec(), url::Url(second).UrlSpec());
  EXPECT_EQ(metrics[1].downloaded_bytes, 5000);
  EXPECT_EQ(metrics[1].total_bytes, 5000);

  // Only the second attempt's directory is left.
  const std::vector<base::FilePath> dirs = Directories();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0], result.response.DirName());

  // Progress stops with the first attempt: nothing of the second shows.
  for (const auto& [downloaded, total] : progress_) {
    // 5000 is the length of the second URL's body, so a report with this total would come from the
    // second attempt.
    EXPECT_NE(total, 5000);
  }
}

// The second case leaves out the content length, and the downloader then passes its -1 on as the
// total of each report.
TEST_F(UrlFetcherDownloaderTest, ProgressTotalIsTheContentLength) {
  for (const auto& [path, total] :
       {std::pair<std::string, int64_t>("/bytes?n=3000", 3000),
        {"/bytes?n=3000&nolength", -1}}) {
    // Both rounds share this member; reports left from the first, with total 3000, would fail the
    // second, which expects -1.
    progress_.clear();
    auto downloader = factory_->MakeCrxDownloader(product_id_, false);
    const DownloadResult result =
        Download(downloader, {server_->HttpUrl(path)}, Hash(Pattern(3000)));
    EXPECT_EQ(result.error, 0);
    ASSERT_FALSE(progress_.empty()) << path;
    for (const auto& report : progress_) {
      EXPECT_EQ(report.second, total) << path;
    }
    EXPECT_EQ(progress_.back().first, 3000) << path;
    base::DeletePathRecursively(result.response.DirName());
  }
}

TEST_F(UrlFetcherDownloaderTest, ServerErrorIsHandledAndReported) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  const DownloadResult result = Download(
      downloader, {server_->HttpUrl("/respond?status=503")}, Hash("x"));
  EXPECT_EQ(result.error, 503);
  // The status becomes the error and the network error becomes the extra code. It is 0 here
  // because the exchange itself went through.
  EXPECT_EQ(result.extra_code1, 0);
  EXPECT_TRUE(result.response.empty());
  EXPECT_TRUE(Directories().empty());
}

// The fetch itself succeeds here, so OnNetworkFetcherComplete keeps the directory. The mismatch
// shows only after that, and the later step has to remove both file and directory.
TEST_F(UrlFetcherDownloaderTest, WrongHashRemovesFileAndDirectory) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  const DownloadResult result = Download(
      downloader, {server_->HttpUrl("/bytes?n=100")}, Hash("other"));
  EXPECT_EQ(result.error, 12);
  EXPECT_TRUE(Directories().empty());
}

// Needs a local port 9 on which nothing listens. No response starts, so the network error is
// reported as it is, and it is negative, unlike an HTTP status.
TEST_F(UrlFetcherDownloaderTest, RefusedConnectionGivesNetworkError) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  const DownloadResult result =
      Download(downloader, {"http://127.0.0.1:9/x.crx"}, Hash("x"));
  EXPECT_LT(result.error, 0);
  EXPECT_TRUE(Directories().empty());
}

// An attempt ends as soon as it would pass the package size the answer
// declares: an announced length past it is refused before any byte is
// written, a body without a length is stopped at the first write that goes
// past it (its file and directory are removed), no progress is reported
// beyond the declared size, and the attempt's total is the declared size.
TEST_F(UrlFetcherDownloaderTest, AnAttemptEndsOnceItPassesTheDeclaredSize) {
  // A declared size of 0 sets no limit. any_progress is false where the announced length or the
  // first report is already past the limit, as with 3000000 bytes against 5000. The endless body
  // has 300000 bytes of room, so some reports come through before it is stopped.
  struct Case {
    const char* path;
    int64_t declared;
    bool succeeds;
    bool any_progress;
  } cases[] = {
      {"/bytes?n=5000", 5000, true, true},
      {"/bytes?n=5000&nolength", 5000, true, true},
      {"/bytes?n=5000", 0, true, true},
      {"/bytes?n=3000000", 5000, false, false},
      {"/bytes?n=3000000&nolength", 5000, false, false},
      {"/endless", 300000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    progress_.clear();
    auto downloader = factory_->MakeCrxDownloader(product_id_, false);
    downloader->SetExpectedSize(c.declared);
    const DownloadResult result =
        Download(downloader, {server_->HttpUrl(c.path)}, Hash(Pattern(5000)));
    EXPECT_EQ(progress_.empty(), !c.any_progress);
    for (const auto& [downloaded, total] : progress_) {
      // Without a declared size the bound is the body's own length, 5000.
      EXPECT_LE(downloaded, c.declared > 0 ? c.declared : 5000);
    }
    if (c.succeeds) {
      EXPECT_EQ(result.error, 0);
      // Removed at once, because the failing cases later in the table expect to find no directory
      // at all.
      base::DeletePathRecursively(result.response.DirName());
      continue;
    }
    EXPECT_EQ(result.error, kDownloadLargerThanDeclared);
    EXPECT_TRUE(result.response.empty());
    EXPECT_TRUE(Directories().empty());
    const std::vector<DownloadMetrics> metrics =
        downloader->GetDownloadMetrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].error, kDownloadLargerThanDeclared);
    // The ping's total is what the package was to be, not what was offered.
    EXPECT_EQ(metrics[0].total_bytes, c.declared);
  }
}

// A server that offers too much for one URL does not stop the next one.
TEST_F(UrlFetcherDownloaderTest, ALargerThanDeclaredUrlFallsBackToTheNext) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  // The limit holds for both URLs. The second has exactly 5000 bytes and passes, which also needs
  // too_large_ to be reset between the attempts.
  downloader->SetExpectedSize(5000);
  const DownloadResult result = Download(
      downloader,
      {server_->HttpUrl("/endless"), server_->HttpUrl("/bytes?n=5000")},
      Hash(Pattern(5000)));
  EXPECT_EQ(result.error, 0);
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(result.response, &contents));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 5000 bytes.
  EXPECT_TRUE(contents == Pattern(5000));
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  // This error is marked as handled, yet the next URL of the same downloader is still tried.
  EXPECT_EQ(metrics[0].error, kDownloadLargerThanDeclared);
  EXPECT_EQ(metrics[1].error, 0);
  base::DeletePathRecursively(result.response.DirName());
}

// A cancelled download fails every remaining URL with 14 without traffic
// and leaves no directory behind.
TEST_F(UrlFetcherDownloaderTest, CancelLeavesNoDirectories) {
  auto downloader = factory_->MakeCrxDownloader(product_id_, false);
  const std::string token = winhttp::test::UniqueToken();
  const std::string slow = server_->HttpUrl("/slow?n=100000&t=" + token);
  // The added letter gives this URL a token of its own, so its requests can be counted apart from
  // those of the slow one.
  const std::string other = server_->HttpUrl("/bytes?n=10&t=" + token + "b");
  // The first attempt ends through its running fetch, the second through the cancelled_ flag
  // before any fetcher is made.
  const DownloadResult result = Download(
      downloader, {slow, other}, Hash(Pattern(10)), /*cancel_after_progress=*/true);
  EXPECT_NE(result.error, 0);
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  // StartURLFetch puts -1 in the metrics of an attempt it refuses, while the result carries the
  // cancel code 14.
  EXPECT_EQ(metrics[1].error, -1);
  EXPECT_EQ(result.error, 14);
  EXPECT_EQ(server_->CountRequests(token + "b"), 0);
  EXPECT_TRUE(Directories().empty());
}

}  // namespace
}  // namespace update_client
