/*
 * Runs the real download step against a local HTTP test server and checks its result, events,
 * states, progress and histograms. The fixture supplies a configurator with a real downloader
 * factory, and Start binds the arguments of DownloadOperation except the final callback. Three
 * tests let RunOperation supply that callback and wait for it; the cancellation test supplies its
 * own, because it needs the returned cancel closure. The test server must be running, or SetUp
 * fails.
 */
#include "components/update_client/op_download.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/test/operation_test_util.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/url_fetcher_downloader.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Byte i is i % 251, so byte 250 is 250 and byte 251 is 0 again. The period is not a power of two,
// so a block of such a size that is lost or repeated shows up in a comparison. The bytes must
// equal what the server's /bytes path sends.
std::string Pattern(int n) {
  std::string bytes(n, '\0');
  for (int i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

class DownloadOperationTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    // A fatal assertion: the tests would otherwise dereference a null server.
    ASSERT_TRUE(server_) << "the test server is not running";
    config_ = base::MakeSharedRef<TestConfigurator>();
    config_->SetProdId("DownloadOpTest" + winhttp::test::UniqueToken());
    config_->SetCrxDownloaderFactory(MakeCrxDownloaderFactory(
        base::MakeSharedRef<updater::NetworkFetcherFactory>(std::nullopt,
                                                            nullptr)));
  }

  // Returns the step with its completion callback still open. The progress recorder holds a plain
  // pointer to progress_, so the fixture must outlive the operation. The request is made as a
  // background one, but the tests expect the "direct" downloader.
  base::OnceCallback<base::OnceClosure(OperationCallback)> Start(
      const std::vector<std::string>& urls,
      int64_t size,
      const std::string& hash) {
    std::vector<url::Url> parsed;
    for (const std::string& url : urls) {
      parsed.emplace_back(url);
    }
    return base::BindOnce(
        &DownloadOperation, config_, "appid", false, parsed, size, hash,
        record_.EventRecorder(), record_.StateRecorder(),
        base::BindRepeating(
            [](std::vector<std::pair<int64_t, int64_t>>* progress,
               int64_t downloaded, int64_t total) {
              progress->emplace_back(downloaded, total);
            },
            &progress_),
        base::FilePath());
  }

  // Declared first and so destroyed last: the step posts to the current sequence, which this
  // executor provides.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::SharedRef<TestConfigurator> config_;
  test::OperationRecord record_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(DownloadOperationTest, ThreeUrlsTwoFailing) {
  base::test::ScopedHistogramCapture histograms;
  const std::string bytes = Pattern(2000);
  // The URLs are tried in order: an HTTP error, a port where no server is expected to listen, then
  // the good one. The step succeeds because the last attempt does.
  const OperationResult result = test::RunOperation(
      Start({server_->HttpUrl("/respond?status=404"), "http://127.0.0.1:9/x",
             server_->HttpUrl("/bytes?n=2000")},
            2000, base::HexEncode(crypto::Sha256HashString(bytes))));
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(std::get<base::FilePath>(result),
                                     &contents));
  EXPECT_EQ(contents, bytes);
  // The step hands the file over to its caller, so the test removes it together with its
  // directory.
  base::DeletePathRecursively(std::get<base::FilePath>(result).DirName());

  ASSERT_EQ(record_.events.size(), 3u);
  const int results[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    const base::Value::Dict& event = record_.events[i];
    EXPECT_EQ(event.FindInt("eventtype"), 14);
    EXPECT_EQ(event.FindInt("eventresult"), results[i]);
    EXPECT_EQ(*event.FindString("downloader"), "direct");
    EXPECT_NE(event.FindString("url"), nullptr);
    EXPECT_TRUE(event.FindDouble("download_time_ms"));
  }
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 404);
  // A failure to connect gives a negative network error, while the HTTP failure above gives its
  // positive status, 404.
  EXPECT_LT(*record_.events[1].FindInt("errorcode"), 0);
  // Unknown sizes are left out.
  EXPECT_FALSE(record_.events[1].FindDouble("total"));
  EXPECT_FALSE(record_.events[1].FindDouble("downloaded"));
  EXPECT_EQ(record_.events[2].FindDouble("downloaded"), 2000);
  EXPECT_EQ(record_.events[2].FindDouble("total"), 2000);
  EXPECT_FALSE(record_.events[2].Find("errorcode"));

  EXPECT_EQ(record_.states,
            std::vector<ComponentState>{ComponentState::kDownloading});
  ASSERT_FALSE(progress_.empty());
  // The first report is the step's own "unknown" pair; those that follow come from the downloader
  // and carry the declared size as total.
  EXPECT_EQ(progress_.front(), std::make_pair(int64_t{-1}, int64_t{-1}));
  for (size_t i = 1; i < progress_.size(); ++i) {
    EXPECT_EQ(progress_[i].second, 2000);
  }
  // Three attempts but one sample: a duration is logged just for an attempt without error, once
  // under the application's name and once overall.
  EXPECT_EQ(histograms.GetTotalCount("UpdateClient.DownloadTime2.appid"), 1);
  EXPECT_EQ(histograms.GetTotalCount("UpdateClient.DownloadTime2"), 1);
}

TEST_F(DownloadOperationTest, DownloaderErrorIsTheStepsError) {
  // "00" is no real hash of the content; the expected 503 shows that the HTTP error decides the
  // outcome before a hash could.
  const OperationResult result = test::RunOperation(
      Start({server_->HttpUrl("/respond?status=503")}, 10, "00"));
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kDownload, 503, 0}));
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 503);
}

// The answer's declared size bounds the download: a body that never ends,
// offered for a 5000-byte package, ends the step long before any hash.
TEST_F(DownloadOperationTest, ABodyPastTheDeclaredSizeFailsTheStep) {
  const OperationResult result = test::RunOperation(
      Start({server_->HttpUrl("/endless")}, 5000,
            base::HexEncode(crypto::Sha256HashString(Pattern(5000)))));
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kDownload,
                              kDownloadLargerThanDeclared, 0}));
  // One event means one attempt: running past the declared size is reported like any other
  // download error.
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"),
            kDownloadLargerThanDeclared);
}

TEST_F(DownloadOperationTest, CancelledDownload) {
  // Filled in by the callback through a pointer, so it must stay in scope until the loop has quit.
  OperationResult out;
  base::RunLoop run_loop;
  base::OnceClosure cancel =
      Start({server_->HttpUrl("/slow?n=100000")}, 100000, "00")
          .Run(base::BindOnce(
              [](OperationResult* out, base::RepeatingClosure quit,
                 const OperationResult& result) {
                *out = result;
                quit.Run();
              },
              &out, run_loop.MakeQuitCallback()));
  // Cancels before the run loop has turned, so the completion cannot have been delivered yet. The
  // callback must still run, with the cancelled result.
  std::move(cancel).Run();
  // The time limit turns a callback that does not come into a test failure instead of a hang.
  EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
  // Lets work still queued on the pool finish before the test's objects go away.
  base::ThreadPool::Get()->FlushForTesting();
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(out));
  // Cancellation is reported under the service category, not as a download error.
  EXPECT_EQ(std::get<CategorizedError>(out),
            (CategorizedError{ErrorCategory::kService, 3, 0}));
}

}  // namespace
}  // namespace update_client
