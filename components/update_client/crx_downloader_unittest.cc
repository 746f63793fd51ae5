/*
 * Drives the URL chain with a scripted downloader in place of the network and checks the final
 * result, the metrics records and the URLs each link was asked for. A test gives its URLs their
 * endings, Make builds a link from that script, and Run starts it and spins the main loop until
 * the callback arrives. Successful attempts write real files under a temporary directory, so the
 * hash check on the pool has something to read and delete.
 */
#include "components/update_client/crx_downloader.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_thread_pool.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

// How one URL's attempt ends.
struct Attempt {
  // 0 is a success; any other value becomes the error of both the result and the metrics record.
  int error = 0;
  // Has no effect on a success, which is reported as handled whatever this says.
  bool handled = false;
  std::string body;  // written to a file of its own on success
};

// A concrete downloader whose attempts end as scripted per URL; records
// the URLs it was asked for.
class ScriptedDownloader : public CrxDownloader {
 public:
  ScriptedDownloader(base::SharedRef<CrxDownloader> successor,
                     std::map<std::string, Attempt> script,
                     base::FilePath dir)
      : CrxDownloader(std::move(successor)),
        script_(std::move(script)),
        dir_(std::move(dir)) {}

  // In the order of the attempts, failed ones included; its size also names the directory of the
  // current attempt.
  std::vector<std::string> asked;
  // Progress reports the attempt makes before it ends.
  int progress_reports = 0;

 private:
  ~ScriptedDownloader() override = default;

  base::OnceClosure DoStartDownload(const url::Url& url) override {
    asked.push_back(url.UrlSpec());
    // A URL that is not in the script gets a default Attempt here, which succeeds with an empty
    // body.
    const Attempt attempt = script_[url.UrlSpec()];
    for (int i = 0; i < progress_reports; ++i) {
      OnDownloadProgress(i, 100);
    }
    DownloadResult result;
    result.error = attempt.error;
    DownloadMetrics metrics;
    metrics.url = url;
    metrics.downloader = DownloadMetrics::kUrlFetcher;
    metrics.error = attempt.error;
    if (attempt.error == 0) {
      // Named by the attempt's number, counted from 1. Each attempt needs its own directory
      // because a wrong hash removes the directory along with the file.
      const base::FilePath sub = dir_.Append(std::to_wstring(asked.size()));
      EXPECT_TRUE(base::CreateDirectory(sub));
      result.response = sub.Append(L"file.crx");
      EXPECT_TRUE(base::WriteFile(
          result.response,
          std::span(reinterpret_cast<const uint8_t*>(attempt.body.data()),
                    attempt.body.size())));
    }
    // The end is posted, so StartDownload has returned before OnDownloadComplete runs.
    main_task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(&CrxDownloader::OnDownloadComplete,
                       base::SharedRef<CrxDownloader>(this),
                       attempt.error == 0 || attempt.handled, result, metrics));
    return base::BindOnce([] {});
  }

  std::map<std::string, Attempt> script_;
  const base::FilePath dir_;
};

// HexEncode writes uppercase digits, which HashCheckAcceptsEitherCase relies on for its first
// round.
std::string HashOf(const std::string& text) {
  return base::HexEncode(crypto::Sha256HashString(text));
}

class CrxDownloaderTest : public testing::Test {
 protected:
  CrxDownloaderTest() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  // Links made in one test share the temporary directory, and each numbers its attempts from 1.
  base::SharedRef<ScriptedDownloader> Make(
      std::map<std::string, Attempt> script,
      base::SharedRef<CrxDownloader> successor = nullptr) {
    return base::MakeSharedRef<ScriptedDownloader>(
        std::move(successor), std::move(script), temp_.GetPath());
  }

  // Runs a chain to its end, answers the final result and checks that the callback ran exactly
  // once, however many attempts and links it took.
  DownloadResult Run(const base::SharedRef<CrxDownloader>& downloader,
                     const std::vector<std::string>& urls,
                     const std::string& hash) {
    std::vector<url::Url> parsed;
    for (const std::string& url : urls) {
      parsed.emplace_back(url);
    }
    DownloadResult out;
    int calls = 0;
    base::RunLoop run_loop;
    downloader->StartDownload(
        parsed, hash,
        base::BindOnce(
            [](DownloadResult* out, int* calls, base::RepeatingClosure quit,
               const DownloadResult& result) {
              *out = result;
              ++*calls;
              quit.Run();
            },
            &out, &calls, run_loop.MakeQuitCallback()));
    // The callback quits this loop; a chain that gave no answer would leave the test waiting here.
    run_loop.Run();
    // Anything that would run the callback again has its turn.
    base::ThreadPool::Get()->FlushForTesting();
    // Replies from the flushed pool may still be queued on the main sequence. This second loop
    // runs them before the calls are counted.
    base::RunLoop idle;
    idle.QuitWhenIdle();
    idle.Run();
    EXPECT_EQ(calls, 1);
    return out;
  }

  // Supplies the current task runner that the CrxDownloader constructor takes. Members are
  // destroyed in reverse order, so the temporary directory goes first and the executor last.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
};

TEST_F(CrxDownloaderTest, MissingUrlsOrHashFailWithoutMetrics) {
  // No URLs gives 10 with or without a hash; a URL without a hash gives 11.
  struct Case {
    std::vector<std::string> urls;
    std::string hash;
    int error;
  } cases[] = {
      {{}, "", 10},
      {{}, HashOf("x"), 10},
      {{"http://a/x.crx"}, "", 11},
  };
  for (const Case& c : cases) {
    auto downloader = Make({});
    EXPECT_EQ(Run(downloader, c.urls, c.hash).error, c.error);
    EXPECT_TRUE(downloader->GetDownloadMetrics().empty());
    EXPECT_TRUE(downloader->asked.empty());
  }
}

TEST_F(CrxDownloaderTest, FailedUrlThenSuccess) {
  auto downloader = Make({{"http://a/x.crx", {404, false, ""}},
                          {"http://b/x.crx", {0, true, "payload"}}});
  const DownloadResult result =
      Run(downloader, {"http://a/x.crx", "http://b/x.crx"}, HashOf("payload"));
  EXPECT_EQ(result.error, 0);
  EXPECT_TRUE(base::PathExists(result.response));
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].error, 404);
  EXPECT_EQ(metrics[0].url.UrlSpec(), "http://a/x.crx");
  EXPECT_EQ(metrics[1].error, 0);
  // The first URL failed unhandled and stayed in the list, so the index moved to 1 and still
  // points at the URL that succeeded.
  EXPECT_TRUE(downloader->CurrentUrl().UrlSpec() == "http://b/x.crx");
}

TEST_F(CrxDownloaderTest, HashCheckAcceptsEitherCase) {
  for (bool lower : {false, true}) {
    auto downloader = Make({{"http://a/x.crx", {0, true, "payload"}}});
    std::string hash = HashOf("payload");
    if (lower) {
      for (char& c : hash) {
        // Changes only the letters A to F; the decimal digits stay as they are.
        c = static_cast<char>(std::tolower(c));
      }
    }
    EXPECT_EQ(Run(downloader, {"http://a/x.crx"}, hash).error, 0);
  }
}

TEST_F(CrxDownloaderTest, WrongHashDeletesFileAndTriesNextUrl) {
  auto downloader = Make({{"http://a/x.crx", {0, true, "wrong"}},
                          {"http://b/x.crx", {0, true, "payload"}}});
  const DownloadResult result =
      Run(downloader, {"http://a/x.crx", "http://b/x.crx"}, HashOf("payload"));
  EXPECT_EQ(result.error, 0);
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  // The download itself ended with 0; the 12 was put into the record after the hash check.
  EXPECT_EQ(metrics[0].error, 12);
  // The first attempt's file and its then empty directory are gone.
  EXPECT_FALSE(base::PathExists(temp_.GetPath().Append(L"1")));
  EXPECT_TRUE(base::PathExists(temp_.GetPath().Append(L"2")));
}

TEST_F(CrxDownloaderTest, WrongHashOnLastUrlIsNotOfferedToSuccessor) {
  auto successor = Make({});
  auto downloader = Make({{"http://a/x.crx", {0, true, "wrong"}}}, successor);
  const DownloadResult result =
      Run(downloader, {"http://a/x.crx"}, HashOf("payload"));
  EXPECT_EQ(result.error, 12);
  EXPECT_TRUE(result.response.empty());
  // Had the URL been offered, the successor's unscripted attempt would have written an empty file
  // and also ended with 12, so only this list tells the two cases apart.
  EXPECT_TRUE(successor->asked.empty());
}

TEST_F(CrxDownloaderTest, HandledFailureIsNotOfferedToSuccessor) {
  auto successor = Make({{"http://a/x.crx", {0, true, "payload"}}});
  auto downloader = Make({{"http://a/x.crx", {503, true, ""}}}, successor);
  const DownloadResult result =
      Run(downloader, {"http://a/x.crx"}, HashOf("payload"));
  // The successor is scripted to succeed with this URL, so 503 shows that it was passed over.
  EXPECT_EQ(result.error, 503);
  EXPECT_TRUE(successor->asked.empty());
  EXPECT_EQ(downloader->GetDownloadMetrics().size(), 1u);
}

TEST_F(CrxDownloaderTest, UnhandledFailuresGoToSuccessorInOrder) {
  auto successor = Make({{"http://a/x.crx", {404, false, ""}},
                         {"http://c/x.crx", {0, true, "payload"}}});
  // The handled b is erased while a and c are stepped over, which leaves a, c for the successor.
  // That one fails a with 404 and succeeds with c.
  auto downloader = Make({{"http://a/x.crx", {404, false, ""}},
                          {"http://b/x.crx", {500, true, ""}},
                          {"http://c/x.crx", {-7, false, ""}}},
                         successor);
  const DownloadResult result = Run(
      downloader, {"http://a/x.crx", "http://b/x.crx", "http://c/x.crx"},
      HashOf("payload"));
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(successor->asked,
            (std::vector<std::string>{"http://a/x.crx", "http://c/x.crx"}));
  // This downloader's three records, then the successor's two.
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 5u);
  const int errors[] = {404, 500, -7, 404, 0};
  for (size_t i = 0; i < metrics.size(); ++i) {
    EXPECT_EQ(metrics[i].error, errors[i]) << i;
  }
}

TEST_F(CrxDownloaderTest, NoProgressAfterFirstAttempt) {
  auto downloader = Make({{"http://a/x.crx", {404, false, ""}},
                          {"http://b/x.crx", {0, true, "payload"}}});
  // Both attempts report twice. Without the reset after the first one, four reports would arrive
  // instead of two.
  downloader->progress_reports = 2;
  int reports = 0;
  downloader->SetProgressCallback(base::BindRepeating(
      [](int* reports, int64_t, int64_t total) {
        EXPECT_EQ(total, 100);
        ++*reports;
      },
      &reports));
  EXPECT_EQ(Run(downloader, {"http://a/x.crx", "http://b/x.crx"},
                HashOf("payload"))
                .error,
            0);
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace update_client
