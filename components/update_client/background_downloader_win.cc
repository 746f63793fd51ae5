/*
 * Downloads a file through the Windows background transfer service and reports the outcome to the
 * downloader chain. DoStartDownload posts BeginDownload to a task runner for COM work, which
 * creates or reopens a job; StartTimer and OnTimer on the main sequence then alternate with
 * OnDownloading on the COM runner until EndDownload posts ReportCompletion. Attempts are numbered:
 * attempt_ and reported_ are used on the main side, com_attempt_ and job_ on the COM side, and the
 * atomic abandoned_ crosses between them. A deadline on the main side gives up an attempt whose
 * COM step does not come back, and a later step then drops its job.
 */
#include "components/update_client/background_downloader_win.h"

#include <objbase.h>

#include <stdio.h>

#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/thread_pool.h"
#include "base/threading/thread_priority_scope.h"
#include "base/win/com_apartment_scope.h"
#include "components/update_client/download_file_name.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

using Microsoft::WRL::ComPtr;

namespace update_client {
namespace {

// BITS_TOO_MANY_JOBS as a COM error.
constexpr HRESULT kTooManyJobs = 0x80040200;
// Compared with "greater than": with 9 live jobs one more may still be queued, with 10 the
// download is refused.
constexpr int kMaxOwnJobs = 9;
constexpr ULONG kMinimumRetryDelaySeconds = 60;
// One day, in the seconds that the BITS interface takes.
constexpr ULONG kNoProgressTimeoutSeconds = 86400;
constexpr base::TimeDelta kStaleJobAge = base::Days(3);
constexpr base::TimeDelta kStaleCleanupSpacing = base::Hours(24);

// The timing settings are process-wide and are read on the main sequence as well as on COM
// runners, hence atomics holding plain microseconds.
std::atomic<int64_t> g_poll_interval_us{base::Seconds(4).InMicroseconds()};
std::atomic<int64_t> g_stuck_limit_us{base::Minutes(15).InMicroseconds()};
std::atomic<int64_t> g_answer_limit_us{
    BackgroundDownloader::kAnswerLimit.InMicroseconds()};
std::atomic<void (*)()> g_poll_hook{nullptr};
// Microseconds since the Windows epoch of the last stale clean-up of this
// process; 0 before the first.
std::atomic<int64_t> g_last_cleanup{0};
// Not owned; null means the system clock. A clock set here has to outlive its use.
std::atomic<const base::Clock*> g_clock{nullptr};

base::Time Now() {
  const base::Clock* clock = g_clock.load();
  return clock ? clock->Now() : base::Time::Now();
}

// Takes over a string that a COM call allocated and frees it. Null gives an empty string, and
// CoTaskMemFree accepts null.
std::wstring TakeCoTaskString(wchar_t* text) {
  std::wstring out = text ? text : L"";
  ::CoTaskMemFree(text);
  return out;
}

// Ours by display name, and still alive: some BITS services go on listing
// acknowledged and cancelled jobs, which must neither count nor be reused.
bool IsOwnJob(IBackgroundCopyJob* job) {
  // The name is freed inside the comparison. After a failed call the short circuit leaves the
  // pointer untouched.
  wchar_t* name = nullptr;
  if (FAILED(job->GetDisplayName(&name)) ||
      TakeCoTaskString(name) != kBitsJobDisplayName) {
    return false;
  }
  BG_JOB_STATE state;
  return SUCCEEDED(job->GetState(&state)) &&
         state != BG_JOB_STATE_ACKNOWLEDGED && state != BG_JOB_STATE_CANCELLED;
}

// The current user's live jobs that are ours; false when they cannot be
// listed.
bool OwnJobs(IBackgroundCopyManager* manager,
             std::vector<ComPtr<IBackgroundCopyJob>>* jobs) {
  ComPtr<IEnumBackgroundCopyJobs> enumerator;
  if (FAILED(manager->EnumJobs(0, &enumerator))) {
    return false;
  }
  ComPtr<IBackgroundCopyJob> job;
  // Next answers S_FALSE at the end of the list, which is a success code too, so the loop compares
  // with S_OK.
  while (enumerator->Next(1, &job, nullptr) == S_OK) {
    if (IsOwnJob(job.Get())) {
      jobs->push_back(job);
    }
    job.Reset();
  }
  return true;
}

// Returns an empty list both for a job without files and when the files cannot be listed.
// CompleteJob treats either as an error; the other callers just find nothing to do.
std::vector<ComPtr<IBackgroundCopyFile>> JobFiles(IBackgroundCopyJob* job) {
  std::vector<ComPtr<IBackgroundCopyFile>> files;
  ComPtr<IEnumBackgroundCopyFiles> enumerator;
  if (FAILED(job->EnumFiles(&enumerator))) {
    return files;
  }
  ComPtr<IBackgroundCopyFile> file;
  while (enumerator->Next(1, &file, nullptr) == S_OK) {
    files.push_back(file);
    file.Reset();
  }
  return files;
}

// Cancels a job and removes what it leaves on disk: the local file with its directory, or the
// directory alone when the file never appeared. A directory that holds anything else is left in
// place. A null job is ignored, so callers need not check.
void CleanupJob(const ComPtr<IBackgroundCopyJob>& job) {
  if (!job) {
    return;
  }
  // The local names are collected before Cancel, while the job can still be asked for its files.
  std::vector<base::FilePath> local_files;
  for (const ComPtr<IBackgroundCopyFile>& file : JobFiles(job.Get())) {
    wchar_t* name = nullptr;
    if (SUCCEEDED(file->GetLocalName(&name))) {
      local_files.emplace_back(TakeCoTaskString(name));
    }
  }
  job->Cancel();
  for (const base::FilePath& file : local_files) {
    if (base::PathExists(file)) {
      DeleteFileAndEmptyParentDirectory(file);
    } else if (base::IsDirectoryEmpty(file.DirName())) {
      RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                         file.DirName(), 5, base::Seconds(1));
    }
  }
}

void GetJobProgress(IBackgroundCopyJob* job,
                    int64_t* transferred,
                    int64_t* total) {
  *transferred = -1;
  *total = -1;
  BG_JOB_PROGRESS progress = {};
  if (!job || FAILED(job->GetProgress(&progress))) {
    return;
  }
  // BITS gives an unknown size as the largest unsigned 64-bit value, which becomes -1 when made
  // signed; any negative number is then reported as -1, meaning unknown.
  const int64_t bytes = static_cast<int64_t>(progress.BytesTransferred);
  const int64_t size = static_cast<int64_t>(progress.BytesTotal);
  *transferred = bytes < 0 ? -1 : bytes;
  *total = size < 0 ? -1 : size;
}

// The return value says whether the error could be read, and code receives the job's own error.
// That is made a failure in every case, with E_FAIL for a value that is not one, so passing it to
// EndDownload cannot look like success. On a failed return code is left as it was.
HRESULT GetJobError(IBackgroundCopyJob* job, HRESULT* code) {
  ComPtr<IBackgroundCopyError> error;
  HRESULT hr = job->GetError(&error);
  if (FAILED(hr)) {
    return hr;
  }
  BG_ERROR_CONTEXT context;
  HRESULT value = S_OK;
  hr = error->GetError(&context, &value);
  if (FAILED(hr)) {
    return hr;
  }
  *code = FAILED(value) ? value : E_FAIL;
  return S_OK;
}

// Keeps the process's multithreaded apartment alive for good, so that the
// BITS references kept between steps stay connected; each step also joins
// it for its duration.
void EnsureMtaStays() {
  // The static makes this happen once per process. The cookie is not kept, as the usage count is
  // not meant to be taken back.
  static const bool done = [] {
    CO_MTA_USAGE_COOKIE cookie;
    return SUCCEEDED(::CoIncrementMTAUsage(&cookie));
  }();
  (void)done;
}

// 2 is the multithreaded apartment. The steps that touch job_ and bits_manager_ begin with this
// check, so running one outside a ComApartmentScope stops the process at once.
void CheckApartment() {
  CHECK_EQ(GetComApartmentType(), 2);
}

}  // namespace

// Gives 1 for a single-threaded apartment, 2 for the multithreaded one, and 0 for other kinds or
// when the thread has no apartment to report.
int GetComApartmentType() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(::CoGetApartmentType(&type, &qualifier))) {
    return 0;
  }
  switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA:
      return 1;
    case APTTYPE_MTA:
      return 2;
    default:
      return 0;
  }
}

// BITS puts an HTTP status into the low 16 bits of an error whose high half is 0x8019. So
// 0x801901F4 gives 0x1F4, which is 500, while E_ABORT (0x80004004) gives 0. Statuses above 505
// give 0 as well, so the callers' test for 500 to 599 in effect accepts 500 to 505.
int GetHttpStatusFromBitsError(HRESULT hr) {
  const uint32_t value = static_cast<uint32_t>(hr);
  const uint32_t status = value & 0xFFFF;
  if ((value >> 16) == 0x8019 && status >= 100 && status <= 505) {
    return static_cast<int>(status);
  }
  return 0;
}

// Answers -1 when the jobs cannot be listed, to keep that apart from a count of 0. The apartment
// scope comes first so that it is destroyed last, after the COM pointers have been released.
int CountOwnBitsJobsForTesting() {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ComPtr<IBackgroundCopyManager> manager;
  if (FAILED(::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr,
                                CLSCTX_ALL, IID_PPV_ARGS(&manager)))) {
    return -1;
  }
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  if (!OwnJobs(manager.Get(), &jobs)) {
    return -1;
  }
  return static_cast<int>(jobs.size());
}

void CancelOwnBitsJobsForTesting() {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ComPtr<IBackgroundCopyManager> manager;
  if (FAILED(::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr,
                                CLSCTX_ALL, IID_PPV_ARGS(&manager)))) {
    return;
  }
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  // The result is not needed: when the listing fails, the list is empty and nothing is cancelled.
  OwnJobs(manager.Get(), &jobs);
  for (const auto& job : jobs) {
    CleanupJob(job);
  }
}

// Builds a line for test messages, such as "1 job(s); state 4 error 0x80190194" for one job that
// failed with HTTP status 404. The error is added for the two error states, and an unreadable
// state does not stop the listing.
std::string DescribeOwnBitsJobsForTesting() {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ComPtr<IBackgroundCopyManager> manager;
  std::vector<ComPtr<IBackgroundCopyJob>> jobs;
  if (FAILED(::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr,
                                CLSCTX_ALL, IID_PPV_ARGS(&manager))) ||
      !OwnJobs(manager.Get(), &jobs)) {
    return "the jobs cannot be listed";
  }
  std::string out = base::NumberToString(jobs.size()) + " job(s)";
  for (const ComPtr<IBackgroundCopyJob>& job : jobs) {
    BG_JOB_STATE state;
    if (FAILED(job->GetState(&state))) {
      out += "; state unreadable";
      continue;
    }
    out += "; state " + base::NumberToString(static_cast<int>(state));
    HRESULT code = S_OK;
    if ((state == BG_JOB_STATE_ERROR ||
         state == BG_JOB_STATE_TRANSIENT_ERROR) &&
        SUCCEEDED(GetJobError(job.Get(), &code))) {
      char hex[24];
      snprintf(hex, sizeof(hex), " error 0x%08lx",
               static_cast<unsigned long>(code));
      out += hex;
    }
  }
  return out;
}

void ResetStaleCleanupForTesting() {
  // 0 stands for "never", so the next CleanupStaleJobs runs whatever the time is.
  g_last_cleanup.store(0);
}

// The COM runner is a sequence, so the fields used by its steps need no lock. Its tasks may block,
// and with kContinueOnShutdown a BITS call that hangs does not hold up the end of the process.
BackgroundDownloader::BackgroundDownloader(
    base::SharedRef<CrxDownloader> successor,
    const std::wstring& product_id)
    : CrxDownloader(std::move(successor)),
      com_task_runner_(base::CreateSequenceTaskRunner(
          base::TaskAttributes()
              .WithPriority(base::TaskPriority::kBestEffort)
              .MayBlock()
              .WithShutdownBehaviour(
                  base::TaskShutdownBehaviour::kContinueOnShutdown))),
      product_id_(product_id) {}

BackgroundDownloader::~BackgroundDownloader() = default;

// static
void BackgroundDownloader::SetClockForTesting(const base::Clock* clock) {
  g_clock.store(clock);
}

// static
void BackgroundDownloader::SetTimingForTesting(base::TimeDelta poll,
                                               base::TimeDelta stuck,
                                               base::TimeDelta answer) {
  g_poll_interval_us.store(poll.InMicroseconds());
  g_stuck_limit_us.store(stuck.InMicroseconds());
  g_answer_limit_us.store(answer.InMicroseconds());
}

// static
void BackgroundDownloader::SetPollHookForTesting(void (*hook)()) {
  g_poll_hook.store(hook);
}

// Starts a new numbered attempt. The deadline is armed before the step is posted, so it also
// covers the time the step waits behind an earlier one that is still blocked.
base::OnceClosure BackgroundDownloader::DoStartDownload(const url::Url& url) {
  EnsureMtaStays();
  const uint64_t attempt = ++attempt_;
  attempt_start_ = base::TimeTicks::Now();
  ArmAnswerDeadline(attempt);
  com_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::SharedRef<BackgroundDownloader> self, url::Url url,
             uint64_t attempt) {
            base::win::ComApartmentScope com(
                base::win::ComApartmentScope::Apartment::kMultiThreaded);
            self->BeginDownload(url, attempt);
          },
          base::SharedRef<BackgroundDownloader>(this), url, attempt));
  // A BITS transfer cannot be cancelled through the chain.
  return base::BindOnce([] {});
}

// First step of an attempt, on the COM runner: it gets rid of an abandoned predecessor, makes the
// job and sends the first poll to the main sequence. Failures go through EndDownload, so they are
// reported like any other end.
void BackgroundDownloader::BeginDownload(const url::Url& url,
                                         uint64_t attempt) {
  CheckApartment();
  // An earlier attempt given up while its step was blocked left its job.
  DropAbandonedJob();
  // Set after the call above, which compares abandoned_ with the number of the attempt that job_
  // belongs to.
  com_attempt_ = attempt;
  // The deadline may have passed while this step was still waiting in the queue; no job is made
  // then.
  if (abandoned_.load() >= attempt) {
    return;
  }
  download_start_time_ = stuck_begin_time_ = base::TimeTicks::Now();
  const HRESULT hr = CreateBitsManager(url);
  if (FAILED(hr)) {
    EndDownload(hr);
    return;
  }
  VLOG(1) << "Starting BITS download for: " << url.UrlSpec();
  // Given up while the job was being made: it goes at once.
  if (abandoned_.load() >= attempt) {
    DropAbandonedJob();
    return;
  }
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(&BackgroundDownloader::StartTimer,
                     base::SharedRef<BackgroundDownloader>(this), attempt));
}

// Does nothing unless a job is held whose attempt was given up. Attempt numbers only rise, so
// giving up attempt 3 also covers a job left by attempt 2.
void BackgroundDownloader::DropAbandonedJob() {
  if (job_ && abandoned_.load() >= com_attempt_) {
    CleanupJob(job_);
    job_.Reset();
    bits_manager_.Reset();
  }
}

// Starts from a fresh BITS connection for each attempt and lets go of any job reference from
// before, then queues the download.
HRESULT BackgroundDownloader::CreateBitsManager(const url::Url& url) {
  CheckApartment();
  bits_manager_.Reset();
  {
    base::ScopedMayLoadLibraryAtBackgroundPriority may_load(FROM_HERE, nullptr);
    const HRESULT hr =
        ::CoCreateInstance(__uuidof(BackgroundCopyManager), nullptr, CLSCTX_ALL,
                           IID_PPV_ARGS(&bits_manager_));
    if (FAILED(hr)) {
      return hr;
    }
  }
  job_.Reset();
  return QueueBitsJob(url);
}

// Stale jobs are removed before the count, so they do not use up the limit. Being unable to list
// the jobs is answered like having too many. job_ is set last: when any step fails, the job is
// cleaned up here and EndDownload finds none.
HRESULT BackgroundDownloader::QueueBitsJob(const url::Url& url) {
  CheckApartment();
  CleanupStaleJobs();
  std::vector<ComPtr<IBackgroundCopyJob>> own;
  if (!OwnJobs(bits_manager_.Get(), &own) ||
      static_cast<int>(own.size()) > kMaxOwnJobs) {
    return kTooManyJobs;
  }
  ComPtr<IBackgroundCopyJob> job;
  HRESULT hr = CreateOrOpenJob(url, &job);
  if (FAILED(hr)) {
    CleanupJob(job);
    return hr;
  }
  hr = job->Resume();
  if (FAILED(hr)) {
    CleanupJob(job);
    return hr;
  }
  job_ = job;
  return S_OK;
}

// Removes old jobs and old download directories, at most once a day in a process. The directories
// are searched for separately, since one may remain without a job that still names it.
void BackgroundDownloader::CleanupStaleJobs() {
  CheckApartment();
  const base::Time now_time = Now();
  const int64_t now = now_time.ToDeltaSinceWindowsEpoch().InMicroseconds();
  int64_t last = g_last_cleanup.load();
  // One instance wins the clean-up of each period.
  do {
    // A last clean-up one hour ago lies within the 24 hours and returns. When another instance
    // stores its time first, the failed exchange reloads last, and the repeated test then sees
    // that fresh time.
    if (last != 0 && now - last < kStaleCleanupSpacing.InMicroseconds()) {
      return;
    }
  } while (!g_last_cleanup.compare_exchange_weak(last, now));

  const base::Time created_before = now_time - kStaleJobAge;
  std::vector<ComPtr<IBackgroundCopyJob>> own;
  OwnJobs(bits_manager_.Get(), &own);
  for (const ComPtr<IBackgroundCopyJob>& job : own) {
    BG_JOB_TIMES times;
    // A job whose creation time cannot be read is kept.
    if (SUCCEEDED(job->GetTimes(&times)) &&
        base::Time::FromFileTime(times.CreationTime) < created_before) {
      CleanupJob(job);
    }
  }
  base::FilePath temp;
  if (base::GetSecureTempDirectory(&temp)) {
    DeleteStaleDirectories(temp, product_id_ + kBitsDirectoryMarker + L"*",
                           created_before);
  }
}

// Takes up a live job of ours that already has this URL, so a transfer begun earlier is not
// started a second time. S_FALSE means reopened and S_OK means new; both count as success for the
// caller. If the jobs cannot be listed, a new one is made.
HRESULT BackgroundDownloader::CreateOrOpenJob(const url::Url& url,
                                              ComPtr<IBackgroundCopyJob>* job) {
  CheckApartment();
  std::vector<ComPtr<IBackgroundCopyJob>> own;
  if (OwnJobs(bits_manager_.Get(), &own)) {
    for (const ComPtr<IBackgroundCopyJob>& candidate : own) {
      for (const ComPtr<IBackgroundCopyFile>& file :
           JobFiles(candidate.Get())) {
        wchar_t* remote = nullptr;
        if (SUCCEEDED(file->GetRemoteName(&remote)) &&
            url::Url(base::ConvertWideToUTF8(TakeCoTaskString(remote)))
                .UrlEquals(url)) {
          *job = candidate;
          return S_FALSE;
        }
      }
    }
  }
  GUID id;
  ComPtr<IBackgroundCopyJob> created;
  HRESULT hr = bits_manager_->CreateJob(kBitsJobDisplayName,
                                        BG_JOB_TYPE_DOWNLOAD, &id, &created);
  if (FAILED(hr)) {
    return hr;
  }
  hr = InitializeNewJob(created.Get(), url);
  if (FAILED(hr)) {
    CleanupJob(created);
    return hr;
  }
  *job = created;
  return S_OK;
}

// Gives the job a temporary directory of its own and one file in it, then its settings. After the
// first failure the remaining calls are skipped and that error is returned.
HRESULT BackgroundDownloader::InitializeNewJob(IBackgroundCopyJob* job,
                                               const url::Url& url) {
  CheckApartment();
  base::FilePath dir;
  if (!base::CreateNewTempDirectory(product_id_ + kBitsDirectoryMarker, &dir)) {
    return E_FAIL;
  }
  const std::wstring name = SafeDownloadFileName(url);
  const base::FilePath local = dir.Append(name);
  const std::wstring remote = base::ConvertUTF8ToWide(url.UrlSpec());
  HRESULT hr = job->AddFile(remote.c_str(), local.value().c_str());
  if (SUCCEEDED(hr)) {
    hr = job->SetDescription(name.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = job->SetPriority(BG_JOB_PRIORITY_NORMAL);
  }
  if (SUCCEEDED(hr)) {
    hr = job->SetMinimumRetryDelay(kMinimumRetryDelaySeconds);
  }
  if (SUCCEEDED(hr)) {
    hr = job->SetNoProgressTimeout(kNoProgressTimeoutSeconds);
  }
  // When AddFile fails, the job names no file, and the caller's CleanupJob could not find this
  // directory. It has to be removed here.
  if (FAILED(hr) && base::IsDirectoryEmpty(dir)) {
    base::DeletePathRecursively(dir);
  }
  return hr;
}

// Main side of a poll, run after a COM step has answered. A call for an older attempt is ignored,
// and one for an attempt already reported sends the job to be dropped. Otherwise the deadline is
// lifted and the next poll is set.
void BackgroundDownloader::StartTimer(uint64_t attempt) {
  if (attempt != attempt_) {
    return;
  }
  if (reported_ >= attempt) {
    // Given up while this step was blocked: its job goes now.
    com_task_runner_->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::SharedRef<BackgroundDownloader> self) {
              base::win::ComApartmentScope com(
                  base::win::ComApartmentScope::Apartment::kMultiThreaded);
              self->DropAbandonedJob();
            },
            base::SharedRef<BackgroundDownloader>(this)));
    return;
  }
  // The step answered.
  answer_timer_.reset();
  // One shot at a time: the next poll is set after the previous step has answered, so polls do not
  // pile up. The timer belongs to this object and is cancelled with it, which is why its task can
  // hold an unretained pointer.
  timer_ = std::make_unique<base::OneShotTimer>();
  timer_->Start(FROM_HERE,
                base::TimeDelta::FromMicroseconds(g_poll_interval_us.load()),
                base::BindOnce(&BackgroundDownloader::OnTimer,
                               base::Unretained(this), attempt));
}

void BackgroundDownloader::OnTimer(uint64_t attempt) {
  // Not destroyed inside its own run.
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](std::unique_ptr<base::OneShotTimer>) {},
                                std::move(timer_)));
  // Each poll gets a deadline of its own, lifted by StartTimer or ReportCompletion.
  ArmAnswerDeadline(attempt);
  com_task_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::SharedRef<BackgroundDownloader> self, uint64_t attempt) {
            base::win::ComApartmentScope com(
                base::win::ComApartmentScope::Apartment::kMultiThreaded);
            self->OnDownloading(attempt);
          },
          base::SharedRef<BackgroundDownloader>(this), attempt));
}

// A BITS call that never returns (a BITS service that stopped answering)
// would otherwise hold the attempt, and the whole chain, for good: the
// attempt is given up as a stuck job is, and the chain goes on.
void BackgroundDownloader::ArmAnswerDeadline(uint64_t attempt) {
  // Replacing the timer cancels the deadline that was set before it.
  answer_timer_ = std::make_unique<base::OneShotTimer>();
  answer_timer_->Start(
      FROM_HERE, base::TimeDelta::FromMicroseconds(g_answer_limit_us.load()),
      base::BindOnce(&BackgroundDownloader::OnAnswerOverdue,
                     base::Unretained(this), attempt));
}

void BackgroundDownloader::OnAnswerOverdue(uint64_t attempt) {
  // Not destroyed inside its own run.
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](std::unique_ptr<base::OneShotTimer>) {},
                                std::move(answer_timer_)));
  // The attempt may already have been replaced or reported.
  if (attempt != attempt_ || reported_ >= attempt) {
    return;
  }
  VLOG(1) << "BITS did not answer in time; giving up the download of: "
          << CurrentUrl().UrlSpec();
  // From now on a step of this attempt that answers drops its job.
  reported_ = attempt;
  // reported_ turns away late calls on the main side; this tells the COM side, where the blocked
  // step will find it when it goes on.
  abandoned_.store(attempt);
  timer_.reset();
  // The byte counts keep their defaults, since asking the job for them could block again. The time
  // is taken from attempt_start_, because download_start_time_ belongs to the COM side.
  DownloadMetrics metrics;
  metrics.url = CurrentUrl();
  metrics.downloader = DownloadMetrics::kBits;
  metrics.error = static_cast<int32_t>(E_ABORT);
  const int64_t ms = (base::TimeTicks::Now() - attempt_start_).InMilliseconds();
  metrics.download_time_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  DownloadResult result;
  result.error = metrics.error;
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&CrxDownloader::OnDownloadComplete,
                                base::SharedRef<CrxDownloader>(this), false,
                                result, metrics));
}

// Passes on the end of an attempt at most once: this and OnAnswerOverdue both set reported_, and
// whichever comes second finds it set. Both run on the main sequence, so the test and the
// assignment cannot interleave.
void BackgroundDownloader::ReportCompletion(uint64_t attempt,
                                            bool is_handled,
                                            const DownloadResult& result,
                                            const DownloadMetrics& metrics) {
  if (attempt != attempt_ || reported_ >= attempt) {
    return;
  }
  reported_ = attempt;
  timer_.reset();
  answer_timer_.reset();
  OnDownloadComplete(is_handled, result, metrics);
}

// One poll of the job on the COM runner. Each state either ends the attempt through EndDownload or
// leaves keep_polling true, which sends the next round to the main sequence.
void BackgroundDownloader::OnDownloading(uint64_t attempt) {
  CheckApartment();
  if (void (*hook)() = g_poll_hook.load()) {
    hook();
  }
  // This has to come before job_ is used: the job may be gone, or belong to another attempt.
  if (attempt != com_attempt_ || abandoned_.load() >= attempt) {
    DropAbandonedJob();
    return;
  }
  BG_JOB_STATE state;
  const HRESULT hr = job_->GetState(&state);
  if (FAILED(hr)) {
    EndDownload(hr);
    return;
  }
  bool keep_polling = true;
  switch (state) {
    case BG_JOB_STATE_QUEUED:
    case BG_JOB_STATE_CONNECTING:
    case BG_JOB_STATE_SUSPENDED:
      // In these states nothing is being transferred, so the time since the last transfer is held
      // against the limit.
      if (IsStuck()) {
        EndDownload(E_ABORT);
        keep_polling = false;
      }
      break;
    case BG_JOB_STATE_TRANSFERRING:
      OnStateTransferring();
      break;
    case BG_JOB_STATE_ERROR:
      OnStateError();
      keep_polling = false;
      break;
    // BITS retries such errors by itself, so polling normally goes on. A server error in the 500
    // range ends the attempt at once instead of waiting for the retries.
    case BG_JOB_STATE_TRANSIENT_ERROR: {
      HRESULT code = S_OK;
      if (SUCCEEDED(GetJobError(job_.Get(), &code))) {
        const int status = GetHttpStatusFromBitsError(code);
        if (status >= 500 && status <= 599) {
          OnStateError();
          keep_polling = false;
        }
      }
      break;
    }
    case BG_JOB_STATE_TRANSFERRED:
      EndDownload(CompleteJob());
      keep_polling = false;
      break;
    case BG_JOB_STATE_ACKNOWLEDGED:
    case BG_JOB_STATE_CANCELLED:
      // This class lets go of job_ whenever it completes or cancels a job, so these states mean
      // that the job was ended from outside.
      EndDownload(E_UNEXPECTED);
      keep_polling = false;
      break;
    default:
      break;
  }
  // Given up during this very step: the job is dropped here, without the detour over the main
  // sequence.
  if (keep_polling && abandoned_.load() >= attempt) {
    DropAbandonedJob();
  } else if (keep_polling) {
    main_task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(&BackgroundDownloader::StartTimer,
                       base::SharedRef<BackgroundDownloader>(this), attempt));
  }
}

// Seeing this state restarts the stuck clock, whether or not the byte count has grown. Either
// number passed on may be -1 for unknown.
void BackgroundDownloader::OnStateTransferring() {
  stuck_begin_time_ = base::TimeTicks::Now();
  int64_t transferred;
  int64_t total;
  GetJobProgress(job_.Get(), &transferred, &total);
  main_task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(&CrxDownloader::OnDownloadProgress,
                     base::SharedRef<CrxDownloader>(this), transferred, total));
}

void BackgroundDownloader::OnStateError() {
  HRESULT code = S_OK;
  const HRESULT hr = GetJobError(job_.Get(), &code);
  // When the job's error cannot be read, the failure to read it is reported in its place.
  EndDownload(FAILED(hr) ? hr : code);
}

// Finishes a transferred job; BITS makes the file available under its local name with Complete.
// response_ is set as the last step, so it names a file only after all the checks have passed.
HRESULT BackgroundDownloader::CompleteJob() {
  HRESULT hr = job_->Complete();
  if (FAILED(hr)) {
    return hr;
  }
  const std::vector<ComPtr<IBackgroundCopyFile>> files = JobFiles(job_.Get());
  if (files.empty()) {
    return E_UNEXPECTED;
  }
  wchar_t* name = nullptr;
  // InitializeNewJob adds a single file to a job, so the first one is the download.
  hr = files[0]->GetLocalName(&name);
  if (FAILED(hr)) {
    return hr;
  }
  const base::FilePath local(TakeCoTaskString(name));
  BG_FILE_PROGRESS progress;
  hr = files[0]->GetProgress(&progress);
  if (FAILED(hr)) {
    return hr;
  }
  CHECK(progress.Completed);
  // Some BITS services leave the total unknown after the transfer.
  CHECK(progress.BytesTotal == BG_SIZE_UNKNOWN ||
        progress.BytesTransferred == progress.BytesTotal);
  response_ = local;
  return S_OK;
}

// The clock starts in BeginDownload and again at each poll that finds the job transferring. With
// the default limit, a job that only waits is given up at the first poll after more than 15
// minutes.
bool BackgroundDownloader::IsStuck() const {
  return base::TimeTicks::Now() >
         stuck_begin_time_ +
             base::TimeDelta::FromMicroseconds(g_stuck_limit_us.load());
}

// Common end of an attempt on the COM side, for success and failure. It releases the job, works
// out the result and sends it to the main sequence, unless the attempt was given up in the
// meantime.
void BackgroundDownloader::EndDownload(HRESULT hr) {
  int64_t transferred = -1;
  int64_t total = -1;
  if (job_) {
    // Read before the job is cancelled or released, since the numbers go into the metrics below.
    GetJobProgress(job_.Get(), &transferred, &total);
  }
  if (FAILED(hr)) {
    CleanupJob(job_);
  }
  job_.Reset();
  bits_manager_.Reset();

  const bool succeeded = SUCCEEDED(hr);
  if (abandoned_.load() >= com_attempt_) {
    // Given up meanwhile: nobody takes the file.
    if (succeeded && !response_.empty()) {
      DeleteFileAndEmptyParentDirectory(response_);
    }
    return;
  }
  const int status = GetHttpStatusFromBitsError(hr);
  // A server error counts as handled, like success: 0x801901F7 holds status 503 and gives true,
  // while 0x80190194 holds 404 and gives false.
  const bool is_handled = succeeded || (status >= 500 && status <= 599);
  const int32_t error = succeeded ? 0 : static_cast<int32_t>(hr);

  DownloadMetrics metrics;
  metrics.url = CurrentUrl();
  metrics.downloader = DownloadMetrics::kBits;
  metrics.error = error;
  metrics.downloaded_bytes = transferred;
  metrics.total_bytes = total;
  const int64_t ms =
      (base::TimeTicks::Now() - download_start_time_).InMilliseconds();
  metrics.download_time_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);

  DownloadResult result;
  result.error = error;
  if (succeeded) {
    result.response = response_;
  }
  // The attempt number travels with the result, so the main side can tell a late report from a
  // current one.
  main_task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&BackgroundDownloader::ReportCompletion,
                                base::SharedRef<BackgroundDownloader>(this),
                                com_attempt_, is_handled, result, metrics));
}

}  // namespace update_client
