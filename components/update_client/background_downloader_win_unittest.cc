#include "components/update_client/background_downloader_win.h"

#include <windows.h>

#include <bits.h>
#include <objbase.h>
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
#include "base/test/transient_start.h"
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

// Ends the program once armed when the case has not finished three minutes
// later: a BITS service that stopped answering would hold the case's BITS
// calls (its set-up and clean-up, a download step, the pool's join on a
// thread inside such a call) for good, and the case must fail, not hang.
class CaseWatchdog {
 public:
  CaseWatchdog() = default;
  CaseWatchdog(const CaseWatchdog&) = delete;
  CaseWatchdog& operator=(const CaseWatchdog&) = delete;
  ~CaseWatchdog() {
    if (thread_.joinable()) {
      ::SetEvent(done_);
      thread_.join();
    }
    ::CloseHandle(done_);
  }

  void Arm() {
    if (thread_.joinable()) {
      return;
    }
    thread_ = std::thread([done = done_] {
      if (::WaitForSingleObject(done, 180'000) == WAIT_TIMEOUT) {
        fprintf(stderr,
                "BITS calls still block three minutes after the case began: "
                "ending the program\n");
        fflush(stdout);
        fflush(stderr);
        EndThisProcess();
      }
    });
  }

 private:
  // By another process: under Wine a process that terminates itself can
  // hang in its own end, its threads inside calls to another process (see
  // docs/wine-gaps.md, "A process that terminates itself"). Only when that
  // one cannot end it within half a minute does it end itself.
  static void EndThisProcess() {
    std::wstring line =
        L"taskkill.exe /F /PID " + std::to_wstring(::GetCurrentProcessId());
    const std::wstring shown = line;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (transient_start::StartWithRetry(
            L"background_downloader_win_unittest", shown.c_str(), [&] {
              return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, nullptr, &startup,
                                      &process);
            })) {
      ::CloseHandle(process.hThread);
      ::WaitForSingleObject(process.hProcess, 30'000);
      ::CloseHandle(process.hProcess);
      ::Sleep(30'000);
    }
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }

  const HANDLE done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

// Under Wine the BITS service's process can stop answering for good when the
// last stub of one of its interfaces goes right after a call on it (see
// docs/wine-gaps.md, "COM stubs that go after a call"): releasing a job
// enumerator right after its last Next did so, and every later BITS call of
// the prefix waited. This program therefore keeps one object of each
// interface its cases use marshalled from that process for its whole life,
// so that no release of a case is ever the last of its interface. The pin
// job has a name of its own (no case counts it); it fetches `not_found` once,
// so that it ends in error and holds an error object too.
void PinBitsInterfacesUnderWine(const std::string& not_found) {
  static const bool pinned = [&not_found] {
    if (!base::test::IsRunningUnderWine()) {
      return true;
    }
    // The pins belong to the multithreaded apartment, which must outlive
    // every scope of the cases.
    CO_MTA_USAGE_COOKIE cookie;
    if (FAILED(::CoIncrementMTAUsage(&cookie))) {
      return false;
    }
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    auto* factory = new Microsoft::WRL::ComPtr<IClassFactory>;
    auto* manager = new Microsoft::WRL::ComPtr<IBackgroundCopyManager>;
    auto* jobs = new Microsoft::WRL::ComPtr<IEnumBackgroundCopyJobs>;
    auto* job = new Microsoft::WRL::ComPtr<IBackgroundCopyJob>;
    auto* files = new Microsoft::WRL::ComPtr<IEnumBackgroundCopyFiles>;
    auto* file = new Microsoft::WRL::ComPtr<IBackgroundCopyFile>;
    auto* error = new Microsoft::WRL::ComPtr<IBackgroundCopyError>;
    base::FilePath temp;
    GUID id;
    const std::wstring remote = base::ConvertUTF8ToWide(not_found);
    if (!(SUCCEEDED(::CoGetClassObject(
              __uuidof(BackgroundCopyManager), CLSCTX_ALL, nullptr,
              IID_PPV_ARGS(factory->GetAddressOf()))) &&
          SUCCEEDED((*factory)->CreateInstance(
              nullptr, IID_PPV_ARGS(manager->GetAddressOf()))) &&
          SUCCEEDED((*manager)->EnumJobs(0, jobs->GetAddressOf())) &&
          SUCCEEDED((*manager)->CreateJob(L"BITS interface pin",
                                          BG_JOB_TYPE_DOWNLOAD, &id,
                                          job->GetAddressOf())) &&
          base::GetSecureTempDirectory(&temp) &&
          SUCCEEDED((*job)->AddFile(
              remote.c_str(),
              temp.Append(L"bits_interface_pin").value().c_str())) &&
          SUCCEEDED((*job)->EnumFiles(files->GetAddressOf())) &&
          (*files)->Next(1, file->GetAddressOf(), nullptr) == S_OK &&
          SUCCEEDED((*job)->Resume()))) {
      return false;
    }
    // The server answers 404 at once; BITS then puts the job in error.
    BG_JOB_STATE state = BG_JOB_STATE_QUEUED;
    for (int polls = 0; polls < 1200 && state != BG_JOB_STATE_ERROR; ++polls) {
      if (FAILED((*job)->GetState(&state))) {
        return false;
      }
      ::Sleep(50);
    }
    return state == BG_JOB_STATE_ERROR &&
           SUCCEEDED((*job)->GetError(error->GetAddressOf()));
  }();
  EXPECT_TRUE(pinned) << "the BITS interfaces could not be pinned";
}

// Real BITS jobs against the local HTTP server (HTTPS is left out: the BITS
// service keeps the trust store it started with).
class BackgroundDownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    watchdog_.Arm();
    if (!BitsAvailable()) {
      GTEST_SKIP() << "no BITS service";
    }
    PinBitsInterfacesUnderWine(
        server_->HttpUrl("/respond?status=404&t=bits-interface-pin"));
    CancelOwnBitsJobsForTesting();
    BackgroundDownloader::SetTimingForTesting(base::Milliseconds(100),
                                              base::Minutes(15));
    factory_ = MakeCrxDownloaderFactory(
        base::MakeSharedRef<updater::NetworkFetcherFactory>(std::nullopt,
                                                            nullptr));
    token_ = winhttp::test::UniqueToken();
  }

  void TearDown() override {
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
      // A step may be inside a BITS call that never returns: no flush, and
      // the failure is told before the jobs are asked about (which may
      // block too).
      ADD_FAILURE() << "the download did not end within 60 s";
      ADD_FAILURE() << "own jobs: " << DescribeOwnBitsJobsForTesting();
      return out;
    }
    base::ThreadPool::Get()->FlushForTesting();
    return out;
  }

  // First, so that it watches the pool's join too.
  CaseWatchdog watchdog_;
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

// Holds every polling step until released, as a BITS call that never
// returns would.
HANDLE g_release_polls = nullptr;
void HoldPoll() {
  ::WaitForSingleObject(g_release_polls, INFINITE);
}

// A polling step that does not answer within the answer limit: the attempt
// is given up with E_ABORT and the URL fetcher takes over; once the step
// returns, the job it held goes and nothing more is reported.
TEST_F(BackgroundDownloaderTest, AStepThatNeverAnswersIsGivenUp) {
  g_release_polls = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BackgroundDownloader::SetPollHookForTesting(&HoldPoll);
  BackgroundDownloader::SetTimingForTesting(
      base::Milliseconds(100), base::Minutes(15), base::Seconds(2));
  auto chain = factory_->MakeCrxDownloader("BitsTest", true);
  const std::string bytes = Pattern(100);
  DownloadResult result;
  base::RunLoop run_loop;
  chain->StartDownload({url::Url(server_->HttpUrl("/bytes?n=100&t=" + token_))},
                       base::HexEncode(crypto::Sha256HashString(bytes)),
                       base::BindOnce(
                           [](DownloadResult* out, base::RepeatingClosure quit,
                              const DownloadResult& result) {
                             *out = result;
                             quit.Run();
                           },
                           &result, run_loop.MakeQuitCallback()));
  const bool ended = winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60));
  // The held step returns now, sees its attempt given up and drops its job
  // (or hands it to the main sequence, which sends it back to be dropped).
  ::SetEvent(g_release_polls);
  base::ThreadPool::Get()->FlushForTesting();
  {
    base::RunLoop idle;
    idle.QuitWhenIdle();
    idle.Run();
  }
  base::ThreadPool::Get()->FlushForTesting();
  BackgroundDownloader::SetPollHookForTesting(nullptr);
  ::CloseHandle(g_release_polls);
  ASSERT_TRUE(ended) << "the download did not end within 60 s";
  EXPECT_EQ(result.error, 0);
  const std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].downloader, DownloadMetrics::kBits);
  EXPECT_EQ(static_cast<uint32_t>(metrics[0].error), 0x80004004u);  // E_ABORT
  EXPECT_EQ(metrics[1].downloader, DownloadMetrics::kUrlFetcher);
  EXPECT_EQ(metrics[1].error, 0);
  EXPECT_EQ(CountOwnBitsJobsForTesting(), 0);
  base::DeletePathRecursively(result.response.DirName());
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
