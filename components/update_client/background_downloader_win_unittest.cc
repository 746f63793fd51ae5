#include "components/update_client/background_downloader_win.h"

#include <windows.h>

#include <bits.h>
#include <wrl/client.h>

#include <stdio.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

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
#include "base/test/wine.h"
#include "base/time/clock.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

TEST(BitsErrorTest, HttpStatus) {
  struct Case {
    uint32_t hr;
    int status;
  } cases[] = {
      {0x80190194, 404}, {0x801901F7, 503}, {0x80190064, 100},
      {0x801901F9, 505}, {0x801901FA, 0},   {0x80190063, 0},
      {0x80200010, 0},   {0x00190194, 0},   {0x80040200, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetHttpStatusFromBitsError(static_cast<HRESULT>(c.hr)), c.status)
        << std::hex << c.hr;
  }
}

std::string Pattern(int n) {
  std::string bytes(n, '\0');
  for (int i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

bool BitsAvailable() {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  Microsoft::WRL::ComPtr<IBackgroundCopyManager> manager;
  return SUCCEEDED(::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr,
                                      CLSCTX_ALL, IID_PPV_ARGS(&manager)));
}

// `count` jobs of ours that were never given a file, as a crashed run can
// leave them.
void MakeOwnJobs(int count) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  Microsoft::WRL::ComPtr<IBackgroundCopyManager> manager;
  ASSERT_TRUE(
      SUCCEEDED(::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr,
                                   CLSCTX_ALL, IID_PPV_ARGS(&manager))));
  for (int i = 0; i < count; ++i) {
    GUID id;
    Microsoft::WRL::ComPtr<IBackgroundCopyJob> job;
    ASSERT_TRUE(SUCCEEDED(manager->CreateJob(kBitsJobDisplayName,
                                             BG_JOB_TYPE_DOWNLOAD, &id, &job)));
  }
}

// Ends the program once armed when the test cannot finish within two
// minutes: after a download overran its limit, a BITS service that stopped
// answering would hold the tear-down (cancelling the jobs, joining the pool
// thread inside a BITS call) for good, and the case must fail, not hang.
class TearDownWatchdog {
 public:
  TearDownWatchdog() = default;
  TearDownWatchdog(const TearDownWatchdog&) = delete;
  TearDownWatchdog& operator=(const TearDownWatchdog&) = delete;
  ~TearDownWatchdog() {
    if (thread_.joinable()) {
      ::SetEvent(done_);
      thread_.join();
    }
    ::CloseHandle(done_);
  }

  // `what` names the step that may block; it must outlive the program.
  void Arm(const char* what) {
    if (thread_.joinable()) {
      return;
    }
    thread_ = std::thread([done = done_, what] {
      if (::WaitForSingleObject(done, 120'000) == WAIT_TIMEOUT) {
        fprintf(stderr, "BITS calls still block %s: ending the program\n",
                what);
        fflush(stdout);
        fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 1);
      }
    });
  }

 private:
  const HANDLE done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

// Real BITS jobs against the local HTTP server (HTTPS is left out: the BITS
// service keeps the trust store it started with).
class BackgroundDownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    if (!BitsAvailable()) {
      GTEST_SKIP() << "no BITS service";
    }
    CancelOwnBitsJobsForTesting();
    BackgroundDownloader::SetTimingForTesting(base::Milliseconds(100),
                                              base::Minutes(15));
    factory_ = MakeCrxDownloaderFactory(
        base::MakeSharedRef<updater::NetworkFetcherFactory>(std::nullopt,
                                                            nullptr));
    token_ = winhttp::test::UniqueToken();
  }

  void TearDown() override {
    // The clean-up's BITS calls can block for good when Wine's BITS service
    // stalls; the watchdog then ends the program instead of the suite's
    // time-out, and the fixture's destruction disarms it.
    watchdog_.Arm("in the clean-up after a case");
    CancelOwnBitsJobsForTesting();
    BackgroundDownloader::SetTimingForTesting(base::Seconds(4),
                                              base::Minutes(15));
    BackgroundDownloader::SetClockForTesting(nullptr);
    ResetStaleCleanupForTesting();
  }

  DownloadResult Download(const base::SharedRef<CrxDownloader>& downloader,
                          const std::string& url,
                          const std::string& hash) {
    DownloadResult out;
    base::RunLoop run_loop;
    downloader->StartDownload(
        {url::Url(url)}, hash,
        base::BindOnce(
            [](DownloadResult* out, base::RepeatingClosure quit,
               const DownloadResult& result) {
              *out = result;
              quit.Run();
            },
            &out, run_loop.MakeQuitCallback()));
    if (!winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60))) {
      // A step may be inside a BITS call that never returns: no flush.
      watchdog_.Arm("after a download overran its limit");
      ADD_FAILURE() << "the download did not end within 60 s; own jobs: "
                    << DescribeOwnBitsJobsForTesting();
      return out;
    }
    base::ThreadPool::Get()->FlushForTesting();
    return out;
  }

  // First, so that it watches the pool's join too.
  TearDownWatchdog watchdog_;
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::SharedRef<CrxDownloaderFactory> factory_;
  std::string token_;
};

TEST_F(BackgroundDownloaderTest, DownloadsThroughBits) {
  auto chain = factory_->MakeCrxDownloader("BitsTest", true);
  const std::string bytes = Pattern(3000);
  const DownloadResult result =
      Download(chain, server_->HttpUrl("/bytes?n=3000&t=" + token_),
               base::HexEncode(crypto::Sha256HashString(bytes)));
  ASSERT_EQ(result.error, 0);
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(result.response, &contents));
  EXPECT_EQ(contents, bytes);
  const std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].downloader, DownloadMetrics::kBits);
  EXPECT_EQ(metrics[0].error, 0);
  EXPECT_EQ(metrics[0].downloaded_bytes, 3000);
  base::DeletePathRecursively(result.response.DirName());
}

TEST_F(BackgroundDownloaderTest, NotFoundGoesToUrlFetcher) {
  auto chain = factory_->MakeCrxDownloader("BitsTest", true);
  const DownloadResult result = Download(
      chain, server_->HttpUrl("/respond?status=404&t=" + token_), "00");
  EXPECT_EQ(result.error, 404);
  const std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].downloader, DownloadMetrics::kBits);
  EXPECT_EQ(static_cast<uint32_t>(metrics[0].error), 0x80190194u);
  EXPECT_EQ(metrics[1].downloader, DownloadMetrics::kUrlFetcher);
  EXPECT_EQ(metrics[1].error, 404);
  // The failed job is gone.
  EXPECT_EQ(CountOwnBitsJobsForTesting(), 0);
}

TEST_F(BackgroundDownloaderTest, TenOwnJobsRefuseAnother) {
  ASSERT_NO_FATAL_FAILURE(MakeOwnJobs(10));
  auto chain = factory_->MakeCrxDownloader("BitsTest", true);
  const std::string bytes = Pattern(100);
  const DownloadResult result =
      Download(chain, server_->HttpUrl("/bytes?n=100&t=" + token_),
               base::HexEncode(crypto::Sha256HashString(bytes)));
  // The URL fetcher took over.
  EXPECT_EQ(result.error, 0);
  const std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(metrics[0].error), 0x80040200u);
  EXPECT_EQ(metrics[1].downloader, DownloadMetrics::kUrlFetcher);
  base::DeletePathRecursively(result.response.DirName());
}

// The server answers only after a minute, so the job stays connecting: with
// no time allowed before a job counts as stuck, the first poll gives up on
// it.
TEST_F(BackgroundDownloaderTest, StuckJobIsAbandoned) {
  BackgroundDownloader::SetTimingForTesting(base::Milliseconds(100),
                                            base::TimeDelta());
  auto downloader =
      base::MakeSharedRef<BackgroundDownloader>(nullptr, L"BitsStuckTest");
  const DownloadResult result = Download(
      downloader, server_->HttpUrl("/pac?delay=60&proxy=x&t=" + token_), "00");
  EXPECT_EQ(static_cast<uint32_t>(result.error), 0x80004004u);  // E_ABORT
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].downloader, DownloadMetrics::kBits);
  EXPECT_EQ(static_cast<uint32_t>(metrics[0].error), 0x80004004u);
  // The abandoned job is gone.
  EXPECT_EQ(CountOwnBitsJobsForTesting(), 0);
}

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return now; }
  base::Time now;
};

// What an earlier run left behind goes once it is three days old, at the
// first download of a day.
struct StaleStep {
  const char* name;
  base::TimeDelta later;  // than the leftovers were made
  bool gone;
};
constexpr StaleStep kStaleSteps[] = {
    {"under three days old", base::Days(3) - base::Hours(1), false},
    {"old, but the day's clean-up ran", base::Days(3) + base::Hours(1), false},
    {"old, a day after the last clean-up", base::Days(4), true},
};

class BackgroundDownloaderStaleTest : public BackgroundDownloaderTest {
 protected:
  void SetUp() override {
    BackgroundDownloaderTest::SetUp();
    start_ = base::Time::Now();
    BackgroundDownloader::SetClockForTesting(&clock_);
    // The day's clean-up may have run at any time in this process.
    ResetStaleCleanupForTesting();
  }

  // One download through BITS with the clock at `later` than the start.
  void DownloadAt(base::TimeDelta later) {
    clock_.now = start_ + later;
    auto downloader =
        base::MakeSharedRef<BackgroundDownloader>(nullptr, kProduct);
    const DownloadResult result =
        Download(downloader, server_->HttpUrl("/bytes?n=100&t=" + token_),
                 base::HexEncode(crypto::Sha256HashString(Pattern(100))));
    ASSERT_EQ(result.error, 0);
    base::DeletePathRecursively(result.response.DirName());
  }

  static constexpr wchar_t kProduct[] = L"BitsStaleTest";
  base::Time start_;
  FixedClock clock_;
};

TEST_F(BackgroundDownloaderStaleTest, DownloadDirectories) {
  base::FilePath temp;
  ASSERT_TRUE(base::GetSecureTempDirectory(&temp));
  const base::FilePath left =
      temp.Append(std::wstring(kProduct) + kBitsDirectoryMarker +
                  base::ConvertUTF8ToWide(token_));
  ASSERT_TRUE(base::CreateDirectory(left));
  for (const StaleStep& step : kStaleSteps) {
    ASSERT_NO_FATAL_FAILURE(DownloadAt(step.later)) << step.name;
    EXPECT_EQ(base::DirectoryExists(left), !step.gone) << step.name;
  }
  base::DeletePathRecursively(left);
}

TEST_F(BackgroundDownloaderStaleTest, Jobs) {
  SKIP_UNDER_WINE(
      "IBackgroundCopyJob::GetTimes is a stub (E_NOTIMPL): no job's age is "
      "known");
  ASSERT_NO_FATAL_FAILURE(MakeOwnJobs(1));
  ASSERT_EQ(CountOwnBitsJobsForTesting(), 1);
  for (const StaleStep& step : kStaleSteps) {
    ASSERT_NO_FATAL_FAILURE(DownloadAt(step.later)) << step.name;
    EXPECT_EQ(CountOwnBitsJobsForTesting(), step.gone ? 0 : 1) << step.name;
  }
}

}  // namespace
}  // namespace update_client
