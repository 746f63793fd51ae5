// The downloader that lets the Windows Background Intelligent Transfer
// Service fetch a package, so that the transfer uses idle bandwidth and
// survives the process. Always followed by a URL-fetcher downloader.
#ifndef COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
#define COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_

#include <windows.h>

#include <bits.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "components/update_client/crx_downloader.h"

namespace update_client {

inline constexpr wchar_t kBitsJobDisplayName[] = L"Brisel Component Updater";
inline constexpr wchar_t kBitsDirectoryMarker[] = L"_brisel_BITS_";

// 0 none, 1 single-threaded, 2 multithreaded.
int GetComApartmentType();

// The HTTP status a BITS error carries (0x8019xxxx with xxxx in
// 100..505), else 0.
int GetHttpStatusFromBitsError(HRESULT hr);

// The own jobs (by display name) of the current user; -1 on failure.
int CountOwnBitsJobsForTesting();
// Cancels every own job of the current user.
void CancelOwnBitsJobsForTesting();
// The state (and the error, when it failed) of each own job, for a test
// that waited too long to say where the transfer stopped.
std::string DescribeOwnBitsJobsForTesting();
// Lets the next attempt run the stale clean-up again.
void ResetStaleCleanupForTesting();

class BackgroundDownloader : public CrxDownloader {
 public:
  BackgroundDownloader(base::SharedRef<CrxDownloader> successor,
                       const std::wstring& product_id);

  // How long a step of BITS calls may go without answering before the
  // attempt is given up (E_ABORT): as long as a job may stay stuck.
  static constexpr base::TimeDelta kAnswerLimit = base::Minutes(15);

  // Shortens the poll interval, the stuck limit and the answer limit of
  // every instance.
  static void SetTimingForTesting(base::TimeDelta poll,
                                  base::TimeDelta stuck,
                                  base::TimeDelta answer = kAnswerLimit);
  // Runs `hook` on the COM task runner at the start of every polling step
  // (null for none), so that a test can hold a step as a BITS call that
  // never returns does.
  static void SetPollHookForTesting(void (*hook)());
  // The wall clock the stale clean-up reads (job and directory ages, its
  // daily spacing); null puts the real one back. `clock` must outlive its
  // use.
  static void SetClockForTesting(const base::Clock* clock);

 private:
  ~BackgroundDownloader() override;

  // CrxDownloader:
  base::OnceClosure DoStartDownload(const url::Url& url) override;

  // On the COM task runner; `attempt` numbers the attempt a step is for.
  void BeginDownload(const url::Url& url, uint64_t attempt);
  HRESULT CreateBitsManager(const url::Url& url);
  HRESULT QueueBitsJob(const url::Url& url);
  HRESULT CreateOrOpenJob(const url::Url& url,
                          Microsoft::WRL::ComPtr<IBackgroundCopyJob>* job);
  HRESULT InitializeNewJob(IBackgroundCopyJob* job, const url::Url& url);
  void CleanupStaleJobs();
  void OnDownloading(uint64_t attempt);
  // The job of an attempt that was given up, once its step answers.
  void DropAbandonedJob();
  void OnStateTransferring();
  void OnStateError();
  void OnStateTransientError();
  HRESULT CompleteJob();
  bool IsStuck() const;
  void EndDownload(HRESULT hr);

  // On the main sequence.
  void StartTimer(uint64_t attempt);
  void OnTimer(uint64_t attempt);
  void ArmAnswerDeadline(uint64_t attempt);
  void OnAnswerOverdue(uint64_t attempt);
  void ReportCompletion(uint64_t attempt,
                        bool is_handled,
                        const DownloadResult& result,
                        const DownloadMetrics& metrics);

  const base::SharedRef<base::SequenceTaskRunner> com_task_runner_;
  std::unique_ptr<base::OneShotTimer> timer_;
  // Main sequence: the current attempt (one per URL), the last one
  // reported, when it began, and the deadline of its step under way.
  uint64_t attempt_ = 0;
  uint64_t reported_ = 0;
  base::TimeTicks attempt_start_;
  std::unique_ptr<base::OneShotTimer> answer_timer_;
  // The last attempt given up because a step did not answer; written on the
  // main sequence, read by the steps.
  std::atomic<uint64_t> abandoned_{0};
  // COM task runner: the attempt of the job held.
  uint64_t com_attempt_ = 0;
  Microsoft::WRL::ComPtr<IBackgroundCopyManager> bits_manager_;
  Microsoft::WRL::ComPtr<IBackgroundCopyJob> job_;
  base::TimeTicks download_start_time_;
  base::TimeTicks stuck_begin_time_;
  base::FilePath response_;
  const std::wstring product_id_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_BACKGROUND_DOWNLOADER_WIN_H_
